#include "platform/gtk/webview.h"

#include "base/url/url.h"
#include "platform/gtk/app_scheme.h"
#include "platform/gtk/main_queue.h"
#include "platform/gtk/webkit_handles.h"
#include "platform/thread_check.h"

namespace platform::gtk {

namespace {

GdkRGBA to_gdk(const Rgba& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

std::optional<base::url::Url> parse_uri(const char* uri) {
  if (!uri) return std::nullopt;
  auto url = base::url::Url::parse(uri);
  if (!url) return std::nullopt;
  return std::move(*url);
}

// A script world of the program's own in the top document: the page's
// scripts can neither see nor change what runs there.
constexpr const char* kInputWorld = "qelora-input";

// How long after the user's input a gesture WebKit reports still counts as
// the user's: WebKit's own transient activation lasts as long.
constexpr auto kInputWindow = std::chrono::seconds(5);

// Kept in the top document's own world from its start: when the user's input
// last reached that document itself. Input in a frame reaches only the
// frame's document, and moving the focus into a frame blurs the top window.
constexpr const char* kInputRecordScript = R"js((() => {
  let last = -Infinity;
  const note = (event) => { if (event.isTrusted) last = performance.now(); };
  for (const type of ["keydown", "mousedown", "pointerdown", "pointerup", "touchend", "click", "auxclick"])
    window.addEventListener(type, note, true);
  window.addEventListener("blur", (event) => { if (event.target === window) last = -Infinity; }, true);
  globalThis.qelTopInput = (limit) => {
    const focused = document.activeElement;
    const inFrame = focused instanceof HTMLIFrameElement || focused instanceof HTMLFrameElement ||
                    focused instanceof HTMLObjectElement || focused instanceof HTMLEmbedElement;
    return !inFrame && performance.now() - last < limit;
  };
})();)js";

// A new-window request waiting for the top document's answer.
struct PendingNewWindow {
  std::weak_ptr<GtkWebviewImpl> view;
  base::url::Url url;
};

}  // namespace

GtkWebviewImpl::GtkWebviewImpl(Setup setup) : m_setup(std::move(setup)) {}

base::Result<std::shared_ptr<GtkWebviewImpl>> GtkWebviewImpl::create(WebKitWebContext* context, Setup setup) {
  std::shared_ptr<GtkWebviewImpl> webview(new GtkWebviewImpl(std::move(setup)));
  if (auto s = webview->build(context); !s) {
    webview->close();
    return base::fail(s.error());
  }
  return webview;
}

GtkWebviewImpl::~GtkWebviewImpl() {
  stop_awaiting();
  m_signals.clear();
  m_channel.reset();
}

base::Status GtkWebviewImpl::build(WebKitWebContext* context) {
  m_content = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The page API comes before the window's own script, which may use it at once.
  auto channel = CommandChannel::install(m_content.get(), m_setup.channel);
  if (!channel) return base::fail(channel.error());
  m_channel = std::move(*channel);
  if (!m_setup.initialization_script.empty()) {
    UserScriptHandle script(webkit_user_script_new(m_setup.initialization_script.c_str(),
                                                   WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(m_content.get(), script.get());
  }

  m_view = Ref<GtkWidget>::sink(GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                        "user-content-manager", m_content.get(), nullptr)));
  WebKitWebView* web = view();
  GdkRGBA color = to_gdk(m_setup.background);
  webkit_web_view_set_background_color(web, &color);
  WebKitSettings* settings = webkit_web_view_get_settings(web);
  // A window.open without the user's gesture is refused by WebKit itself;
  // the rest reaches the new-window hook, which always denies, and what
  // happens to the URL is the program's decision.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  {
    const std::string record = std::string(kInputRecordScript);
    UserScriptHandle script(webkit_user_script_new_for_world(record.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kInputWorld,
                                                             nullptr, nullptr));
    webkit_user_content_manager_add_script(m_content.get(), script.get());
  }

  m_signals.emplace_back(web, "decide-policy", G_CALLBACK(&GtkWebviewImpl::on_decide_policy), this);
  m_signals.emplace_back(web, "create", G_CALLBACK(&GtkWebviewImpl::on_create), this);
  m_signals.emplace_back(web, "load-changed", G_CALLBACK(&GtkWebviewImpl::on_load_changed), this);
  // Names the page of a started load (LoadTracker); without it the
  // started event would wait for the commit.
  m_signals.emplace_back(web, "resource-load-started", G_CALLBACK(&GtkWebviewImpl::on_resource_load_started), this);
  m_signals.emplace_back(web, "load-failed", G_CALLBACK(&GtkWebviewImpl::on_load_failed), this);
  m_signals.emplace_back(web, "notify::title", G_CALLBACK(&GtkWebviewImpl::on_title), this);
  // The user's own input, before the view handles it: what tells a gesture
  // from a script the program runs, which WebKit also counts as one.
  for (const char* input : {"button-press-event", "key-press-event", "touch-event"})
    m_signals.emplace_back(web, input, G_CALLBACK(&GtkWebviewImpl::on_input), this);
  return base::ok();
}

void GtkWebviewImpl::close() {
  if (m_closed) return;
  m_closed = true;
  m_loads.closed();
  stop_awaiting();
  m_signals.clear();
  m_channel.reset();
}

base::Status GtkWebviewImpl::usable() const {
  if (m_closed || !m_view) return base::fail("window " + m_setup.label + " is closed");
  return base::ok();
}

gboolean GtkWebviewImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer self) noexcept {
  return guarded("navigation hook", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWebviewImpl*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // The one point where WebKitGTK says which frame a document is for: a
      // frame's document is judged here, before it is shown. The main frame's
      // own pages are judged by the page-load hook (started, redirected).
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (!w->m_loads.admits_navigation(uri_text(uri), NavigationFrame::Sub)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;  // WebKit's own handling of the response
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    // A reload of the load-failed page (the page's own button, a reload key)
    // would load its alternate content's blank address: it tries the failed
    // address again instead. That page has no frames, so this is the main frame.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD && w->m_failed_page) {
      webkit_policy_decision_ignore(decision);
      auto keep = w->shared_from_this();
      w->retry_failed_load();
      return TRUE;
    }
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const UserGesture gesture = w->gesture_of(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Never a second window: the handler acts on the URL, the request is denied.
      webkit_policy_decision_ignore(decision);
      auto keep = w->shared_from_this();
      w->new_window_requested(uri, gesture);
      return TRUE;
    }
    // WebKitGTK asks here for frame navigations too and says nothing about
    // which frame a navigation is for: the hook learns that later, from the
    // main frame's load or from a frame's response.
    // A URL our parser rejects is not one any handler could judge.
    if (!w->m_loads.admits_navigation(uri_text(uri), NavigationFrame::Undetermined, gesture)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  });
}

GtkWidget* GtkWebviewImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) noexcept {
  // window.open comes here without a policy decision first (links with a
  // target are decided in on_decide_policy and never get this far). The
  // handler acts on the URL; no page ever gets a second window.
  guarded("new-window hook", [&] {
    auto* w = static_cast<GtkWebviewImpl*>(self);
    if (w->m_closed) return;
    auto keep = w->shared_from_this();
    w->new_window_requested(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)),
                            w->gesture_of(action));
  });
  return nullptr;
}

gboolean GtkWebviewImpl::on_input(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  static_cast<GtkWebviewImpl*>(self)->m_last_input = std::chrono::steady_clock::now();
  return FALSE;  // the view handles it as ever
}

UserGesture GtkWebviewImpl::gesture_of(WebKitNavigationAction* action) const {
  // WebKit counts a script the program runs as a gesture as well: only one
  // that follows the user's own input to the view is the user's.
  if (!webkit_navigation_action_is_user_gesture(action) || !m_last_input) return UserGesture::No;
  return std::chrono::steady_clock::now() - *m_last_input < kInputWindow ? UserGesture::Yes : UserGesture::No;
}

void GtkWebviewImpl::new_window_requested(const char* uri, UserGesture gesture) {
  auto url = parse_uri(uri);
  if (m_closed || !url || !m_setup.on_new_window) return;
  // WebKitGTK does not say which frame asked. The top document's own world
  // knows whether the user's input reached that document itself; a frame's
  // input never does. Without a gesture there is nothing to ask.
  if (gesture == UserGesture::No) {
    m_setup.on_new_window(*url, NavigationFrame::Undetermined, gesture);
    return;
  }
  const std::string query =
      "qelTopInput(" + std::to_string(std::chrono::milliseconds(kInputWindow).count()) + ") === true";
  auto* pending = new PendingNewWindow{weak_from_this(), std::move(*url)};
  webkit_web_view_evaluate_javascript(view(), query.data(), static_cast<gssize>(query.size()), kInputWorld, nullptr,
                                      nullptr, &GtkWebviewImpl::on_top_input, pending);
}

void GtkWebviewImpl::on_top_input(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<PendingNewWindow> pending(static_cast<PendingNewWindow*>(data));
  GErrorHandle error;
  auto value =
      Ref<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  guarded("new-window hook", [&] {
    auto w = pending->view.lock();
    if (!w || w->m_closed || !w->m_setup.on_new_window) return;
    const bool top = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
    w->m_setup.on_new_window(pending->url, top ? NavigationFrame::Main : NavigationFrame::Undetermined,
                             UserGesture::Yes);
  });
}

void GtkWebviewImpl::on_title(GObject* object, GParamSpec*, gpointer self) noexcept {
  guarded("title handler", [&] {
    auto* w = static_cast<GtkWebviewImpl*>(self);
    if (w->m_closed || !w->m_setup.on_title_changed) return;
    auto keep = w->shared_from_this();
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
    w->m_setup.on_title_changed(*w, title ? title : "");
  });
}

void GtkWebviewImpl::load_first_page(const std::string& uri) {
  await_answer(uri);
  load(uri);
}

void GtkWebviewImpl::load(const std::string& uri) {
  WebKitWebView* web = view();
  // WebKit drops a load of a port browsers refuse without any event, which
  // would leave the window on the page it had; say why it cannot be opened.
  if (auto url = base::url::Url::parse(uri); url && base::url::has_bad_port(*url)) {
    show_load_failure(uri, "Not allowed to use restricted network port");
    return;
  }
  webkit_web_view_load_uri(web, uri.c_str());
}

std::optional<std::string> GtkWebviewImpl::url() const {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (!usable()) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(view());
  if (!uri) return std::nullopt;
  return std::string(uri);
}

base::Status GtkWebviewImpl::navigate(const std::string& url) {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  const std::string page = resolve_page_url(url);
  note_navigation(page);
  load(page);
  return base::ok();
}

std::uint64_t GtkWebviewImpl::document() const {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  return m_document;
}

base::Status GtkWebviewImpl::show_stopped_load(const std::string& url, const std::string& reason) {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  const std::string page = resolve_page_url(url);
  // Counted as a navigation the program asks for, so nothing of the load it
  // replaces is reported or shown after it; but nothing is awaited: the page
  // is the program's own, and only its Try again loads the address.
  m_loads.navigation_asked(page);
  stop_awaiting();
  show_load_failure(page, reason, FailurePage::Stopped);
  return base::ok();
}

base::Status GtkWebviewImpl::reload() {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  if (!retry_failed_load()) webkit_web_view_reload(view());
  return base::ok();
}

base::Status GtkWebviewImpl::go_back() {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  if (!webkit_web_view_can_go_back(view())) return base::fail("there is no page to go back to");
  webkit_web_view_go_back(view());
  return base::ok();
}

base::Status GtkWebviewImpl::go_forward() {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  if (!webkit_web_view_can_go_forward(view())) return base::fail("there is no page to go forward to");
  webkit_web_view_go_forward(view());
  return base::ok();
}

base::Status GtkWebviewImpl::eval(const std::string& script) {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  webkit_web_view_evaluate_javascript(
      view(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        // The result is not wanted; finishing releases it (and any error).
        GErrorHandle error;
        auto value = Ref<JSCValue>::adopt(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
      },
      nullptr);
  return base::ok();
}

}  // namespace platform::gtk
