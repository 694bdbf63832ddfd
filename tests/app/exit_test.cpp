// The end of the program while the services are busy: a real engine child
// asking for settings, settings changes and update checks; the page asking the
// engine for its identity; the session and manifest watchers on short periods.
// The exit runs as the program's does (exit requested, exit, the main loop
// ends, the services stop, then the App goes), and afterwards every thread
// of the engine host has ended without touching the destroyed App: the
// sanitizer build reports any use after free here.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/services.h"
#include "base/runtime/runtime.h"
#include "engine/commands.h"
#include "engine/engine.h"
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

TEST(Exit, ending_the_program_while_the_engine_host_is_busy_leaves_no_thread_on_the_destroyed_app) {
  shell_test::ScopedEnv web{"QEL_DESKTOP_WEB_URL", "http://127.0.0.1:9"};
  shell_test::ScopedEnv api{"QEL_DESKTOP_API_URL", std::nullopt};
  std::weak_ptr<engine::Host> host;
  fs::path state_dir;
  {
    auto app = std::make_unique<fake::App>();
    fs::path bin = app->root() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(QEL_TEST_NODE, bin / "qel-node");
    app->set_args({(bin / "qelora-desktop").string()});
    state_dir = app->root() / "data" / "engine" / "state";
    engine_test::write_text(state_dir / "request-every-ms", "5");

    app::ServiceOptions options;
    options.engine.delays = engine_test::quick_delays();
    options.engine.delays.session_period = engine::Millis(5);
    options.engine.delays.manifest_period = engine::Millis(50);
    fs::path bundle = fs::path(QEL_TEST_FIXTURES) / "engine.mjs";
    options.engine.choose_bundle = [bundle]() -> base::Result<engine::ChosenBundle> {
      return engine::ChosenBundle{bundle, "qel-desktop-host-0123456789abcdef.mjs"};
    };
    auto services = std::make_unique<app::DesktopServices>(std::move(options));
    ASSERT_TRUE(services->start(*app));
    auto engine_handle = services->engine();
    ASSERT_TRUE(engine_handle);
    host = engine_handle->host();
    keep_asking_for_identity(*app, engine_handle);
    engine_handle.reset();

    // Busy on every path: each kind of engine request has been answered at
    // least once and more are on their way.
    fs::path received = state_dir / "received.log";
    ASSERT_TRUE(eventually([&] { return answered(received, "engine-2") && answered(received, "engine-3"); }))
        << "the engine's requests were not answered";
    ASSERT_TRUE(eventually([&] {
      return engine_test::read_text(received).find("\"host.identity\"") != std::string::npos;
    })) << "the page's identity questions did not reach the engine";

    services->handle_run_event(*app, {platform::RunEventKind::ExitRequested, 0});
    services->handle_run_event(*app, {platform::RunEventKind::Exit, std::nullopt});
    app->end_loop();
    services->shutdown();
    EXPECT_TRUE(host.lock()->app.released());
    services.reset();
    app.reset();
  }
  // Every thread of the host lets go of it once it has ended; none reached
  // the App after it was destroyed (the sanitizers watch that).
  EXPECT_TRUE(eventually([&] { return host.expired(); }, 10'000ms)) << "a thread of the engine host still runs";
}

}  // namespace
