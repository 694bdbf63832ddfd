#pragma once
// The web view of a window: the platform's Webview interface over one
// WebKitWebView, with what belongs to the page shown in it: the command
// channel, the main frame's load tracking, the page shown for a load that
// failed, script evaluation and cookies. The toplevel that holds it
// (window.h) only places the view's widget and tells it when it closes.
//
// Main thread only, like every Webview: each operation asserts it. After the
// window has closed, operations fail with "window <label> is closed" and no
// handler is called any more.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.h"
#include "platform/app.h"
#include "platform/gtk/command_channel.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/gobject.h"
#include "platform/gtk/gtk_app.h"
#include "platform/input_record.h"
#include "platform/load_tracker.h"

namespace platform::gtk {

class GtkWebviewImpl final : public Webview, public std::enable_shared_from_this<GtkWebviewImpl> {
 public:
  // What the view is made with, handed down by the window that holds it.
  struct Setup {
    std::string label;  // the window's
    std::string initialization_script;
    Rgba background;
    // How long the program's own main-frame load may go without an answer.
    std::chrono::milliseconds unanswered_load_limit;
    // When the load-failed page tries its address again by itself.
    RetryPauses failed_load_retry;
    // The window's handlers for what happens in the page.
    std::function<bool(const base::url::Url&, NavigationFrame, UserGesture)> on_navigation;
    std::function<void(const base::url::Url&, UserGesture)> on_new_window;
    std::function<void(const UserInput&)> on_user_input;
    std::function<void(Webview&, const base::url::Url&, PageLoadEvent)> on_page_load;
    std::function<void(Webview&, const std::string& title)> on_title_changed;
    // The application-wide page-load hook, after the window's handler.
    std::function<void(Webview&, const base::url::Url&, PageLoadEvent)> on_any_page_load;
    // Who admits and receives the page's commands.
    CommandChannel::Host channel;
  };

  // The view with its script worlds, settings and signals; nothing loaded yet.
  static base::Result<std::shared_ptr<GtkWebviewImpl>> create(WebKitWebContext* context, Setup setup);
  ~GtkWebviewImpl() override;

  std::string label() const override { return m_setup.label; }
  std::optional<std::string> url() const override;
  base::Status navigate(const std::string& url) override;
  base::Status reload() override;
  base::Status go_back() override;
  base::Status go_forward() override;
  base::Status eval(const std::string& script) override;
  std::uint64_t document() const override;
  base::Status show_stopped_load(const std::string& url, const std::string& reason) override;
  void cookies_for_url(const std::string& url,
                       std::function<void(base::Result<std::vector<Cookie>>)> done) override;
  void add_cookie(const Cookie& cookie, std::function<void(base::Status)> done) override;

  // The view's widget, for the toplevel to hold.
  GtkWidget* widget() const { return m_view.get(); }
  // Loads the window's first page: the program's own load, under the limit.
  void load_first_page(const std::string& uri);
  // The window has closed: the view ends its loads and its channel and
  // calls no handler any more.
  void close();

 private:
  explicit GtkWebviewImpl(Setup setup);
  base::Status build(WebKitWebContext* context);
  base::Status usable() const;
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(m_view.get()); }

  // Navigations and page loads (page_loads.cpp).
  LoadTracker::Hooks load_hooks();
  void page_load(const base::url::Url& url, PageLoadEvent event);
  // Before a navigation the program asks for is loaded.
  void note_navigation(const std::string& uri);
  // The view loads uri, or shows why it cannot.
  void load(const std::string& uri);
  // While the load-failed page is shown, loads the address it stands for
  // again, as a navigation the program asks for; false when no such page is
  // shown. Reloading that page would only reload the page.
  bool retry_failed_load();
  // The program's own main-frame load of `uri` is under way: it gets the
  // unanswered-load limit to commit something.
  void await_answer(const std::string& uri);
  void stop_awaiting();
  static gboolean on_unanswered(gpointer self) noexcept;
  // The document shown is one of the program's own (an app page, the
  // load-failed page): a load it starts is the program's.
  bool shows_own_page() const;
  // Why the load-failed page is up: a load failed, or the program stopped
  // loading the address (show_stopped_load).
  enum class FailurePage { Failed, Stopped };
  // Shows the page for a load of `uri` that failed with `error`, in the window's colours.
  // With AutoRetry::On the page tries the address again by itself after a
  // pause that grows while the tries of that address fail (RetryPauses), and
  // says when; the button and the reload keys try at once either way. A
  // stopped load never tries by itself: it would only start again what was
  // stopped.
  enum class AutoRetry { On, Off };
  void show_load_failure(const std::string& uri, const std::string& error, FailurePage why = FailurePage::Failed,
                         AutoRetry retry = AutoRetry::On);
  void stop_auto_retry();
  static gboolean on_auto_retry(gpointer self) noexcept;

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self) noexcept;
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self) noexcept;
  // The user's press on the view, and a document's report of where it went.
  static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static gboolean on_input_report(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                  gpointer self) noexcept;
  void tell_input(const UserInput& input);
  // Whether the user's own input in the top document caused a navigation.
  UserGesture gesture_of(WebKitNavigationAction* action) const;
  // A page asked for a new window: the handler hears of it once the view
  // knows where the last press went (or gave up waiting to know).
  void new_window_requested(const char* uri);
  void deliver_new_windows();
  static gboolean on_report_wait_over(gpointer self) noexcept;
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self) noexcept;
  static void on_resource_load_started(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*, gpointer self) noexcept;
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer self) noexcept;
  static void on_title(GObject*, GParamSpec*, gpointer self) noexcept;

  Setup m_setup;
  Ref<GtkWidget> m_view;
  Ref<WebKitUserContentManager> m_content;
  std::unique_ptr<CommandChannel> m_channel;
  std::vector<SignalConnection> m_signals;
  bool m_closed = false;
  // Which page loads the handlers hear of, and what a failed load shows.
  LoadTracker m_loads{load_hooks()};
  // The address of the program's own load that has committed nothing yet,
  // and the timer that gives up on it.
  std::optional<std::string> m_awaited;
  guint m_awaited_timer = 0;
  // The load-failed page: the address it was put up for, until the next
  // commit; whether the load under way is that page's own; and the address
  // it stands for while it is the document shown.
  std::optional<std::string> m_failure_requested;
  bool m_failure_loading = false;
  std::optional<std::string> m_failed_page;
  // The load-failed page's own next try: its timer, and the address it is
  // for with the pause it waits; the pause is kept over the tries of that
  // address until a page of another address commits.
  guint m_retry_timer = 0;
  std::optional<std::string> m_retry_address;
  std::chrono::milliseconds m_retry_pause{0};
  // The address and the number (Webview::document()) of the document the
  // main frame committed last.
  std::string m_committed_uri;
  std::uint64_t m_document = 0;
  // The user's last press on the view and where it went.
  InputRecord m_input;
  // New-window requests made while the last press had no report yet, and
  // the timer that stops waiting for it.
  std::vector<base::url::Url> m_waiting_windows;
  guint m_report_timer = 0;
};

// The text of an address GLib hands over, empty for none.
inline std::string_view uri_text(const char* uri) { return uri ? uri : ""; }

}  // namespace platform::gtk
