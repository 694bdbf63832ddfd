// The end of the program while the services are busy: a real engine child
// asking for settings, settings changes and update checks; the page asking the
// engine for its identity; the session and manifest watchers on short periods,
// a session sync asked for by the page; and a job of the blocking pool that
// holds the engine host's handle past the runtime's grace and uses it once the
// App is gone. The exit runs as the program's does (exit requested, exit, the
// main loop ends, the services stop, then the App goes), and afterwards
// everything of the engine host has ended without touching the destroyed App:
// the sanitizer build reports any use after free here.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app/services.h"
#include "base/runtime/runtime.h"
#include "engine/commands.h"
#include "engine/engine.h"
#include "engine_probe.h"
#include "fake_app.h"
#include "helpers.h"
#include "host_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_test::eventually;

bool answered(const fs::path& received_log, const std::string& request_id) {
  for (const auto& line : engine_test::lines_of(engine_test::read_text(received_log)))
    if (line.find("\"id\":\"" + request_id + "\"") != std::string::npos && line.find("\"reply\"") != std::string::npos)
      return true;
  return false;
}

// The page asking the engine who it is, again and again, until the runtime ends.
void keep_asking_for_identity(platform::App& app, std::shared_ptr<engine::Engine> host) {
  base::runtime::Runtime* runtime = &app.runtime();
  runtime->spawn([runtime, host]() -> asio::awaitable<void> {
    for (;;) {
      auto reply = co_await engine::desktop_engine_identity(*runtime, *host);
      (void)reply;  // answered or not, the next question follows
    }
  });
}

// A job of the blocking pool that keeps the engine host's handle until it is
// let go, which the test does only once the App is gone, well past the
// runtime's grace. Then it uses the handle as a late caller would.
void hold_past_the_grace(platform::App& app, std::shared_ptr<engine::Engine> host, std::shared_future<void> let_go,
                         std::shared_ptr<std::promise<void>> done) {
  base::runtime::Runtime* runtime = &app.runtime();
  runtime->spawn([runtime, host, let_go, done]() -> asio::awaitable<void> {
    auto job = [host, let_go, done]() mutable {
      (void)let_go.wait_for(test_timing::scaled(std::chrono::milliseconds(30'000)));
      host->request_manifest_check();
      (void)engine::desktop_engine_session_changed(*host);
      host.reset();
      done->set_value();
    };
    (void)co_await runtime->blocking(std::move(job));
  });
}

TEST(Exit, ending_the_program_while_the_engine_host_is_busy_leaves_no_thread_on_the_destroyed_app) {
  std::weak_ptr<engine::detail::Core> host;
  fs::path state_dir;
  std::promise<void> let_go;
  auto held_done = std::make_shared<std::promise<void>>();
  auto held = held_done->get_future();
  {
    auto app = std::make_unique<fake::App>();
    fs::path bin = app->root() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(QEL_TEST_NODE, bin / "qel-node");
    app->set_args({(bin / "qelora-desktop").string()});
    state_dir = app->root() / "data" / "engine" / "state";
    engine_test::write_text(state_dir / "request-every-ms", "5");

    app::ServiceOptions options;
    options.environment = shell_test::env_of({{"QEL_DESKTOP_WEB_URL", "http://127.0.0.1:9"}});
    options.engine.delays = engine_test::quick_delays();
    options.engine.delays.session_period = engine::Millis(1);
    options.engine.delays.manifest_period = engine::Millis(50);
    fs::path bundle = fs::path(QEL_TEST_FIXTURES) / "engine.mjs";
    options.engine.choose_bundle = [bundle]() -> base::Result<engine::ChosenBundle> {
      return engine::ChosenBundle{bundle, "qel-desktop-host-0123456789abcdef.mjs"};
    };
    auto services = std::make_unique<app::DesktopServices>(std::move(options));
    ASSERT_TRUE(services->start(*app));
    auto engine_handle = services->engine();
    ASSERT_TRUE(engine_handle);
    host = engine::testing::Probe(*engine_handle).lifetime();
    keep_asking_for_identity(*app, engine_handle);
    hold_past_the_grace(*app, engine_handle, let_go.get_future().share(), held_done);
    // The session syncs read the main window's cookies.
    if (!app->window("main")) app->add_window("main");
    auto cookie_reads = [&] { return app->recorder().calls_starting_with("webview.main.cookies_for_url").size(); };

    // Busy on every path: each kind of engine request has been answered at
    // least once and more are on their way.
    fs::path received = state_dir / "received.log";
    ASSERT_TRUE(eventually([&] { return answered(received, "engine-2") && answered(received, "engine-3"); }))
        << "the engine's requests were not answered";
    ASSERT_TRUE(eventually([&] {
      return engine_test::read_text(received).find("\"host.identity\"") != std::string::npos;
    })) << "the page's identity questions did not reach the engine";

    // The session watcher syncs on and on, the page asks for one more sync
    // and for a manifest check.
    const std::size_t reads = cookie_reads();
    ASSERT_TRUE(eventually([&] { return cookie_reads() >= reads + 3; })) << "the session watcher does not sync";
    EXPECT_EQ(*engine::desktop_engine_session_changed(*engine_handle), "null");
    engine_handle->request_manifest_check();
    engine_handle.reset();

    services->handle_run_event(*app, {platform::RunEventKind::ExitRequested, 0});
    services->handle_run_event(*app, {platform::RunEventKind::Exit, std::nullopt});
    app->end_loop();
    services->shutdown();
    EXPECT_TRUE(engine::testing::Probe(host.lock()).app_released());
    services.reset();
    app.reset();
  }
  // The held job still has the host; let go, it uses the handle and drops it.
  EXPECT_FALSE(host.expired()) << "the held job did not keep the engine host";
  let_go.set_value();
  EXPECT_EQ(held.wait_for(test_timing::scaled(std::chrono::milliseconds(10'000))), std::future_status::ready);
  // Every task and job of the host lets go of it once it has ended; none
  // reached the App after it was destroyed (the sanitizers watch that).
  EXPECT_TRUE(eventually([&] { return host.expired(); }, 10'000ms)) << "a job of the engine host still runs";
}

}  // namespace
