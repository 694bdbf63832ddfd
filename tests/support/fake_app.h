#pragma once
// A fake platform for unit tests: every fake object of one App writes the
// actions it is asked for into one shared call log, in order, and any action
// can be made to fail with a chosen text.
//
// Log entries are "<operation>" or "<operation> <detail>", e.g.
//   login_item.enable
//   create_menu open,start_with_windows,start_minimized,close_to_tray,quit
//   tray.main.set_menu
//   window.main.show
//   webview.main.eval window.dispatchEvent(...)
// and fail("<operation>", "text") makes that operation return the text.
// Queries (config_dir, window(), tray(), is_checked, ...) are not logged;
// config_dir and the menu item queries can still be made to fail.
//
// post and post_and_wait run their function at once on the calling thread,
// which counts as the main thread while it runs; otherwise the "main thread"
// is the thread that created the App. What the platform allows on the main
// thread only (windows, webviews, trays and their lookups; everything but a
// window's or webview's label) aborts the test when called from another
// thread, through the same check as the GTK backend (QEL_ASSERT_MAIN_THREAD). After end_loop(), as at the end of the
// program's main loop, posted functions are dropped unrun.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "platform/app.h"

namespace fake {

class Recorder {
 public:
  // Records the call and returns its switched-on failure, if any.
  base::Status call(const std::string& operation, const std::string& detail = {});
  // The failure switched on for an operation, without recording anything.
  std::optional<std::string> failure(const std::string& operation) const;

  void fail(const std::string& operation, std::string message);
  void succeed(const std::string& operation);

  std::vector<std::string> calls() const;
  // Entries that start with `prefix`.
  std::vector<std::string> calls_starting_with(const std::string& prefix) const;
  void clear();

  // The thread that made the App, or one running a function posted to it.
  bool on_main_thread() const;
  // Runs fn as the main thread would.
  void run_as_main(const std::function<void()>& fn);

 private:
  const std::thread::id m_main_thread = std::this_thread::get_id();
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::map<std::string, std::string> m_failures;
};

class Webview final : public platform::Webview {
 public:
  Webview(std::shared_ptr<Recorder> recorder, std::string label);

  std::string label() const override { return m_label; }
  std::optional<std::string> url() const override;
  base::Status navigate(const std::string& url) override;
  base::Status reload() override;
  base::Status go_back() override;
  base::Status go_forward() override;
  base::Status eval(const std::string& script) override;
  std::uint64_t document() const override;
  // Logged as "webview.<label>.show_stopped_load <url> <reason>".
  base::Status show_stopped_load(const std::string& url, const std::string& reason) override;
  void cookies_for_url(const std::string& url,
                       std::function<void(base::Result<std::vector<platform::Cookie>>)> done) override;
  void add_cookie(const platform::Cookie& cookie, std::function<void(base::Status)> done) override;

  void set_url(std::optional<std::string> url);
  // The main frame commits its next document; gives its number.
  std::uint64_t commit_document();
  std::vector<std::string> scripts() const;  // every script evaluated successfully
  std::vector<platform::Cookie> cookies() const;

 private:
  std::shared_ptr<Recorder> m_recorder;
  std::string m_label;
  mutable std::mutex m_mutex;
  std::optional<std::string> m_url;
  std::uint64_t m_document = 0;
  std::vector<std::string> m_scripts;
  std::vector<platform::Cookie> m_cookies;
};

class Window final : public platform::Window {
 public:
  Window(std::shared_ptr<Recorder> recorder, platform::WindowConfig config);

  std::string label() const override { return m_config.label; }
  base::Status show() override;
  base::Status hide() override;
  base::Status minimize() override;
  base::Status unminimize() override;
  base::Status maximize() override;
  base::Status set_focus() override;
  base::Status set_title(const std::string& title) override;
  base::Status set_theme(platform::Theme theme) override;
  // A minimized window still counts as visible, as on the desktop.
  bool is_visible() const override;
  platform::Webview& webview() override { return *m_webview; }

  Webview& fake_webview() { return *m_webview; }
  // The configuration it was created with, handlers included.
  platform::WindowConfig& config() { return m_config; }
  std::string title() const { return m_title; }
  bool maximized() const { return m_maximized; }
  bool minimized() const { return m_minimized; }

 private:
  base::Status act(const std::string& name, const std::string& detail = {});

  std::shared_ptr<Recorder> m_recorder;
  platform::WindowConfig m_config;
  std::shared_ptr<Webview> m_webview;
  bool m_visible;
  bool m_maximized = false;
  bool m_minimized = false;
  std::string m_title;
};

class MenuItem final : public platform::MenuItem {
 public:
  MenuItem(std::shared_ptr<Recorder> recorder, platform::MenuItemSpec spec);

  std::string id() const override { return m_spec.id; }
  base::Result<bool> is_checked() const override;
  base::Result<bool> is_enabled() const override;
  base::Status set_checked(bool checked) override;
  base::Status set_enabled(bool enabled) override;

  const platform::MenuItemSpec& spec() const { return m_spec; }

 private:
  std::shared_ptr<Recorder> m_recorder;
  mutable std::mutex m_mutex;
  platform::MenuItemSpec m_spec;
};

class Menu final : public platform::Menu {
 public:
  explicit Menu(std::vector<std::shared_ptr<MenuItem>> items) : m_items(std::move(items)) {}
  std::vector<std::shared_ptr<platform::MenuItem>> items() const override;
  std::vector<std::shared_ptr<MenuItem>> fake_items() const { return m_items; }

 private:
  std::vector<std::shared_ptr<MenuItem>> m_items;
};

class TrayIcon final : public platform::TrayIcon {
 public:
  TrayIcon(std::shared_ptr<Recorder> recorder, std::string id, std::shared_ptr<platform::Menu> menu,
           std::function<void(const std::string&)> on_menu_event,
           std::function<void(const platform::TrayIconEvent&)> on_icon_event);

  std::string id() const override { return m_id; }
  base::Status set_menu(std::shared_ptr<platform::Menu> menu) override;
  base::Status set_tooltip(std::optional<std::string> text) override;
  bool has_host() const override;
  void on_host_change(std::function<void(bool)> listener) override;

  std::shared_ptr<platform::Menu> menu() const;
  // Whether a status area shows the icon; it does unless told otherwise.
  // Each call is a word from the desktop: the listener hears it at once.
  void set_host(bool host);
  std::optional<std::string> tooltip() const;
  // What a user does: choose a menu item, click or point at the icon
  // (left_click: a released left click).
  void choose(const std::string& item_id);
  void pointer(const platform::TrayIconEvent& event);
  void left_click();

 private:
  std::shared_ptr<Recorder> m_recorder;
  std::string m_id;
  mutable std::mutex m_mutex;
  std::shared_ptr<platform::Menu> m_menu;
  std::optional<std::string> m_tooltip;
  bool m_host = true;
  std::function<void(const std::string&)> m_on_menu_event;
  std::function<void(const platform::TrayIconEvent&)> m_on_icon_event;
  std::function<void(bool)> m_on_host_change;
};

class LoginItem final : public platform::LoginItem {
 public:
  explicit LoginItem(std::shared_ptr<Recorder> recorder) : m_recorder(std::move(recorder)) {}
  base::Status enable() override;
  base::Status disable() override;
  base::Result<bool> is_enabled() override;
  base::Status refresh() override { return m_recorder->call("login_item.refresh"); }

 private:
  std::shared_ptr<Recorder> m_recorder;
  std::mutex m_mutex;
  bool m_enabled = false;
};

class UrlOpener final : public platform::UrlOpener {
 public:
  explicit UrlOpener(std::shared_ptr<Recorder> recorder) : m_recorder(std::move(recorder)) {}
  base::Status open_url(const std::string& url) override { return m_recorder->call("open_url", url); }

 private:
  std::shared_ptr<Recorder> m_recorder;
};

class WindowState final : public platform::WindowState {
 public:
  explicit WindowState(std::shared_ptr<Recorder> recorder) : m_recorder(std::move(recorder)) {}
  std::string file_name() const override { return ".window-state.json"; }
  base::Status restore(platform::Window& window, unsigned flags) override;
  base::Status save() override { return m_recorder->call("window_state.save"); }

 private:
  std::shared_ptr<Recorder> m_recorder;
};

class Notifier final : public platform::Notifier {
 public:
  explicit Notifier(std::shared_ptr<Recorder> recorder) : m_recorder(std::move(recorder)) {}
  base::Status show(const platform::Notification& n) override;

 private:
  std::shared_ptr<Recorder> m_recorder;
};

class App : public platform::App {
 public:
  // Makes a fresh temporary directory holding config/ and data/ (neither
  // created yet); removes it on destruction.
  App();
  ~App() override;

  void post(std::function<void()> fn) override;
  void post_and_wait(std::function<void()> fn) override;
  bool on_main_thread() const override { return m_recorder->on_main_thread(); }

  void exit(int code) override;
  void restart() override;

  base::Result<std::filesystem::path> config_dir() const override;
  base::Result<std::filesystem::path> local_data_dir() const override;
  base::Result<std::filesystem::path> executable_path() const override;
  const std::vector<std::string>& args() const override { return m_args; }

  // A real async runtime, started on first use and shut down first when the
  // App goes, so no task outlives what it was handed.
  base::runtime::Runtime& runtime() override;

  base::Result<std::shared_ptr<platform::Window>> create_window(platform::WindowConfig config) override;
  std::shared_ptr<platform::Window> window(const std::string& label) override;
  std::vector<std::shared_ptr<platform::Window>> windows() override;

  base::Result<std::shared_ptr<platform::Menu>> create_menu(std::vector<platform::MenuItemSpec> items) override;
  base::Result<std::shared_ptr<platform::TrayIcon>> create_tray(
      const std::string& id, std::shared_ptr<platform::Menu> menu,
      std::function<void(const std::string& item_id)> on_menu_event,
      std::function<void(const platform::TrayIconEvent&)> on_icon_event) override;
  std::shared_ptr<platform::TrayIcon> tray(const std::string& id) override;

  base::Status add_capability(const std::string& identifier, const std::string& window,
                              const std::string& origin, const std::string& permission) override;

  base::Result<std::vector<std::string>> deep_links_at_start() override;
  void on_open_urls(std::function<void(const std::vector<std::string>&)> listener) override;

  platform::LoginItem& login_item() override { return m_login_item; }
  platform::UrlOpener& url_opener() override { return m_url_opener; }
  platform::WindowState& window_state() override { return m_window_state; }
  platform::Notifier& notifier() override { return m_notifier; }

  // --- test controls ---
  Recorder& recorder() { return *m_recorder; }
  std::vector<std::string> calls() const { return m_recorder->calls(); }
  void fail(const std::string& operation, std::string message) { m_recorder->fail(operation, std::move(message)); }

  // A fresh temporary directory of this App's, removed with it.
  const std::filesystem::path& root() const;
  void set_config_dir(std::filesystem::path dir) { m_config_dir = std::move(dir); }
  void set_local_data_dir(std::filesystem::path dir) { m_data_dir = std::move(dir); }
  // The executable's path; by default the first argument.
  void set_executable_path(std::filesystem::path path) { m_executable = std::move(path); }
  void set_args(std::vector<std::string> args) { m_args = std::move(args); }
  void set_deep_links_at_start(std::vector<std::string> links) { m_deep_links = std::move(links); }
  // Delivers links as a later launch would.
  void open_urls(const std::vector<std::string>& urls);
  // The main loop has ended: later posts are dropped unrun and post_and_wait
  // returns at once, as in the program after its exit event.
  void end_loop();

  // Adds a window or a tray directly, as if created earlier.
  std::shared_ptr<Window> add_window(const std::string& label);
  std::shared_ptr<TrayIcon> add_tray(const std::string& id);
  std::shared_ptr<Window> fake_window(const std::string& label);
  std::shared_ptr<TrayIcon> fake_tray(const std::string& id);

  // How often post_and_wait was called from a thread other than the main one.
  int waits_from_other_threads() const;
  int posts() const;
  // How often runtime() was asked for.
  int runtime_uses() const;

 private:
  std::shared_ptr<Recorder> m_recorder;
  mutable std::once_flag m_root_made;
  mutable std::optional<test_support::TempDir> m_root;
  std::optional<std::filesystem::path> m_config_dir;
  std::optional<std::filesystem::path> m_data_dir;
  std::optional<std::filesystem::path> m_executable;
  std::vector<std::string> m_args;

  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<Window>> m_windows;
  std::map<std::string, std::shared_ptr<TrayIcon>> m_trays;
  std::vector<std::string> m_deep_links;
  std::function<void(const std::vector<std::string>&)> m_open_urls_listener;
  int m_waits_from_other_threads = 0;
  int m_posts = 0;
  int m_runtime_uses = 0;
  bool m_loop_ended = false;
  std::unique_ptr<base::runtime::Runtime> m_runtime;

  LoginItem m_login_item;
  UrlOpener m_url_opener;
  WindowState m_window_state;
  Notifier m_notifier;
};

}  // namespace fake
