#pragma once
// A GTK toplevel window holding one WebKitWebView.
//
// Operations called off the main thread are forwarded to it and wait for it
// (they fail with "the application is ending" once the main loop has
// stopped). After the window has closed, operations fail with
// "window <label> is closed" and no handler is called any more.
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
  void page_load(const char* uri, PageLoadEvent event);
  void deliver_pending_start(const char* uri);
  void deliver_if_moved(const char* uri);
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
  // A main-frame load has started but its URL is not known yet: for loads the
  // page itself starts, the view's URI still names the old document until the
  // commit. The main resource's request names the new one.
  bool m_start_pending = false;
  // The load was redirected while its start was still pending; the target is
  // judged right after the start.
  bool m_redirect_pending = false;
  // Counts navigations asked of the webview, so a failed load whose handler
  // sent the view elsewhere can keep WebKit's error page from replacing it.
  unsigned m_navigations = 0;
  // The page of the last navigation asked of the webview, until a load
  // commits or fails. WebKit can report the failure of the load it replaced
  // after the navigation was asked for; that failure must not put an error
  // page over it.
  std::optional<std::string> m_asked_page;
  // The page the page-load hook last judged in the current main-frame load
  // (its start or a redirect), so that a load that ends up elsewhere is
  // judged again.
  std::optional<std::string> m_judged_page;
  // A main-frame load the navigation hook refused once it knew it for the
  // main frame's, until its failure arrives.
  std::optional<std::string> m_refused_page;

  // The last known geometry, kept while the window is hidden or maximized.
  int m_width = 0, m_height = 0;          // size in the normal state
  int m_normal_x = 0, m_normal_y = 0;     // position in the normal state
  int m_x = 0, m_y = 0;                   // current position
  bool m_maximized = false, m_fullscreen = false;
};

}  // namespace platform::gtk
