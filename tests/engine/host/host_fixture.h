#pragma once
// A real engine for the host's tests: the fixture module run by the real
// Node.js through a `qel-node` link beside a fake executable, with every
// delay shortened. The module is steered by files in the state directory
// (see tests/fixtures/engine/engine.mjs).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine_probe.h"
#include "fake_app.h"
#include "files.h"
#include "timing.h"

namespace engine_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program ignores broken pipes for its whole life (main.cpp), and so do
// these tests, whose engines may close their input at any moment.
inline const bool kBrokenPipesIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

inline engine::Delays quick_delays() {
  engine::Delays d;
  d.restart = {engine::Millis(100), engine::Millis(100), engine::Millis(100), engine::Millis(100), engine::Millis(100)};
  d.reset_after = engine::Millis(60'000);
  d.shutdown_wait = test_timing::scaled(engine::Millis(2'000));
  d.stop_wait = test_timing::scaled(engine::Millis(8'000));
  d.manifest_period = engine::Millis(60'000);
  d.session_period = engine::Millis(60'000);
  d.identity_wait = test_timing::scaled(engine::Millis(1'500));
  return d;
}

using test_support::read_text;
using test_support::write_text;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Polls until the condition holds or the time is up; returns the condition.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 8000ms) {
  auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class EngineHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_dir());
    fs::create_symlink(QEL_TEST_NODE, bin_dir() / "qel-node");
    app.set_args({(bin_dir() / "qelora-desktop").string()});
  }

  void TearDown() override {
    if (engine) engine->stop();
  }

  fs::path bin_dir() const { return app.root() / "bin"; }
  fs::path engine_dir() const { return app.root() / "data" / "engine"; }
  fs::path state_dir() const { return engine_dir() / "state"; }
  // A file that steers the fixture module; written before the launch that reads it.
  void steer(const std::string& name, const std::string& content) { write_text(state_dir() / name, content); }

  std::vector<std::string> received() const { return lines_of(read_text(state_dir() / "received.log")); }
  std::vector<std::string> launches() const { return lines_of(read_text(state_dir() / "launches.log")); }
  // Milliseconds since the epoch of each launch, in order.
  std::vector<long long> launch_times() const {
    std::vector<long long> out;
    for (const auto& line : launches()) out.push_back(std::stoll(line.substr(line.find(' ') + 1)));
    return out;
  }
  pid_t last_pid() const { return static_cast<pid_t>(std::stol(launches().back())); }
  bool received_line(const std::string& line) const {
    for (const auto& got : received())
      if (got == line) return true;
    return false;
  }

  engine::Options options(engine::Delays delays = quick_delays()) {
    engine::Options o;
    o.delays = delays;
    fs::path bundle = fs::path(QEL_TEST_FIXTURES) / "engine.mjs";
    o.choose_bundle = [bundle]() -> base::Result<engine::ChosenBundle> {
      return engine::ChosenBundle{bundle, "qel-desktop-host-0123456789abcdef.mjs"};
    };
    return o;
  }

  engine::Engine& make(engine::Options o) {
    auto made = engine::Engine::create(app, "http://127.0.0.1:9", "http://127.0.0.1:9/api", std::move(o));
    EXPECT_TRUE(made) << made.error();
    engine = std::make_unique<engine::Engine>(std::move(*made));
    return *engine;
  }
  engine::Engine& start(engine::Options o) {
    make(std::move(o)).start();
    EXPECT_TRUE(eventually([&] { return !received().empty(); })) << "the engine never took its session message";
    return *engine;
  }
  // The running host as the tests see into it.
  engine::testing::Probe host() const { return engine::testing::Probe(*engine); }

  fake::App app;
  std::unique_ptr<engine::Engine> engine;
};

}  // namespace engine_test
