#include "platform/gtk/webview.h"

#include <algorithm>
#include <chrono>
#include <utility>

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

// A script world of the program's own: the page's scripts can neither see
// nor change what runs there, nor post to its message handler.
constexpr const char* kInputWorld = "qelora-input";
constexpr const char* kInputHandler = "qelInput";

// Kept in every document of the page, frames included, from its start: each
// trusted press there (only the view's own input makes one) is reported with
// whether the document is the top one. It listens before any script of the
// page can, and a page that cancels the event does not stop it.
constexpr const char* kInputReportScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qelInput;
  if (!handler) return;
  const top = window === window.top;
  const note = (event) => { if (event.isTrusted) handler.postMessage(top); };
  for (const type of ["pointerdown", "mousedown", "touchstart", "keydown"])
    window.addEventListener(type, note, { capture: true, passive: true });
})();)js";

// The presses the display server delivers: a button, a key, a touch begun.
bool is_press(const GdkEvent* event) {
  switch (event ? event->type : GDK_NOTHING) {
    case GDK_BUTTON_PRESS:
    case GDK_KEY_PRESS:
    case GDK_TOUCH_BEGIN:
      return true;
    default:
      return false;
  }
}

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
  if (m_report_timer != 0) g_source_remove(std::exchange(m_report_timer, 0));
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
  // Every window.open reaches the new-window hook, which always denies: what
  // happens to the URL is the program's decision alone, on the user's input
  // as the view knows it, not on WebKit's own idea of a gesture.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  {
    // Connected before registering, so no report arrives unheard.
    const std::string signal = std::string("script-message-with-reply-received::") + kInputHandler;
    m_signals.emplace_back(m_content.get(), signal.c_str(), G_CALLBACK(&GtkWebviewImpl::on_input_report), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), kInputHandler,
                                                                                kInputWorld))
      return base::fail("cannot register the input report");
    UserScriptHandle script(webkit_user_script_new_for_world(kInputReportScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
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
  // from a script the program runs, which WebKit also counts as one. The
  // view hands the press to the page only after this.
  for (const char* input : {"button-press-event", "key-press-event", "touch-event"})
    m_signals.emplace_back(web, input, G_CALLBACK(&GtkWebviewImpl::on_input), this);
  return base::ok();
}

void GtkWebviewImpl::close() {
  if (m_closed) return;
  m_closed = true;
  m_loads.closed();
  stop_awaiting();
  stop_auto_retry();
  m_waiting_windows.clear();
  if (m_report_timer != 0) g_source_remove(std::exchange(m_report_timer, 0));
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
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Never a second window: the handler acts on the URL, the request is denied.
      webkit_policy_decision_ignore(decision);
      auto keep = w->shared_from_this();
      w->new_window_requested(uri);
      return TRUE;
    }
    const UserGesture gesture = w->gesture_of(action);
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
    w->new_window_requested(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  });
  return nullptr;
}

gboolean GtkWebviewImpl::on_input(GtkWidget*, GdkEvent* event, gpointer self) noexcept {
  guarded("input hook", [&] {
    auto* w = static_cast<GtkWebviewImpl*>(self);
    if (w->m_closed || !is_press(event)) return;
    auto keep = w->shared_from_this();
    w->tell_input(w->m_input.press(std::chrono::steady_clock::now()));
  });
  return FALSE;  // the view handles it as ever
}

gboolean GtkWebviewImpl::on_input_report(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                         gpointer self) noexcept {
  guarded("input hook", [&] {
    auto* w = static_cast<GtkWebviewImpl*>(self);
    if (w->m_closed || !jsc_value_is_boolean(value)) return;
    auto keep = w->shared_from_this();
    if (auto changed = w->m_input.reported(jsc_value_to_boolean(value))) w->tell_input(*changed);
    // Requests that waited for this press's document are judged now.
    if (!w->m_input.awaiting_report(std::chrono::steady_clock::now())) w->deliver_new_windows();
  });
  return TRUE;  // answered with nothing
}

void GtkWebviewImpl::tell_input(const UserInput& input) {
  if (m_setup.on_user_input) m_setup.on_user_input(input);
}

UserGesture GtkWebviewImpl::gesture_of(WebKitNavigationAction* action) const {
  // WebKit counts a script the program runs as a gesture as well: only one
  // that follows the user's own input to the top document is the user's.
  if (!webkit_navigation_action_is_user_gesture(action)) return UserGesture::No;
  return m_input.in_page(std::chrono::steady_clock::now()) ? UserGesture::Yes : UserGesture::No;
}

void GtkWebviewImpl::new_window_requested(const char* uri) {
  auto url = parse_uri(uri);
  if (m_closed || !url || !m_setup.on_new_window) return;
  m_waiting_windows.push_back(std::move(*url));
  // The press that caused it may not have been reported yet: the request
  // waits for its report, for a moment at most, or it would be judged
  // without the document it went to.
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = m_input.report_deadline();
  if (!m_input.awaiting_report(now) || !deadline) return deliver_new_windows();
  if (m_report_timer != 0) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  m_report_timer =
      g_timeout_add(static_cast<guint>(std::max<decltype(wait)>(wait, 1)), &GtkWebviewImpl::on_report_wait_over, this);
}

gboolean GtkWebviewImpl::on_report_wait_over(gpointer self) noexcept {
  guarded("new-window hook", [&] {
    auto* w = static_cast<GtkWebviewImpl*>(self);
    w->m_report_timer = 0;  // this source ends with this call
    if (w->m_closed) return;
    auto keep = w->shared_from_this();
    w->deliver_new_windows();
  });
  return G_SOURCE_REMOVE;
}

void GtkWebviewImpl::deliver_new_windows() {
  if (m_report_timer != 0) g_source_remove(std::exchange(m_report_timer, 0));
  // In the order asked; the handler may make more requests meanwhile.
  std::vector<base::url::Url> waiting = std::exchange(m_waiting_windows, {});
  for (const auto& url : waiting) {
    if (m_closed || !m_setup.on_new_window) return;
    const UserGesture gesture = m_input.in_page(std::chrono::steady_clock::now()) ? UserGesture::Yes : UserGesture::No;
    guarded("new-window hook", [&] { m_setup.on_new_window(url, gesture); });
  }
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
    // Trying again would never get further.
    show_load_failure(uri, "Not allowed to use restricted network port", FailurePage::Failed, AutoRetry::Off);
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
  show_load_failure(page, reason, FailurePage::Stopped, AutoRetry::Off);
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
