// The application's life: run events and exit status, windows closing, the
// single instance, window state, threads.
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/runtime/runtime.h"
#include "gtk_harness.h"
#include "timing.h"

using nlohmann::json;
using platform::RunEventKind;
using qel_test::FixtureServer;
using qel_test::TestApp;

namespace {

// Reduces each recorded run event to its kind and exit code so a whole sequence can be compared in
// one expectation.
std::vector<std::pair<RunEventKind, std::optional<int>>> kinds(const TestApp& t) {
  std::vector<std::pair<RunEventKind, std::optional<int>>> out;
  for (const auto& e : t.events) out.emplace_back(e.kind, e.exit_code);
  return out;
}

// Reads and parses a JSON file. A missing file yields a null json, and text that does not parse
// yields the discarded value because exceptions are off, so a later contains check fails instead
// of throwing.
json read_json(const std::filesystem::path& path) {
  auto text = base::fs::read_file(path);
  if (!text) return json();
  return json::parse(*text, nullptr, false);
}

// Waits until the thread `tid` of this process is asleep in the kernel (state
// S in its stat line), or the deadline passes; returns whether it was.
bool wait_until_asleep(pid_t tid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Linux lists each thread of this process under /proc/self/task by its kernel thread id.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    if (auto stat = base::fs::read_file(path)) {
      // pid (comm) state ...: the name may hold spaces and parentheses.
      const auto end = stat->rfind(')');
      // The state letter sits two characters after the last closing parenthesis, past one space:
      // in "12 (a) b) S 1" rfind finds the ')' before " S", so end + 2 is the S. The size check
      // keeps a short line from being read past its end.
      if (end != std::string::npos && end + 2 < stat->size() && (*stat)[end + 2] == 'S') return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Polls every millisecond; the deadline is checked only after a read, so at least one read
    // happens even with a zero limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

TEST(RunEvents, exit_sends_exit_requested_with_the_code_then_exit_and_run_returns_the_code) {
  TestApp t("exit-code");
  t.build();
  const int status = t.run([](platform::App& app) {
    app.exit(7);
    app.exit(9);  // the first request decides
    return base::ok();
  });
  EXPECT_EQ(status, 7);
  // Exactly one ExitRequested is expected, so the later exit(9) must not produce a second event.
  EXPECT_EQ(kinds(t), (std::vector<std::pair<RunEventKind, std::optional<int>>>{
                          {RunEventKind::Ready, std::nullopt},
                          {RunEventKind::ExitRequested, 7},
                          {RunEventKind::Exit, std::nullopt}}));
}

TEST(RunEvents, closing_the_last_window_exits_without_a_code_once_the_close_handler_lets_it) {
  auto& server = FixtureServer::get();
  TestApp t("last-window");
  t.build();
  int asked = 0;
  const int status = t.run([&](platform::App& app) {
    platform::WindowConfig config;
    config.label = "main";
    config.url = server.origin_a() + "/plain.html";
    config.width = 640;
    config.height = 480;
    config.handlers.on_page_load = [&](platform::Webview&, const base::url::Url&, platform::PageLoadEvent event) {
      // Asks for a close only once the page has loaded and before any close handler ran, so a
      // later load event does not start the sequence again.
      if (event == platform::PageLoadEvent::Finished && asked == 0) (void)platform::gtk::request_close(*app.window("main"));
    };
    config.handlers.on_close_requested = [&](platform::Window& window) {
      // The first request is kept open, the second one closes.
      if (++asked == 1) {
        (void)platform::gtk::request_close(window);
        return platform::CloseDecision::Prevent;
      }
      return platform::CloseDecision::Close;
    };
    auto window = app.create_window(config);
    return window ? base::ok() : base::fail(window.error());
  });
  // Closing the last window gives status 0 and an ExitRequested with no code, unlike app.exit.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(kinds(t), (std::vector<std::pair<RunEventKind, std::optional<int>>>{
                          {RunEventKind::Ready, std::nullopt},
                          {RunEventKind::ExitRequested, std::nullopt},
                          {RunEventKind::Exit, std::nullopt}}));
  // The window had gone before the exit event; its state was kept as it closed.
  const auto saved = read_json(t.config_dir() / ".window-state.json");
  ASSERT_TRUE(saved.contains("main")) << saved.dump();
  EXPECT_EQ(saved["main"]["width"], 640);
  EXPECT_EQ(saved["main"]["height"], 480);
  EXPECT_EQ(saved["main"]["visible"], true);
}

TEST(RunEvents, a_failing_setup_step_is_reported_and_ends_with_status_101) {
  TestApp t("setup-fails");
  t.build();
  // stderr is captured around run so the setup failure message can be checked.
  testing::internal::CaptureStderr();
  const int status = t.run([](platform::App&) { return base::fail("no web address"); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_THAT(err, testing::HasSubstr("Qelora Test setup failed: no web address\n"));
  // No events at all: a failing setup ends the run before Ready is sent.
  EXPECT_TRUE(t.events.empty());
}

TEST(Threads, other_threads_reach_the_main_thread_and_its_windows_through_post) {
  auto& server = FixtureServer::get();
  TestApp t("threads");
  t.build();
  bool inline_ran = false, posted_on_main = false, waited_on_main = false;
  base::Status titled = base::fail("not called");
  std::optional<std::string> url_from_worker;
  bool visible_from_worker = false;
  const int status = t.run([&](platform::App& app) -> base::Status {
    app.post_and_wait([&] { inline_ran = true; });  // must not wait for itself
    platform::WindowConfig config;
    config.label = "main";
    config.url = server.origin_a() + "/plain.html";
    config.handlers.on_page_load = [&](platform::Webview&, const base::url::Url&, platform::PageLoadEvent event) {
      if (event != platform::PageLoadEvent::Finished) return;
      // The coroutine runs on the runtime's threads, so the window calls below go back to the main
      // thread through post_and_wait.
      app.runtime().spawn([&]() -> asio::awaitable<void> {
        // Window operations are the main thread's: a worker waits for it.
        app.post_and_wait([&] {
          waited_on_main = app.on_main_thread();
          auto window = app.window("main");
          titled = window ? window->set_title("from a worker") : base::fail("no window");
          visible_from_worker = window && window->is_visible();
          url_from_worker = window ? window->webview().url() : std::nullopt;
        });
        // post does not wait, but it is queued after post_and_wait returned, so every value above
        // is set before the exit ends the run.
        app.post([&] {
          posted_on_main = app.on_main_thread();
          app.exit(0);
        });
        co_return;
      });
    };
    auto window = app.create_window(config);
    return window ? base::ok() : base::fail(window.error());
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(inline_ran);
  EXPECT_TRUE(waited_on_main);
  EXPECT_TRUE(posted_on_main);
  EXPECT_TRUE(titled.has_value()) << titled.error();
  EXPECT_TRUE(visible_from_worker);
  EXPECT_EQ(url_from_worker, server.origin_a() + "/plain.html");
}

#if defined(QEL_THREAD_CHECKS) && QEL_THREAD_CHECKS
// One rule for windows and web views, as for the fake: a call from another
// thread stops the program where it was made, instead of being carried over.
TEST(Threads, a_window_or_webview_operation_from_another_thread_aborts) {
  // The threadsafe style runs each death test in a freshly started child process, which matters
  // here because this process already runs GTK and other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each entry names one window or web view operation that the detached thread below makes off the
  // main thread.
  const std::vector<std::pair<std::string, std::function<void(platform::Window&)>>> calls = {
      {"set_title", [](platform::Window& w) { (void)w.set_title("from a worker"); }},
      {"is_visible", [](platform::Window& w) { (void)w.is_visible(); }},
      {"url", [](platform::Window& w) { (void)w.webview().url(); }},
      {"eval", [](platform::Window& w) { (void)w.webview().eval("1"); }},
      {"add_cookie", [](platform::Window& w) { w.webview().add_cookie({.name = "a", .domain = "x"}, nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    // Every operation must end the child with the thread-check message; the name is streamed so a
    // failing entry can be identified.
    EXPECT_DEATH(
        {
          TestApp t("off-main-" + name);
          t.build();
          (void)t.run([&](platform::App& app) -> base::Status {
            platform::WindowConfig config;
            config.label = "main";
            config.url = "about:blank";
            auto window = app.create_window(config);
            if (!window) return base::fail(window.error());
            // Not joined: a call carried over to the main thread would wait for it.
            std::thread([&app, &call, window = *window] {
              call(*window);
              // Reached only if the call did not abort; the posted exit then ends the run without
              // the expected message, and the death expectation fails.
              app.post([&app] { app.exit(0); });
            }).detach();
            return base::ok();
          });
        },
        "must run on the main thread")
        << name;
  }
}
#endif

TEST(SingleInstance, a_second_launch_hands_over_its_arguments_and_working_directory_and_exits_zero) {
  TestApp t("single");
  // A socket file left by a crashed instance: the lock says it is stale.
  const std::filesystem::path runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // The stale socket sits at the identifier's path in XDG_RUNTIME_DIR, and this instance must
  // still start as the first one.
  ASSERT_TRUE(base::fs::write_file_atomic(runtime_dir / (t.config.identifier + ".sock"), "stale"));
  std::mutex mutex;
  std::vector<std::string> handed_args;
  std::string handed_cwd;
  bool on_worker = false;
  // Runs on a runtime worker thread, not the main thread, hence the mutex around the handed values
  // and the exit posted to the main thread.
  t.config.on_second_instance = [&](platform::App& app, const std::vector<std::string>& args, const std::string& cwd) {
    std::lock_guard lock(mutex);
    handed_args = args;
    handed_cwd = cwd;
    on_worker = app.runtime().on_worker_thread() && !app.on_main_thread();
    app.post([&app] { app.exit(0); });
  };
  t.build();
  const auto launch_dir = runtime_dir / "launch-cwd";
  std::filesystem::create_directories(launch_dir);
  const std::vector<std::string> second_args{"qelora-desktop", "--autostart", "qelora://desktop-login?code=abc"};
  qel_test::ProcessResult second;
  std::thread launcher;
  const int status = t.run([&](platform::App& /*app*/) {
    // The second launch runs on its own thread because run blocks this one until exit; the helper
    // process finds this instance through the identifier in its environment.
    launcher = std::thread([&] {
      second = qel_test::run_process(QEL_LAUNCH_HELPER, second_args, launch_dir,
                                     {"QEL_TEST_IDENTIFIER=" + t.config.identifier}, std::chrono::seconds(20));
    });
    return base::ok();
  });
  // Joined only after run returns, since the callback's posted exit is what ends run.
  launcher.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.status, 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(handed_args, second_args);
  // The working directory handed over is the helper's launch directory, not this process's.
  EXPECT_EQ(handed_cwd, launch_dir.string());
  EXPECT_TRUE(on_worker);
}

TEST(SingleInstance, without_a_second_instance_callback_the_links_of_a_later_launch_reach_the_open_url_listener) {
  TestApp t("single-links");
  t.build();
  // The link comes before the flag here, and only the link may reach the listener.
  const std::vector<std::string> second_args{"qelora-desktop", "qelora://desktop-login?code=abc", "--autostart"};
  std::vector<std::string> links;
  std::thread launcher;
  const int status = t.run([&](platform::App& app) {
    // With no second-instance callback set, the later launch's deep links are delivered to this
    // listener.
    app.on_open_urls([&](const std::vector<std::string>& urls) {
      links = urls;
      app.exit(0);
    });
    launcher = std::thread([&] {
      (void)qel_test::run_process(QEL_LAUNCH_HELPER, second_args, std::filesystem::temp_directory_path(),
                                  {"QEL_TEST_IDENTIFIER=" + t.config.identifier}, std::chrono::seconds(20));
    });
    return base::ok();
  });
  launcher.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(links, (std::vector<std::string>{"qelora://desktop-login?code=abc"}));
}

TEST(DeepLinks, the_links_at_start_are_the_arguments_of_the_deep_link_scheme) {
  TestApp t("deep-links");
  // Mixes a padded link, a flag, a scheme that only begins like the deep-link one, an https
  // address and a single-slash link; only the two with the exact scheme are kept, the padded one
  // trimmed.
  t.args = {"qelora-desktop", " qelora://desktop-login?code=1 ", "--autostart", "qeloraX://other", "https://qelora.trade/",
            "qelora:/desktop-login/CODE"};
  t.build();
  auto links = t.app->deep_links_at_start();
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(*links, (std::vector<std::string>{"qelora://desktop-login?code=1", "qelora:/desktop-login/CODE"}));
}

TEST(WindowState, restore_applies_the_saved_records_and_the_exit_saves_them_back) {
  auto& server = FixtureServer::get();
  TestApp t("window-state");
  const json main_record = {{"width", 700},       {"height", 500},    {"x", 40},           {"y", 30},
                            {"prev_x", 40},       {"prev_y", 30},     {"maximized", false}, {"visible", true},
                            {"decorated", false}, {"fullscreen", false}};
  // Same as main but hidden, so restoring it must leave the tool window invisible.
  json tool_record = main_record;
  tool_record["visible"] = false;
  // Kept as stored, negative x included, because no window labelled away is opened during the run.
  const json away_record = {{"width", 300},      {"height", 200},   {"x", -5},           {"y", 7},
                            {"prev_x", -5},      {"prev_y", 7},     {"maximized", true}, {"visible", true},
                            {"decorated", true}, {"fullscreen", false}};
  const json file = {{"main", main_record},
                     {"tool", tool_record},
                     {"away", away_record},               // a window not open this time: kept as it is
                     {"broken", {{"width", "wide"}}}};  // not a record: dropped
  std::filesystem::create_directories(t.config_dir());
  ASSERT_TRUE(base::fs::write_file_atomic(t.config_dir() / ".window-state.json", file.dump()));
  t.build();
  bool tool_hidden = false;
  const int status = t.run([&](platform::App& app) -> base::Status {
    platform::WindowConfig tool;
    tool.label = "tool";
    tool.url = server.origin_a() + "/plain.html";
    auto tool_window = app.create_window(tool);
    if (!tool_window) return base::fail(tool_window.error());
    // Restores with the visible flag alone, so the stored hidden state makes the tool window
    // invisible.
    if (auto s = app.window_state().restore(**tool_window, platform::kStateVisible); !s) return s;
    tool_hidden = !(*tool_window)->is_visible();

    platform::WindowConfig main;
    main.label = "main";
    // The handler exits only on the title "size:700x500", so the run ends only once the page
    // reports the restored size instead of the configured 800x600.
    main.url = server.origin_a() + "/size.html";
    main.width = 800;
    main.height = 600;
    main.handlers.on_title_changed = [&](platform::Webview&, const std::string& title) {
      if (title == "size:700x500") app.exit(0);
    };
    auto main_window = app.create_window(main);
    if (!main_window) return base::fail(main_window.error());
    return app.window_state().restore(**main_window, platform::kStateAll);
  });
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(tool_hidden);
  const auto text = base::fs::read_file(t.config_dir() / ".window-state.json");
  ASSERT_TRUE(text.has_value());
  // A compact dump would begin with {" directly, so this tells a pretty-printed file apart.
  EXPECT_EQ(text->find("{\n  \""), 0u) << "pretty-printed";
  const auto saved = json::parse(*text);
  // main is saved back exactly as restored, tool stays hidden, and the broken entry is not written
  // back.
  EXPECT_EQ(saved["main"], main_record);
  EXPECT_EQ(saved["tool"]["visible"], false);
  EXPECT_EQ(saved["away"], away_record);
  EXPECT_FALSE(saved.contains("broken"));
}

TEST(RunEvents, restart_ends_with_the_exit_sequence_and_starts_the_executable_again_with_the_same_arguments) {
  const std::filesystem::path cwd = std::getenv("XDG_RUNTIME_DIR");
  // The helper is also argv[0], and the two-word argument checks that each argument passes through
  // the restart as one.
  const std::vector<std::string> args{QEL_LAUNCH_HELPER, "--start-minimized", "two words"};
  const auto result = qel_test::run_process(
      QEL_LAUNCH_HELPER, args, cwd, {"QEL_TEST_IDENTIFIER=trade.qelora.test.restart", "QEL_TEST_MODE=restart"},
      std::chrono::seconds(30));
  // The expected output shows both runs' full event sequences, with the restarted process's exit
  // code 42 becoming the final status.
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 42);
  EXPECT_EQ(result.output, "event ready\n"
                           "event exit-requested 2147483647\n"
                           "event exit\n"
                           "restarted: " QEL_LAUNCH_HELPER " --start-minimized two words\n"
                           "event ready\n"
                           "event exit-requested 42\n"
                           "event exit\n");
}

TEST(Threads, a_thread_waiting_for_the_main_thread_is_released_when_the_application_ends) {
  TestApp t("release");
  t.build();
  std::atomic<bool> returned{false};
  std::atomic<pid_t> worker_tid{0};
  std::thread worker;
  t.on_event = [&](platform::App& app, const platform::RunEvent& event) {
    if (event.kind != RunEventKind::Exit) return;
    // The main thread stays busy here while the worker asks it for something,
    // until the worker sleeps: nothing else on its way blocks, so it is then
    // waiting for its queued function.
    worker = std::thread([&] {
      // The kernel thread id is needed to find the thread's /proc stat file; a std::thread id does
      // not give it.
      worker_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      app.post_and_wait([] {});
      returned = true;
    });
    while (worker_tid == 0) std::this_thread::yield();
    EXPECT_TRUE(wait_until_asleep(worker_tid, test_timing::scaled(std::chrono::milliseconds(5000))));
  };
  const int status = t.run([](platform::App& app) {
    app.exit(0);
    return base::ok();
  });
  EXPECT_EQ(status, 0);
  // Gives the worker up to about five seconds, 500 polls of 10 ms, to return after run has ended.
  for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(returned);
  // A worker still blocked is detached instead of joined, so a failing check does not hang the
  // test binary.
  if (returned) worker.join();
  else worker.detach();
}
