// The five engine commands through the shell's dispatcher: the engine host
// from the services, the named arguments, and the async ones on the runtime.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "engine/engine.h"
#include "fake_app.h"
#include "files.h"
#include "helpers.h"
#include "shell/commands.h"

namespace {

using shell_test::RecordingResponder;
using namespace std::chrono_literals;

std::shared_ptr<RecordingResponder> invoke(const shell::CommandServices& services, platform::App& app,
                                           std::string command, nlohmann::json args) {
  auto responder = std::make_shared<RecordingResponder>();
  platform::CommandCall call{std::move(command), "main", std::move(args), responder};
  EXPECT_TRUE(shell::invoke_desktop_command(services, app, call));
  for (int i = 0; i < 500 && responder->settled() == 0; ++i) std::this_thread::sleep_for(10ms);
  return responder;
}

TEST(EngineCommandDispatch, each_command_finds_the_engine_host_and_reads_its_arguments) {
  fake::App app;
  shell::CommandServices services{.run = context::built_in_run_config()};
  app.fail("executable_path", "no executable");  // so no engine ever runs
  auto missing = invoke(services, app, "desktop_engine_power", {{"power", {{"source", "ac"}}}});
  EXPECT_EQ(missing->rejected(), "invalid args `engine` for command `desktop_engine_power`: state not managed");

  const test_support::TempDir dir;
  engine::Options options;
  options.dir = dir / "engine";
  auto host = engine::Engine::create(app, "http://127.0.0.1:9", "http://127.0.0.1:9", std::move(options));
  ASSERT_TRUE(host);
  services.engine = std::make_shared<engine::Engine>(std::move(*host));

  EXPECT_EQ(invoke(services, app, "desktop_engine_power", {{"power", {{"source", "ac"}}}})->resolved(), "null");
  EXPECT_EQ(invoke(services, app, "desktop_engine_power", {{"power", {{"source", "mains"}}}})->rejected(),
            "Unknown power source");
  EXPECT_EQ(invoke(services, app, "desktop_engine_wake", {{"wake", nlohmann::json::object()}})->rejected(),
            "The desktop engine is not running");
  EXPECT_EQ(invoke(services, app, "desktop_engine_identity", nlohmann::json::object())->rejected(),
            "The desktop engine is not running");
  EXPECT_EQ(
      invoke(services, app, "desktop_engine_seed", {{"identity", {{"deviceId", "d"}, {"sessionId", "s"}}}})->rejected(),
      "The desktop engine is not running");
  auto bad_seed = invoke(services, app, "desktop_engine_seed", {{"identity", {{"deviceId", "d"}}}});
  ASSERT_TRUE(bad_seed->rejected());
  EXPECT_TRUE(bad_seed->rejected()->starts_with("invalid args `identity` for command `desktop_engine_seed`: "))
      << *bad_seed->rejected();
  EXPECT_EQ(invoke(services, app, "desktop_engine_session_changed", nlohmann::json::object())->resolved(), "null");
}

}  // namespace
