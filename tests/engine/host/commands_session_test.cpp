#include <algorithm>
#include <string>

#include "base/json/write.h"
#include "base/runtime/runtime.h"
#include "engine/commands.h"
#include "engine_locks.h"
#include "host_fixture.h"

namespace {

using namespace engine_test;

class PageCommands : public EngineHost {
 protected:
  engine::PageReply run(asio::awaitable<engine::PageReply> task) {
    auto done = runtime->block_on(std::move(task));
    return done;
  }
  std::string last_power() {
    auto last = host().last_power();
    return last ? *base::json::compact_sorted(*last) : "none";
  }
  std::unique_ptr<base::runtime::Runtime> runtime = std::move(*base::runtime::Runtime::create());
  void TearDown() override {
    EngineHost::TearDown();
    runtime->shutdown();
  }
};

TEST_F(PageCommands, power_reports_are_checked_remembered_and_reach_the_next_engine) {
  make(options());
  auto power = [&](engine::Value v) { return run(engine::desktop_engine_power(*runtime, *engine, std::move(v))); };
  EXPECT_EQ(power({{"source", "AC"}}).error(), "Unknown power source");
  EXPECT_EQ(power("ac").error(), "Unknown power source");
  EXPECT_EQ(last_power(), "none");
  // No engine runs: still null, and remembered.
  EXPECT_EQ(*power({{"source", "battery"}, {"batteryPercent", "80"}}), "null");
  EXPECT_EQ(last_power(), R"({"batteryPercent":null,"source":"battery","type":"power"})");
  EXPECT_EQ(*power({{"source", "ac"}, {"batteryPercent", 120}}), "null");
  EXPECT_EQ(last_power(), R"({"batteryPercent":120.0,"source":"ac","type":"power"})");
  engine->start();
  EXPECT_TRUE(eventually([&] { return received_line(R"({"batteryPercent":120.0,"source":"ac","type":"power"})"); }));
  EXPECT_EQ(*power({{"source", "unknown"}, {"batteryPercent", 12.5}}), "null");
  EXPECT_TRUE(
      eventually([&] { return received_line(R"({"batteryPercent":12.5,"source":"unknown","type":"power"})"); }));
}

TEST_F(PageCommands, wake_sends_its_defaults_and_fails_without_an_engine) {
  make(options());
  auto wake = [&](engine::Value v) { return run(engine::desktop_engine_wake(*runtime, *engine, std::move(v))); };
  EXPECT_EQ(wake(engine::Value::object()).error(), "The desktop engine is not running");
  engine->start();
  ASSERT_TRUE(eventually([&] { return !received().empty(); }));
  EXPECT_EQ(*wake({{"reason", ""}, {"expect_start", "true"}}), "null");
  EXPECT_EQ(*wake({{"reason", "resume"}, {"expect_start", true}}), "null");
  EXPECT_TRUE(eventually([&] {
    return received_line(
        R"({"id":"shell-2","method":"runtime.wake","params":{"expect_start":false,"reason":"page"},"type":"request"})");
  }));
  EXPECT_TRUE(eventually([&] {
    return received_line(
        R"({"id":"shell-3","method":"runtime.wake","params":{"expect_start":true,"reason":"resume"},"type":"request"})");
  }));
}

TEST_F(PageCommands, seed_remembers_sends_and_asks_back_the_identity) {
  make(options());
  auto seed = [&](engine::EngineIdentity id) { return run(engine::desktop_engine_seed(*runtime, *engine, id)); };
  EXPECT_EQ(seed({"   ", "s"}).error(), "The window named no identity.");
  EXPECT_FALSE(host().last_identity());
  EXPECT_EQ(seed({" d ", "s"}).error(), "The desktop engine is not running");
  EXPECT_EQ(host().last_identity(), (engine::EngineIdentity{" d ", "s"}));

  engine->start();
  ASSERT_TRUE(eventually([&] { return received_line(R"({"deviceId":" d ","sessionId":"s","type":"identity"})"); }));
  EXPECT_EQ(*seed({"d2", "s2"}), R"({"deviceId":"device-1","sessionId":"session-1"})");
  auto lines = received();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], R"({"deviceId":"d2","sessionId":"s2","type":"identity"})");
  EXPECT_TRUE(lines.back().find(R"("method":"host.identity")") != std::string::npos) << lines.back();

  steer("identity.json", R"({"ok":true,"result":null})");
  EXPECT_EQ(*run(engine::desktop_engine_identity(*runtime, *engine)), "null");
}

TEST_F(PageCommands, identity_without_an_answer_times_out) {
  steer("identity.json", "silent");
  start(options());
  EXPECT_EQ(run(engine::desktop_engine_identity(*runtime, *engine)).error(), "The desktop engine did not answer.");
}

TEST_F(PageCommands, poisoned_locks_skip_only_what_they_guard) {
  start(options());
  // A poisoned memory of the power report or of the identity only skips
  // remembering: the message is still sent.
  engine::testing::poison(*engine, engine::testing::Lock::Memory);
  EXPECT_EQ(*run(engine::desktop_engine_power(*runtime, *engine, {{"source", "ac"}})), "null");
  EXPECT_TRUE(eventually([&] { return received_line(R"({"batteryPercent":null,"source":"ac","type":"power"})"); }));
  EXPECT_EQ(*run(engine::desktop_engine_seed(*runtime, *engine, {"d", "s"})),
            R"({"deviceId":"device-1","sessionId":"session-1"})");
  EXPECT_TRUE(received_line(R"({"deviceId":"d","sessionId":"s","type":"identity"})"));

  // Replies find no waiter behind a poisoned table: the question times out.
  engine::testing::poison(*engine, engine::testing::Lock::Replies);
  EXPECT_EQ(run(engine::desktop_engine_identity(*runtime, *engine)).error(), "The desktop engine did not answer.");

  // The running engine cannot be reached behind a poisoned lock.
  engine::testing::poison(*engine, engine::testing::Lock::Running);
  EXPECT_EQ(run(engine::desktop_engine_wake(*runtime, *engine, engine::Value::object())).error(),
            "The desktop engine state is unavailable");
  EXPECT_EQ(host().running_file().error(), "The desktop engine state is unavailable");
}

// --- session sync ------------------------------------------------------------

class SessionSync : public EngineHost {
 protected:
  void SetUp() override {
    EngineHost::SetUp();
    window = app.add_window("main");
  }
  void set_cookie(const std::string& name, const std::string& value) {
    window->fake_webview().add_cookie({.name = name, .value = value}, [](auto) {});
  }
  int count(const std::string& line) {
    int n = 0;
    for (const auto& got : received()) n += got == line;
    return n;
  }
  // What the engine has taken once a periodic sync has passed. Each sync
  // begins with a read of the cookie store and the watcher runs one at a time,
  // so a second read from now means the first sync begun after this call has
  // written whatever it sent; a line written after that reaches the engine
  // after it. That line is left out of the answer.
  std::vector<std::string> received_after_a_periodic_sync() {
    auto reads = [&] { return app.recorder().calls_starting_with("webview.main.cookies_for_url").size(); };
    const std::size_t seen = reads();
    EXPECT_TRUE(eventually([&] { return reads() >= seen + 2; })) << "the session watcher stopped reading";
    const std::string marker =
        R"({"batteryPercent":null,"source":"marker-)" + std::to_string(++m_markers) + R"(","type":"power"})";
    EXPECT_TRUE(host().write(std::nullopt, engine::power_message("marker-" + std::to_string(m_markers), {})));
    EXPECT_TRUE(eventually([&] { return received_line(marker); })) << "the engine never took " << marker;
    std::vector<std::string> out;
    for (auto& line : received())
      if (line.find(R"("source":"marker-)") == std::string::npos) out.push_back(std::move(line));
    return out;
  }
  int m_markers = 0;
  std::shared_ptr<fake::Window> window;
};

TEST_F(SessionSync, an_unchanged_cookie_is_sent_once_and_a_signal_sends_a_change_at_once) {
  set_cookie("Session_Token", "wrong-case");
  set_cookie("session_token", "tok-1");
  auto o = options();
  o.delays.session_period = engine::Millis(100);
  start(std::move(o));
  EXPECT_EQ(received_after_a_periodic_sync(), (std::vector<std::string>{R"({"token":"tok-1","type":"session"})"}));

  // The page signs out: the cookie store no longer answers with the cookie.
  app.fail("webview.main.cookies_for_url", "gone");
  ASSERT_TRUE(eventually([&] { return count(R"({"token":null,"type":"session"})") == 1; }));
  const auto after = received_after_a_periodic_sync();
  EXPECT_EQ(std::count(after.begin(), after.end(), R"({"token":null,"type":"session"})"), 1);
}

// A launch tells its engine the session, and so does a periodic check that
// finds an engine not yet told; with a period this short they meet at every
// launch, and still each engine hears the token once.
TEST_F(SessionSync, each_engine_hears_the_session_once_when_the_launch_and_the_period_meet) {
  set_cookie("session_token", "tok-4");
  auto o = options();
  o.delays.session_period = engine::Millis(1);
  start(std::move(o));
  const std::string told = R"({"token":"tok-4","type":"session"})";
  for (std::size_t engines = 1; engines <= 4; ++engines) {
    if (engines > 1) {
      host().reload();
      ASSERT_TRUE(eventually([&] { return launches().size() == engines; }));
    }
    const auto after = received_after_a_periodic_sync();
    EXPECT_EQ(static_cast<std::size_t>(std::count(after.begin(), after.end(), told)), engines);
  }
}

TEST_F(SessionSync, the_page_signal_syncs_without_waiting_for_the_period) {
  start(options());  // the period is a minute here
  ASSERT_EQ(received(), (std::vector<std::string>{R"({"token":null,"type":"session"})"}));
  set_cookie("session_token", "tok-2");
  EXPECT_EQ(*engine::desktop_engine_session_changed(*engine), "null");
  EXPECT_TRUE(eventually([&] { return count(R"({"token":"tok-2","type":"session"})") == 1; }, 10s));
}

// A sign-out leaves the cookie behind with an empty value: that is no session.
TEST_F(SessionSync, an_empty_session_cookie_is_told_as_no_session) {
  set_cookie("session_token", "");
  start(options());
  EXPECT_EQ(received(), (std::vector<std::string>{R"({"token":null,"type":"session"})"}));
}

TEST_F(SessionSync, a_sync_without_an_engine_remembers_nothing_and_a_restart_is_told_again) {
  set_cookie("session_token", "tok-3");
  make(options());
  host().sync_session();
  EXPECT_EQ(host().session_told(), engine::testing::Probe::SessionTold::Nothing);
  engine->start();
  ASSERT_TRUE(eventually([&] { return count(R"({"token":"tok-3","type":"session"})") == 1; }));
  host().reload();
  EXPECT_TRUE(eventually([&] { return count(R"({"token":"tok-3","type":"session"})") == 2; }));
}

}  // namespace
