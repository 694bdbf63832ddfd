#include "platform/gtk/window.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "base/url/url.h"
#include "platform/gtk/app_impl.h"
#include "platform/gtk/app_scheme.h"
#include "qel_platform_gtk_embedded.h"

namespace platform::gtk {

namespace {

base::Status ending() { return base::fail("the application is ending"); }

GdkRGBA to_gdk(const Rgba& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

int clamp_int(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, INT_MAX)); }

// The work areas of the connected monitors (without panels and docks), the primary one first.
std::vector<ScreenArea> monitor_work_areas() {
  std::vector<ScreenArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return areas;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto add = [&](GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0 && area.height > 0) areas.push_back({area.x, area.y, area.width, area.height});
  };
  if (primary) add(primary);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i); monitor && monitor != primary) add(monitor);
  return areas;
}

// The text with the characters that HTML gives a meaning escaped.
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The page shown in place of one that failed to load: its address and the
// error, on the window's own background, in text that stands out from it.
std::string load_failed_page(std::string_view uri, std::string_view error, const Rgba& background) {
  char colour[32];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", unsigned{background.r}, unsigned{background.g},
                unsigned{background.b});
  const bool dark = 0.2126 * background.r + 0.7152 * background.g + 0.0722 * background.b < 128;
  std::string page(gtk_scripts::load_failed_html());
  replace_all(page, "{{title}}", "This page could not be opened");
  replace_all(page, "{{background}}", colour);
  replace_all(page, "{{text}}", dark ? "#e7f7f4" : "#051312");
  replace_all(page, "{{muted}}", dark ? "#94aaa5" : "#3d5a55");
  // Filled last, so nothing in them is taken for a placeholder.
  replace_all(page, "{{address}}", html_escaped(uri));
  replace_all(page, "{{error}}", html_escaped(error));
  return page;
}

// Failures WebKit itself shows nothing for: the load was called off or handed over.
bool failure_has_a_page(const GError* error) {
  return error && !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
         !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
         !g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

std::optional<base::url::Url> parse_uri(const char* uri) {
  if (!uri) return std::nullopt;
  auto url = base::url::Url::parse(uri);
  if (!url) return std::nullopt;
  return std::move(*url);
}

// A page's address without its fragment, the way a load names it.
std::string page_key(const char* uri) {
  if (auto url = parse_uri(uri)) {
    std::string href = url->href();
    if (auto fragment = url->fragment()) href.resize(href.size() - fragment->size() - 1);
    return href;
  }
  return uri ? uri : "";
}

const char* same_site_name(SoupSameSitePolicy policy) {
  switch (policy) {
    case SOUP_SAME_SITE_POLICY_NONE: return "None";
    case SOUP_SAME_SITE_POLICY_LAX: return "Lax";
    case SOUP_SAME_SITE_POLICY_STRICT: return "Strict";
  }
  return "Lax";
}

WebKitCookieManager* cookie_manager(WebKitWebView* view) {
  return webkit_web_context_get_cookie_manager(webkit_web_view_get_context(view));
}

}  // namespace

// ---------------------------------------------------------------------------
// Window

GtkWindowImpl::GtkWindowImpl(GtkApp& app, WindowConfig config)
    : m_app(&app), m_queue(app.queue()), m_label(config.label), m_config(std::move(config)) {
  m_width = std::max(m_config.width, 1);
  m_height = std::max(m_config.height, 1);
}

base::Result<std::shared_ptr<GtkWindowImpl>> GtkWindowImpl::create(GtkApp& app, WebKitWebContext* context,
                                                                   WindowConfig config) {
  std::shared_ptr<GtkWindowImpl> window(new GtkWindowImpl(app, std::move(config)));
  if (auto s = window->build(context); !s) {
    window->m_app = nullptr;  // never open: its end is no window closing
    window->destroy();
    return base::fail(s.error());
  }
  return window;
}

base::Status GtkWindowImpl::build(WebKitWebContext* context) {
  // GTK owns toplevels; our own reference keeps the object valid after it is destroyed.
  m_window = Ref<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = GTK_WINDOW(m_window.get());
  gtk_window_set_title(win, m_config.title.c_str());
  gtk_window_set_default_size(win, m_width, m_height);
  gtk_window_set_resizable(win, m_config.resizable);
  gtk_window_set_decorated(win, m_config.decorations);
  if (m_config.min_width > 0 || m_config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = m_config.min_width;
    hints.min_height = m_config.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  m_css = Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
  const auto& bg = m_config.background;
  char css[128];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.4f); }", unsigned{bg.r},
                unsigned{bg.g}, unsigned{bg.b}, bg.a / 255.0);
  gtk_css_provider_load_from_data(m_css.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(m_window.get()), GTK_STYLE_PROVIDER(m_css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  m_content = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The page API comes before the window's own script, which may use it at once.
  auto channel = CommandChannel::install(
      m_content.get(),
      CommandChannel::Host{
          .window_label = m_label,
          .admits =
              [this](const std::string& command, const base::url::Url& page) {
                return m_app && m_app->config().admits && m_app->config().admits(command, m_label, page);
              },
          .dispatch =
              [this](CommandCall& call) {
                return m_app && m_app->config().dispatcher && m_app->config().dispatcher(*m_app, call);
              },
          .queue = m_app->queue(),
      });
  if (!channel) return base::fail(channel.error());
  m_channel = std::move(*channel);
  if (!m_config.initialization_script.empty()) {
    auto* script = webkit_user_script_new(m_config.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content.get(), script);
    webkit_user_script_unref(script);
  }

  m_view = Ref<GtkWidget>::sink(GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                        "user-content-manager", m_content.get(), nullptr)));
  WebKitWebView* web = view();
  GdkRGBA color = to_gdk(bg);
  webkit_web_view_set_background_color(web, &color);
  WebKitSettings* settings = webkit_web_view_get_settings(web);
  // Every window.open reaches the new-window hook, gesture or not; the hook
  // always denies, and what happens to the URL is the program's decision.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  m_signals.emplace_back(web, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);
  m_signals.emplace_back(web, "create", G_CALLBACK(&GtkWindowImpl::on_create), this);
  m_signals.emplace_back(web, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);
  // Names the page of a started load (see m_start_pending); without it the
  // started event would wait for the commit.
  m_signals.emplace_back(web, "resource-load-started", G_CALLBACK(&GtkWindowImpl::on_resource_load_started), this);
  m_signals.emplace_back(web, "load-failed", G_CALLBACK(&GtkWindowImpl::on_load_failed), this);
  m_signals.emplace_back(web, "notify::title", G_CALLBACK(&GtkWindowImpl::on_title), this);
  m_signals.emplace_back(m_window.get(), "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  m_signals.emplace_back(m_window.get(), "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  m_signals.emplace_back(m_window.get(), "window-state-event", G_CALLBACK(&GtkWindowImpl::on_window_state), this);
  // After GTK's own handler, so the size and position read there are the new ones.
  m_signals.emplace_back(m_window.get(), "configure-event", G_CALLBACK(&GtkWindowImpl::on_configure), this,
                         SignalConnection::Order::AfterDefault);

  // A window that cannot be resized takes its content's size, not its default size.
  if (!m_config.resizable) gtk_widget_set_size_request(m_view.get(), m_width, m_height);
  gtk_container_add(GTK_CONTAINER(win), m_view.get());
  gtk_widget_show(m_view.get());
  set_theme(m_config.theme);
  load(resolve_page_url(m_config.url));
  if (m_config.visibility == Visibility::Visible) gtk_widget_show(m_window.get());
  return base::ok();
}

GtkWindowImpl::~GtkWindowImpl() {
  m_signals.clear();
  m_channel.reset();
  if (m_window && !m_closed) gtk_widget_destroy(m_window.get());
}

base::Status GtkWindowImpl::usable() const {
  if (!is_main_thread()) return base::fail("window operations must run on the main thread");
  if (m_closed || !m_window) return base::fail("window " + m_label + " is closed");
  return base::ok();
}

base::Status GtkWindowImpl::show() {
  return on_main([&]() -> base::Status {
    if (auto s = usable(); !s) return s;
    gtk_widget_show(m_window.get());
    return base::ok();
  });
}

base::Status GtkWindowImpl::hide() {
  return on_main([&]() -> base::Status {
    if (auto s = usable(); !s) return s;
    track_geometry();
    gtk_widget_hide(m_window.get());
    return base::ok();
  });
}

base::Status GtkWindowImpl::unminimize() {
  return on_main([&]() -> base::Status {
    if (auto s = usable(); !s) return s;
    gtk_window_deiconify(GTK_WINDOW(m_window.get()));
    return base::ok();
  });
}

base::Status GtkWindowImpl::maximize() {
  return on_main([&]() -> base::Status {
    if (auto s = usable(); !s) return s;
    gtk_window_maximize(GTK_WINDOW(m_window.get()));
    return base::ok();
  });
}

base::Status GtkWindowImpl::set_focus() {
  return on_main([&]() -> base::Status {
    if (auto s = usable(); !s) return s;
    gtk_window_present(GTK_WINDOW(m_window.get()));
    return base::ok();
  });
}

base::Status GtkWindowImpl::set_title(const std::string& title) {
  return on_main([&]() -> base::Status {
    if (auto s = usable(); !s) return s;
    gtk_window_set_title(GTK_WINDOW(m_window.get()), title.c_str());
    return base::ok();
  });
}

base::Status GtkWindowImpl::set_theme(Theme theme) {
  return on_main([&]() -> base::Status {
    if (auto s = usable(); !s) return s;
    // GTK 3 prefers a dark variant per application, not per window.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == Theme::Dark ? TRUE : FALSE,
                 nullptr);
    return base::ok();
  });
}

bool GtkWindowImpl::is_visible() const {
  return call_on_main(
      *m_queue, [&] { return !m_closed && m_window && gtk_widget_get_visible(m_window.get()); }, false);
}

base::Status GtkWindowImpl::on_main(std::function<base::Status()> fn) const {
  return call_on_main(*m_queue, fn, ending());
}

base::Status GtkWindowImpl::request_close() {
  return on_main([&]() -> base::Status {
    if (auto s = usable(); !s) return s;
    gtk_window_close(GTK_WINDOW(m_window.get()));
    return base::ok();
  });
}

void GtkWindowImpl::destroy() {
  if (m_window && !m_closed) gtk_widget_destroy(m_window.get());  // runs on_destroy
}

void GtkWindowImpl::track_geometry() {
  if (m_closed || !m_window || !gtk_widget_get_mapped(m_window.get())) return;
  GtkWindow* win = GTK_WINDOW(m_window.get());
  gtk_window_get_position(win, &m_x, &m_y);
  m_maximized = gtk_window_is_maximized(win);
  if (!m_maximized && !m_fullscreen) {
    gtk_window_get_size(win, &m_width, &m_height);
    m_normal_x = m_x;
    m_normal_y = m_y;
  }
}

std::optional<WindowRecord> GtkWindowImpl::capture_record() const {
  if (m_closed || !m_window) return std::nullopt;
  GtkWindow* win = GTK_WINDOW(m_window.get());
  int width = m_width, height = m_height, x = m_x, y = m_y, normal_x = m_normal_x, normal_y = m_normal_y;
  bool maximized = m_maximized;
  if (gtk_widget_get_mapped(m_window.get())) {
    gtk_window_get_position(win, &x, &y);
    maximized = gtk_window_is_maximized(win);
    if (!maximized && !m_fullscreen) {
      gtk_window_get_size(win, &width, &height);
      normal_x = x;
      normal_y = y;
    }
  }
  WindowRecord r;
  r.width = static_cast<std::uint32_t>(std::max(width, 0));
  r.height = static_cast<std::uint32_t>(std::max(height, 0));
  r.x = x;
  r.y = y;
  r.prev_x = normal_x;
  r.prev_y = normal_y;
  r.maximized = maximized;
  r.visible = gtk_widget_get_visible(m_window.get());
  r.decorated = gtk_window_get_decorated(win);
  r.fullscreen = m_fullscreen;
  return r;
}

base::Status GtkWindowImpl::apply_record(const WindowRecord& record, unsigned flags) {
  if (auto s = usable(); !s) return s;
  GtkWindow* win = GTK_WINDOW(m_window.get());
  if (flags & kStateDecorations) gtk_window_set_decorated(win, record.decorated);
  // The record may come from another screen, a monitor that is gone, or a
  // hand-edited file: it is fitted to the monitors there are now.
  const bool size = (flags & kStateSize) && record.width > 0 && record.height > 0;
  const bool position = (flags & kStatePosition) != 0;
  if (size || position) {
    Placement wanted{size ? clamp_int(record.width) : m_width, size ? clamp_int(record.height) : m_height,
                     std::nullopt};
    if (position) wanted.position = std::pair{record.prev_x, record.prev_y};
    const Placement placed = fit_to_work_areas(wanted, monitor_work_areas());
    if (size) {
      m_width = placed.width;
      m_height = placed.height;
      gtk_window_resize(win, m_width, m_height);
    }
    if (placed.position) {
      gtk_window_move(win, placed.position->first, placed.position->second);
      m_x = m_normal_x = placed.position->first;
      m_y = m_normal_y = placed.position->second;
    }
  }
  if ((flags & kStateMaximized) && record.maximized) {
    gtk_window_maximize(win);
    m_maximized = true;
  }
  if ((flags & kStateFullscreen) && record.fullscreen) {
    gtk_window_fullscreen(win);
    m_fullscreen = true;
  }
  if (flags & kStateVisible) return record.visible ? show() : hide();
  return base::ok();
}

void GtkWindowImpl::on_destroyed() {
  if (m_closed) return;
  m_closed = true;
  m_signals.clear();
  m_channel.reset();
  if (GtkApp* app = std::exchange(m_app, nullptr)) app->window_destroyed(m_label);
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) noexcept {
  return guarded("navigation hook", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // The one point where WebKitGTK says which frame a document is for: a
      // frame's document is judged here, before it is shown. The main frame's
      // own pages are judged by the page-load hook (started, redirected).
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      auto url = parse_uri(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
      auto& hook = w->m_config.handlers.on_navigation;
      if (!url || (hook && !hook(*url, NavigationFrame::Sub))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;  // WebKit's own handling of the response
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    auto url = parse_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Never a second window: the handler acts on the URL, the request is denied.
      if (url && w->m_config.handlers.on_new_window) w->m_config.handlers.on_new_window(*url);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // WebKitGTK asks here for frame navigations too and says nothing about
    // which frame a navigation is for: the hook learns that later, from the
    // main frame's load or from a frame's response.
    // A URL our parser rejects is not one any handler could judge.
    auto& hook = w->m_config.handlers.on_navigation;
    if (!url || (hook && !hook(*url, NavigationFrame::Undetermined))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  });
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) noexcept {
  // window.open comes here without a policy decision first (links with a
  // target are decided in on_decide_policy and never get this far). The
  // handler acts on the URL; no page ever gets a second window.
  guarded("new-window hook", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->m_closed || !w->m_config.handlers.on_new_window) return;
    auto url = parse_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (url) w->m_config.handlers.on_new_window(*url);
  });
  return nullptr;
}

void GtkWindowImpl::page_load(const char* uri, PageLoadEvent event) {
  auto url = parse_uri(uri);
  if (!url) return;
  if (event != PageLoadEvent::Finished) m_judged_page = page_key(uri);
  if (m_config.handlers.on_page_load)
    guarded("page-load handler", [&] { m_config.handlers.on_page_load(m_webview, *url, event); });
  if (!m_closed && m_app) m_app->page_loaded(m_webview, *url, event);
}

void GtkWindowImpl::note_navigation(const std::string& uri) {
  ++m_navigations;
  m_asked_page = page_key(uri.c_str());
}

void GtkWindowImpl::deliver_pending_start(const char* uri) {
  if (!m_start_pending) return;
  m_start_pending = false;
  m_redirect_pending = false;
  page_load(uri, PageLoadEvent::Started);
}

void GtkWindowImpl::deliver_if_moved(const char* uri) {
  if (m_closed || !uri || !m_judged_page || *m_judged_page == page_key(uri)) return;
  page_load(uri, PageLoadEvent::Redirected);
}

void GtkWindowImpl::on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer self) noexcept {
  guarded("page-load hook", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->m_closed) return;
    auto keep = w->shared_from_this();
    const char* uri = webkit_web_view_get_uri(web);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        // Delivered with the main resource's request (on_resource_load_started).
        w->m_start_pending = true;
        w->m_redirect_pending = false;
        w->m_judged_page.reset();
        return;
      case WEBKIT_LOAD_REDIRECTED:
        // The view names the redirect's target now; it is judged as the
        // start of a page would be, before anything of it is shown. The
        // start itself comes first: the page that redirected (a sign-in
        // start, say) is named only by the main resource's request.
        if (w->m_start_pending) {
          w->m_redirect_pending = true;
          return;
        }
        w->deliver_if_moved(uri);
        return;
      case WEBKIT_LOAD_COMMITTED: {
        w->m_asked_page.reset();
        w->m_refused_page.reset();
        const unsigned before = w->m_navigations;
        w->deliver_pending_start(uri);
        // The document that is there now, if it is another than the one judged.
        if (w->m_navigations == before) w->deliver_if_moved(uri);
        if (!w->m_closed && w->m_channel) w->m_channel->document_committed(uri);
        return;
      }
      case WEBKIT_LOAD_FINISHED:
        w->deliver_pending_start(uri);
        if (!w->m_closed) w->page_load(uri, PageLoadEvent::Finished);
        return;
    }
  });
}

void GtkWindowImpl::on_resource_load_started(WebKitWebView* web, WebKitWebResource* resource,
                                             WebKitURIRequest* request, gpointer self) noexcept {
  guarded("page-load hook", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->m_closed || !w->m_start_pending || webkit_web_view_get_main_resource(web) != resource) return;
    auto keep = w->shared_from_this();
    const char* uri = webkit_uri_request_get_uri(request);
    // Only now is the navigation known to be the main frame's: the hook hears
    // of it as such. What it refuses (a mail link it opened outside) goes no
    // further, and the page stays as it is.
    auto url = parse_uri(uri);
    auto& hook = w->m_config.handlers.on_navigation;
    if (url && hook && !hook(*url, NavigationFrame::Main)) {
      w->m_start_pending = false;
      w->m_redirect_pending = false;
      w->m_refused_page = page_key(uri);
      return;
    }
    const bool redirected = w->m_redirect_pending;
    const unsigned before = w->m_navigations;
    w->deliver_pending_start(uri);
    if (redirected && w->m_navigations == before) w->deliver_if_moved(webkit_web_view_get_uri(web));
  });
}

void GtkWindowImpl::load(const std::string& uri) {
  WebKitWebView* web = view();
  // WebKit drops a load of a port browsers refuse without any event, which
  // would leave the window on the page it had; say why it cannot be opened.
  if (auto url = base::url::Url::parse(uri); url && base::url::has_bad_port(*url)) {
    show_load_failure(web, uri, "Not allowed to use restricted network port");
    return;
  }
  webkit_web_view_load_uri(web, uri.c_str());
}

void GtkWindowImpl::show_load_failure(WebKitWebView* web, const std::string& uri, const std::string& error) {
  const std::string page = load_failed_page(uri, error, m_config.background);
  webkit_web_view_load_alternate_html(web, page.c_str(), uri.c_str(), nullptr);
}

gboolean GtkWindowImpl::on_load_failed(WebKitWebView* web, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                       gpointer self) noexcept {
  return guarded("page-load hook", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->m_closed) return FALSE;
    auto keep = w->shared_from_this();
    // The navigation hook refused this load once it knew it for the main
    // frame's; its failure must not put an error page over the page that stays.
    if (w->m_refused_page && *w->m_refused_page == page_key(failing_uri)) {
      w->m_refused_page.reset();
      return TRUE;
    }
    // A load asked for since the failed one started is under way: WebKit's
    // error page would replace it, and a start still pending is that load's.
    // (A replaced load fails once, so the mark is spent either way.)
    const bool replaced = w->m_asked_page && *w->m_asked_page != page_key(failing_uri);
    w->m_asked_page.reset();
    if (replaced) return TRUE;
    // A main-frame load of an address the view cannot show at all (mailto:
    // and the like) fails before anything is loaded. Only now is it known to
    // be the main frame's, so the navigation hook hears of it as such; what
    // it refuses leaves the page as it is.
    if (w->m_start_pending && error && error->domain == WEBKIT_POLICY_ERROR &&
        error->code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI) {
      auto url = parse_uri(failing_uri);
      auto& hook = w->m_config.handlers.on_navigation;
      if (url && hook && !hook(*url, NavigationFrame::Main)) {
        w->m_start_pending = false;
        return TRUE;
      }
    }
    unsigned before = w->m_navigations;
    w->deliver_pending_start(failing_uri);
    // The page-load handler sent the view elsewhere (back to the app).
    if (w->m_navigations != before) return TRUE;
    if (w->m_closed || !failure_has_a_page(error)) return FALSE;
    // In place of WebKit's own error page, which is drawn in black whatever
    // the window's background, and the same way: for the failed address.
    w->show_load_failure(web, failing_uri ? failing_uri : "", error->message ? error->message : "");
    return TRUE;
  });
}

void GtkWindowImpl::on_title(GObject* object, GParamSpec*, gpointer self) noexcept {
  guarded("title handler", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->m_closed || !w->m_config.handlers.on_title_changed) return;
    auto keep = w->shared_from_this();
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
    w->m_config.handlers.on_title_changed(w->m_webview, title ? title : "");
  });
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  return guarded("close handler", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->m_closed) return FALSE;
    auto keep = w->shared_from_this();
    CloseDecision decision = CloseDecision::Close;
    if (w->m_config.handlers.on_close_requested) decision = w->m_config.handlers.on_close_requested(*w);
    if (decision == CloseDecision::Prevent) return TRUE;
    // Closing: its state must outlive the window for the save on exit.
    w->track_geometry();
    if (w->m_app) w->m_app->window_state_store().remember(*w);
    return FALSE;
  });
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) noexcept {
  guarded("window destroyed", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    auto keep = w->shared_from_this();  // the application drops its reference in here
    w->on_destroyed();
  });
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  guarded("window geometry", [&] { static_cast<GtkWindowImpl*>(self)->track_geometry(); });
  return FALSE;
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) noexcept {
  guarded("window state", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    w->m_maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w->m_fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
  return FALSE;
}

// ---------------------------------------------------------------------------
// Webview

std::string GtkWebviewImpl::label() const { return m_window.label(); }

std::optional<std::string> GtkWebviewImpl::url() const {
  return call_on_main(
      m_window.queue(),
      [&]() -> std::optional<std::string> {
        if (!m_window.usable()) return std::nullopt;
        const char* uri = webkit_web_view_get_uri(m_window.view());
        if (!uri) return std::nullopt;
        return std::string(uri);
      },
      std::optional<std::string>());
}

base::Status GtkWebviewImpl::navigate(const std::string& url) {
  return m_window.on_main([&]() -> base::Status {
    if (auto s = m_window.usable(); !s) return s;
    const std::string page = resolve_page_url(url);
    m_window.note_navigation(page);
    m_window.load(page);
    return base::ok();
  });
}

base::Status GtkWebviewImpl::reload() {
  return m_window.on_main([&]() -> base::Status {
    if (auto s = m_window.usable(); !s) return s;
    webkit_web_view_reload(m_window.view());
    return base::ok();
  });
}

base::Status GtkWebviewImpl::go_back() {
  return m_window.on_main([&]() -> base::Status {
    if (auto s = m_window.usable(); !s) return s;
    if (!webkit_web_view_can_go_back(m_window.view())) return base::fail("there is no page to go back to");
    webkit_web_view_go_back(m_window.view());
    return base::ok();
  });
}

base::Status GtkWebviewImpl::go_forward() {
  return m_window.on_main([&]() -> base::Status {
    if (auto s = m_window.usable(); !s) return s;
    if (!webkit_web_view_can_go_forward(m_window.view())) return base::fail("there is no page to go forward to");
    webkit_web_view_go_forward(m_window.view());
    return base::ok();
  });
}

base::Status GtkWebviewImpl::eval(const std::string& script) {
  return m_window.on_main([&]() -> base::Status {
    if (auto s = m_window.usable(); !s) return s;
    webkit_web_view_evaluate_javascript(
        m_window.view(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          // The result is not wanted; finishing releases it (and any error).
          GErrorHandle error;
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()))
            g_object_unref(value);
        },
        nullptr);
    return base::ok();
  });
}

void GtkWebviewImpl::cookies_for_url(const std::string& url,
                                     std::function<void(base::Result<std::vector<Cookie>>)> done) {
  if (!is_main_thread()) {
    auto status = m_window.on_main([&] {
      cookies_for_url(url, std::move(done));
      return base::ok();
    });
    if (!status && done) done(base::fail(status.error()));
    return;
  }
  if (auto s = m_window.usable(); !s) {
    if (done) done(base::fail(s.error()));
    return;
  }
  using Done = std::function<void(base::Result<std::vector<Cookie>>)>;
  WebKitCookieManager* manager = cookie_manager(m_window.view());
  webkit_cookie_manager_get_cookies(
      manager, url.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GErrorHandle error;
        GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out());
        base::Result<std::vector<Cookie>> out = std::vector<Cookie>{};
        if (error) {
          out = base::fail(error->message);
        } else {
          for (GList* i = list; i; i = i->next) {
            auto* c = static_cast<SoupCookie*>(i->data);
            Cookie cookie;
            cookie.name = soup_cookie_get_name(c);
            cookie.value = soup_cookie_get_value(c);
            cookie.domain = soup_cookie_get_domain(c);
            cookie.path = soup_cookie_get_path(c);
            cookie.secure = soup_cookie_get_secure(c);
            cookie.http_only = soup_cookie_get_http_only(c);
            cookie.same_site = same_site_name(soup_cookie_get_same_site_policy(c));
            out->push_back(std::move(cookie));
          }
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        if (*done) guarded("cookie callback", [&] { (*done)(std::move(out)); });
      },
      new Done(std::move(done)));
}

void GtkWebviewImpl::add_cookie(const Cookie& cookie, std::function<void(base::Status)> done) {
  if (!is_main_thread()) {
    auto status = m_window.on_main([&] {
      add_cookie(cookie, std::move(done));
      return base::ok();
    });
    if (!status && done) done(base::fail(status.error()));
    return;
  }
  auto fail_now = [&](std::string message) {
    if (done) done(base::fail(std::move(message)));
  };
  if (auto s = m_window.usable(); !s) return fail_now(s.error());
  if (cookie.name.empty()) return fail_now("a cookie needs a name");
  if (cookie.domain.empty()) return fail_now("a cookie needs a domain");
  std::optional<SoupSameSitePolicy> policy;
  if (cookie.same_site) {
    if (*cookie.same_site == "None")
      policy = SOUP_SAME_SITE_POLICY_NONE;
    else if (*cookie.same_site == "Lax")
      policy = SOUP_SAME_SITE_POLICY_LAX;
    else if (*cookie.same_site == "Strict")
      policy = SOUP_SAME_SITE_POLICY_STRICT;
    else
      return fail_now("unknown SameSite value " + *cookie.same_site);
  }
  SoupCookie* c = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                  cookie.path.empty() ? "/" : cookie.path.c_str(), -1);
  soup_cookie_set_secure(c, cookie.secure);
  soup_cookie_set_http_only(c, cookie.http_only);
  if (policy) soup_cookie_set_same_site_policy(c, *policy);
  using Done = std::function<void(base::Status)>;
  webkit_cookie_manager_add_cookie(
      cookie_manager(m_window.view()), c, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GErrorHandle error;
        base::Status status = base::ok();
        if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out()))
          status = base::fail(error ? error->message : "the cookie could not be added");
        if (*done) guarded("cookie callback", [&] { (*done)(std::move(status)); });
      },
      new Done(std::move(done)));
  soup_cookie_free(c);
}

}  // namespace platform::gtk
