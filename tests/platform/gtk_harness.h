#pragma once
// Test support for the GTK backend: a real application with test hooks, and
// the fixture HTTP server (two loopback origins).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/gtk/gtk_app.h"

namespace qel_test {

// Started once per test process; ends when the process does.
class FixtureServer {
 public:
  static FixtureServer& get();
  std::string origin_a() const { return "http://127.0.0.1:" + std::to_string(m_port_a); }
  std::string origin_b() const { return "http://127.0.0.1:" + std::to_string(m_port_b); }

 private:
  FixtureServer();
  int m_port_a = 0;
  int m_port_b = 0;
};

// A loopback port of the test's own, for web servers that are not there yet
// or do not answer. Bound but not listening, it refuses connections. Once
// listening it either leaves every connection unanswered (the system accepts
// them, nobody reads) or answers every request with one page.
class LocalPort {
 public:
  LocalPort();
  ~LocalPort();
  LocalPort(const LocalPort&) = delete;
  LocalPort& operator=(const LocalPort&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // Connections are accepted and never answered.
  void listen_silently();
  // Every request from now on gets `html` (text/html, 200), also those
  // already waiting unanswered. Any thread.
  void serve(std::string html);
  // Requests answered so far.
  int served() const { return m_served; }

 private:
  void answer_all();

  int m_fd = -1;
  int m_port = 0;
  bool m_listening = false;
  std::string m_body;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_served{0};
  std::thread m_thread;
};

struct ProcessResult {
  bool exited = false;  // false: still running at the deadline (it was killed)
  int status = -1;
  std::string output;   // what it wrote to standard output
};

// Starts `program` with exactly `args` (argv[0] included) in `cwd` and waits
// for it, at most `timeout`.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, const std::vector<std::string>& extra_env,
                          std::chrono::seconds timeout);

// An application built with test hooks:
//  - admits every command on the origins in `admitted`, for window "main";
//  - the dispatcher takes "echo" (resolves with the args), "fail" (rejects
//    with "it failed: <why>"), "later" (resolves with "late" from a runtime
//    thread) and "drop" (drops the responder); every other name is left
//    untaken;
//  - records run events and every command the dispatcher saw.
class TestApp {
 public:
  explicit TestApp(const std::string& name);
  ~TestApp();

  platform::gtk::GtkAppConfig config;
  std::set<std::string> admitted;  // origins, e.g. "http://127.0.0.1:1234"
  std::vector<std::string> args{"platform_gtk_tests"};

  // What the hooks saw (main thread).
  std::vector<platform::RunEvent> events;
  std::vector<std::pair<std::string, nlohmann::json>> dispatched;  // command, args
  std::optional<std::string> done_title;                           // the JSON after "done:"
  // Called for each run event after it was recorded (main thread).
  std::function<void(platform::App&, const platform::RunEvent&)> on_event;

  std::unique_ptr<platform::App> app;

  // build_app with `config` and `args`. Fails the test on error.
  void build();
  // Runs the loop with `setup` as the setup step; a watchdog ends the
  // application with status 124 after `timeout`.
  int run(std::function<base::Status(platform::App&)> setup, std::chrono::seconds timeout = std::chrono::seconds(30));

  // A window on `url` whose page reports through its title: "done:<json>"
  // stores the JSON in done_title and exits with status 0.
  platform::WindowConfig reporting_window(const std::string& url);

  std::filesystem::path config_dir() const;

 private:
  std::function<base::Status(platform::App&)> m_setup;
};

}  // namespace qel_test
