/*
 * Supplies a platform::App whose only working parts are an async runtime, the identity of the
 * thread that built it and a fixed one-item argument list. Methods that return a Result answer
 * with a failure, lookups give null or empty, deep links come back as an empty list and URL-open
 * registration is ignored. Posting, exiting, restarting and the four service accessors print the
 * member's name to stderr and abort. The runtime is created in the constructor and shut down in
 * the destructor, so it lives as long as the object.
 */
#pragma once
// A platform App that has a real async runtime and nothing else, for the
// dispatcher's async path (the fake App has no runtime). Everything but the
// state store and the runtime is out of reach here and aborts.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/runtime/runtime.h"
#include "platform/app.h"

namespace shell_test {

class RuntimeApp final : public platform::App {
 public:
  // Moves the runtime out of what create returns; m_main and m_args, declared earlier, are set by
  // their initialisers before this runs.
  RuntimeApp() : m_runtime(std::move(*base::runtime::Runtime::create())) {}
  // Shuts the runtime down before the unique_ptr member destroys it.
  ~RuntimeApp() override { m_runtime->shutdown(); }

  base::runtime::Runtime& runtime() override { return *m_runtime; }
  // True only on the thread that constructed this object, because m_main is captured at
  // construction.
  bool on_main_thread() const override { return std::this_thread::get_id() == m_main; }
  const std::vector<std::string>& args() const override { return m_args; }

  // Any use of posting, exiting or restarting ends the test process, with the member's name on
  // stderr.
  void post(std::function<void()>) override { unreachable("post"); }
  void post_and_wait(std::function<void()>) override { unreachable("post_and_wait"); }
  void exit(int) override { unreachable("exit"); }
  void restart() override { unreachable("restart"); }
  base::Result<std::filesystem::path> config_dir() const override { return base::fail("no config dir"); }
  base::Result<std::filesystem::path> local_data_dir() const override { return base::fail("no data dir"); }
  base::Result<std::filesystem::path> executable_path() const override { return base::fail("no executable"); }
  base::Result<std::shared_ptr<platform::Window>> create_window(platform::WindowConfig) override {
    return base::fail("no windows");
  }
  std::shared_ptr<platform::Window> window(const std::string&) override { return nullptr; }
  std::vector<std::shared_ptr<platform::Window>> windows() override { return {}; }
  base::Result<std::shared_ptr<platform::Menu>> create_menu(std::vector<platform::MenuItemSpec>) override {
    return base::fail("no menus");
  }
  base::Result<std::shared_ptr<platform::TrayIcon>> create_tray(const std::string&, std::shared_ptr<platform::Menu>,
                                                                std::function<void(const std::string&)>,
                                                                std::function<void()>) override {
    return base::fail("no tray");
  }
  std::shared_ptr<platform::TrayIcon> tray(const std::string&) override { return nullptr; }
  base::Status add_capability(const std::string&, const std::string&, const std::string&,
                              const std::string&) override {
    return base::fail("no capabilities");
  }
  base::Result<std::vector<std::string>> deep_links_at_start() override { return std::vector<std::string>{}; }
  void on_open_urls(std::function<void(const std::vector<std::string>&)>) override {}
  // These return references, which have no empty value to hand back, so they abort instead.
  platform::LoginItem& login_item() override { unreachable("login_item"); }
  platform::UrlOpener& url_opener() override { unreachable("url_opener"); }
  platform::WindowState& window_state() override { unreachable("window_state"); }
  platform::Notifier& notifier() override { unreachable("notifier"); }

 private:
  // [[noreturn]] lets the reference-returning overrides compile without a return statement.
  [[noreturn]] static void unreachable(const char* what) {
    std::fprintf(stderr, "RuntimeApp: %s is not available\n", what);
    std::abort();
  }

  std::thread::id m_main = std::this_thread::get_id();
  std::vector<std::string> m_args{"qelora-desktop"};
  std::unique_ptr<base::runtime::Runtime> m_runtime;
};

}  // namespace shell_test
