#pragma once
// A GTK toplevel window holding one WebKitWebView.
//
// Operations called off the main thread are forwarded to it and wait for it
// (they fail with "the application is ending" once the main loop has
// stopped). After the window has closed, operations fail with
// "window <label> is closed" and no handler is called any more.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/gtk/command_channel.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/gobject.h"
#include "platform/gtk/webview.h"
#include "platform/gtk/window_state.h"
#include "platform/load_tracker.h"

namespace platform::gtk {

class GtkApp;

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  static base::Result<std::shared_ptr<GtkWindowImpl>> create(GtkApp& app, WebKitWebContext* context,
                                                             WindowConfig config);
  ~GtkWindowImpl() override;

  std::string label() const override { return m_label; }
  base::Status show() override;
  base::Status hide() override;
  base::Status minimize() override;
  base::Status unminimize() override;
  base::Status maximize() override;
  base::Status set_focus() override;
  base::Status set_title(const std::string& title) override;
  base::Status set_theme(Theme theme) override;
  bool is_visible() const override;
  Webview& webview() override { return m_webview; }

  // Asks to close, as the close button does (the close handler decides).
  base::Status request_close();
  // Destroys the window without asking (the application is ending).
  void destroy();
  bool closed() const { return m_closed; }

  // The window-state component's view of this window.
  std::optional<WindowRecord> capture_record() const;
  base::Status apply_record(const WindowRecord& record, unsigned flags);

  // For the webview and the window-state component.
  base::Status usable() const;  // main thread
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(m_view.get()); }
  void note_navigation(const std::string& uri);  // main thread, before the load is asked for
  // Main thread: the view loads uri, or shows why it cannot.
  void load(const std::string& uri);
  // Main thread: while the load-failed page is shown, loads the address it
  // stands for again, as a navigation the program asks for; false when no
  // such page is shown. Reloading that page would only reload the page.
  bool retry_failed_load();
  MainQueue& queue() const { return *m_queue; }
  // Runs fn on the main thread (inline there) and gives its status.
  base::Status on_main(std::function<base::Status()> fn) const;

 private:
  GtkWindowImpl(GtkApp& app, WindowConfig config);
  base::Status build(WebKitWebContext* context);
  // The web view with its script worlds, settings and signals (webview.cpp).
  base::Status build_view(WebKitWebContext* context);
  void track_geometry();
  void on_destroyed();

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self) noexcept;
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self) noexcept;
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self) noexcept;
  static void on_resource_load_started(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*, gpointer self) noexcept;
  // Shows the page for a load of `uri` that failed with `error`, in the window's colours.
  void show_load_failure(WebKitWebView* web, const std::string& uri, const std::string& error);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer self) noexcept;
  LoadTracker::Hooks load_hooks();
  void page_load(const base::url::Url& url, PageLoadEvent event);
  // The program's own main-frame load of `uri` is under way: it gets the
  // unanswered-load limit to commit something (page_loads.cpp).
  void await_answer(const std::string& uri);
  void stop_awaiting();
  static gboolean on_unanswered(gpointer self) noexcept;
  // The document shown is one of the program's own (an app page, the
  // load-failed page): a load it starts is the program's.
  bool shows_own_page() const;
  static void on_title(GObject*, GParamSpec*, gpointer self) noexcept;
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static void on_destroy(GtkWidget*, gpointer self) noexcept;
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) noexcept;

  GtkApp* m_app;  // valid while the window is open
  std::shared_ptr<MainQueue> m_queue;
  std::string m_label;
  WindowConfig m_config;
  GtkWebviewImpl m_webview{*this};
  Ref<GtkWidget> m_window;
  Ref<GtkWidget> m_view;
  Ref<WebKitUserContentManager> m_content;
  Ref<GtkCssProvider> m_css;
  std::unique_ptr<CommandChannel> m_channel;
  std::vector<SignalConnection> m_signals;
  bool m_closed = false;
  // Which page loads the handlers hear of, and what a failed load shows (page_loads.cpp).
  LoadTracker m_loads{load_hooks()};
  const std::chrono::milliseconds m_unanswered_limit;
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
  // The address of the document the main frame committed last.
  std::string m_committed_uri;

  // The last known geometry, kept while the window is hidden or maximized.
  int m_width = 0, m_height = 0;          // size in the normal state
  int m_normal_x = 0, m_normal_y = 0;     // position in the normal state
  int m_x = 0, m_y = 0;                   // current position
  bool m_maximized = false, m_fullscreen = false;
};

}  // namespace platform::gtk
