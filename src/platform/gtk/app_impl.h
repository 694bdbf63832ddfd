/*
 * Declares the application object that takes over what start-up gathered in Startup (paths,
 * arguments, the single-instance guard and the runtime) and serves it, with the login item, URL
 * opener, window state and notifier, through the App interface. Windows and trays live in maps
 * keyed by label and by id. The window map is guarded by m_windows_mutex because it is written on
 * the main thread and read from any. Exit and restart requests may come from any thread and are
 * recorded under m_exit_mutex, while run() and the exit sequence stay on the main thread.
 */
#pragma once
// The GTK implementation of platform::App.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/gobject.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/login_item.h"
#include "platform/gtk/main_queue.h"
#include "platform/gtk/notifier.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/url_opener.h"
#include "platform/gtk/window_state.h"

namespace platform::gtk {

class GtkWindowImpl;

// Deleter for the m_loop Handle, so the main loop's reference is dropped with g_main_loop_unref
// when the handle releases it.
inline void unref_main_loop(GMainLoop* loop) { g_main_loop_unref(loop); }

class GtkApp final : public App {
 public:
  // What start-up (build_app) decided and acquired before the application object exists.
  struct Startup {
    GtkAppConfig config;
    std::vector<std::string> args;
    // Paths are kept as Results, so a failure found at start-up is not fatal here and is handed on
    // by the matching accessor to each caller.
    base::Result<std::filesystem::path> config_dir;
    base::Result<std::filesystem::path> local_data_dir;
    base::Result<std::filesystem::path> executable;
    std::unique_ptr<SingleInstance> single_instance;  // null when it could not be set up
    std::unique_ptr<base::runtime::Runtime> runtime;
  };
  // Startup is taken by value, so its unique_ptr members can be moved in and the caller keeps
  // nothing.
  explicit GtkApp(Startup startup);
  ~GtkApp() override;

  // App
  void post(std::function<void()> fn) override;
  void post_and_wait(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void exit(int code) override;
  void restart() override;
  base::Result<std::filesystem::path> config_dir() const override { return m_config_dir; }
  base::Result<std::filesystem::path> local_data_dir() const override { return m_local_data_dir; }
  base::Result<std::filesystem::path> executable_path() const override { return m_executable; }
  const std::vector<std::string>& args() const override { return m_args; }
  // These accessors dereference their pointers unchecked, so m_runtime, m_login_item,
  // m_window_state and m_notifier must be set before any caller reaches them.
  base::runtime::Runtime& runtime() override { return *m_runtime; }
  base::Result<std::shared_ptr<Window>> create_window(WindowConfig config) override;
  std::shared_ptr<Window> window(const std::string& label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  base::Result<std::shared_ptr<Menu>> create_menu(std::vector<MenuItemSpec> items) override;
  base::Result<std::shared_ptr<TrayIcon>> create_tray(
      const std::string& id, std::shared_ptr<Menu> menu,
      std::function<void(const std::string& item_id)> on_menu_event,
      std::function<void(const TrayIconEvent&)> on_icon_event) override;
  std::shared_ptr<TrayIcon> tray(const std::string& id) override;
  base::Status add_capability(const std::string& identifier, const std::string& window,
                              const std::string& origin, const std::string& permission) override;
  // Built from m_start_links on each call, so callers see whatever the constructor stored,
  // including an empty list.
  base::Result<std::vector<std::string>> deep_links_at_start() override { return m_start_links; }
  void on_open_urls(std::function<void(const std::vector<std::string>&)> listener) override;
  LoginItem& login_item() override { return *m_login_item; }
  UrlOpener& url_opener() override { return m_url_opener; }
  WindowState& window_state() override { return *m_window_state; }
  Notifier& notifier() override { return *m_notifier; }

  int run(RunEventHandler handler);

 private:
  // An exit asked for from any thread: code is the status to end with when one was given, and
  // restart chooses exec_restart over a plain end of the loop.
  struct ExitRequest {
    std::optional<int> code;
    bool restart = false;
  };

  std::vector<std::shared_ptr<GtkWindowImpl>> live_windows() const;
  void page_loaded(Webview& webview, const base::url::Url& url, PageLoadEvent event);
  // A window has closed; the last one ends the application.
  void window_destroyed(const std::string& label);
  void request_exit(ExitRequest request);
  void run_exit_sequence();
  void dispatch_event(const RunEvent& event);
  void on_ready();
  void end_loop();
  void destroy_windows();
  void handle_second_instance(const std::vector<std::string>& args, const std::string& cwd);
  base::Result<WebKitWebContext*> web_context();
  // Replaces the process image; returns the status to end with when that fails.
  int exec_restart();

  GtkAppConfig m_config;
  std::vector<std::string> m_args;
  base::Result<std::filesystem::path> m_config_dir;
  base::Result<std::filesystem::path> m_local_data_dir;
  base::Result<std::filesystem::path> m_executable;
  std::vector<std::string> m_start_links;

  std::shared_ptr<MainQueue> m_queue = MainQueue::create();
  std::unique_ptr<base::runtime::Runtime> m_runtime;
  std::unique_ptr<SingleInstance> m_single_instance;

  Ref<WebKitWebContext> m_web_context;
  Handle<GMainLoop, unref_main_loop> m_loop;
  mutable std::mutex m_windows_mutex;  // written on the main thread, read from any
  // Keyed by window label, which window(label) looks up; readers off the main thread must hold
  // m_windows_mutex.
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> m_windows;
  // Keyed by tray id and covered by no mutex of its own, unlike m_windows.
  std::map<std::string, std::shared_ptr<StatusNotifierItem>> m_trays;
  std::function<void(const std::vector<std::string>&)> m_open_urls_listener;

  std::unique_ptr<XdgLoginItem> m_login_item;
  GioUrlOpener m_url_opener;
  std::unique_ptr<WindowStateStore> m_window_state;
  std::unique_ptr<LibnotifyNotifier> m_notifier;

  // Run state (main thread), except the exit request, which any thread may make.
  RunEventHandler m_handler;
  bool m_ran = false;
  bool m_ending = false;  // the exit sequence has started, or the loop has ended
  int m_status = 0;
  // Pairs with m_exit_done for callers that block off the main thread until the exit sequence
  // reaches them.
  std::mutex m_exit_mutex;
  std::condition_variable m_exit_done;  // restart() callers off the main thread wait here
  std::optional<ExitRequest> m_exit_request;
  bool m_loop_ended = false;
};

}  // namespace platform::gtk
