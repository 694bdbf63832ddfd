#pragma once
// A GTK toplevel window holding one web view (webview.h): its size,
// position, decorations and visibility, its close events, and the state the
// window-state component saves of it. What happens in the page is the web
// view's.
//
// Main thread only, like every Window: each operation asserts it (label()
// excepted, which never changes). After the window has closed, operations
// fail with "window <label> is closed" and no handler is called any more.
#include <chrono>
#include <functional>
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

class GtkWindowImpl final : public Window, public RecordedWindow, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  // What the application gives each window it opens.
  struct Host {
    std::chrono::milliseconds unanswered_load_limit;
    RetryPauses failed_load_retry;
    // Who admits and receives the page's commands (the window fills in its label).
    CommandChannel::Host channel;
    // The application-wide page-load hook.
    std::function<void(Webview&, const base::url::Url&, PageLoadEvent)> on_any_page_load;
    // The window is closing; its state must outlive it for the save on exit.
    std::function<void(const GtkWindowImpl&)> closing;
    // The window has closed.
    std::function<void(const std::string& label)> closed;
  };

  static base::Result<std::shared_ptr<GtkWindowImpl>> create(Host host, WebKitWebContext* context, WindowConfig config);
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
  Webview& webview() override { return *m_webview; }

  // Asks to close, as the close button does (the close handler decides).
  base::Status request_close();
  // Destroys the window without asking (the application is ending).
  void destroy();
  bool closed() const { return m_closed; }

  // The window-state component's view of this window.
  std::optional<WindowRecord> capture_record() const override;
  base::Status apply_record(const WindowRecord& record, unsigned flags) override;

 private:
  GtkWindowImpl(Host host, WindowConfig config);
  base::Status build(WebKitWebContext* context);
  base::Status usable() const;
  void track_geometry();
  void on_destroyed();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static void on_destroy(GtkWidget*, gpointer self) noexcept;
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) noexcept;

  Host m_host;
  std::string m_label;
  WindowConfig m_config;
  Ref<GtkWidget> m_window;
  Ref<GtkCssProvider> m_css;
  std::shared_ptr<GtkWebviewImpl> m_webview;
  std::vector<SignalConnection> m_signals;
  bool m_closed = false;

  // The last known geometry, kept while the window is hidden or maximized.
  int m_width = 0, m_height = 0;          // size in the normal state
  int m_normal_x = 0, m_normal_y = 0;     // position in the normal state
  int m_x = 0, m_y = 0;                   // current position
  bool m_maximized = false, m_fullscreen = false;
};

}  // namespace platform::gtk
