/*
 * Tests the supervisor that launches the engine through the fixture module: the messages each
 * launch sends and their order, the growing restart delays and when their count resets, how launch
 * failures are reported on standard error, and how stop and reload cut a wait short. The fixture
 * writes `launches.log` and `received.log` into the state directory, and the tests poll those
 * files to see what the host did. The last group drives `copy_log` directly through a pipe to
 * check how `engine.log` is appended to and rotated.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

using namespace engine_test;

TEST_F(EngineHost, a_launch_sends_the_session_then_the_identity_then_the_power_report) {
  // The `session_token` cookie in the main webview supplies the token for the session message.
  app.add_window("main")->fake_webview().add_cookie({.name = "session_token", .value = "tok-1"}, [](auto) {});
  make(options());
  host().remember_identity({"device-a", "session-a"});
  host().remember_power(engine::power_message("ac", 80.0));
  engine->start();

  ASSERT_TRUE(eventually([&] { return received().size() >= 3; }));
  // The session goes first, then the remembered identity, then the remembered power report.
  EXPECT_EQ(received(), (std::vector<std::string>{
                            R"({"token":"tok-1","type":"session"})",
                            R"({"deviceId":"device-a","sessionId":"session-a","type":"identity"})",
                            R"({"batteryPercent":80.0,"source":"ac","type":"power"})",
                        }));
  // One argument, the bundle; the API address in the environment.
  std::string env = read_text(state_dir() / "env.json");
  // `env.json` is written by the fixture and records the environment and arguments it was started
  // with.
  EXPECT_NE(env.find(R"("api":"http://127.0.0.1:9/api")"), std::string::npos) << env;
  EXPECT_NE(env.find(R"("argv":[")" + (fs::path(QEL_TEST_FIXTURES) / "engine.mjs").string() + R"("])"),
            std::string::npos)
      << env;
}

TEST_F(EngineHost, a_host_with_nothing_remembered_and_no_window_sends_only_a_null_session) {
  start(options());
  // The supervisor writes the shutdown after everything the launch sends, and
  // stop() returns once the engine has taken it and ended.
  engine->stop();
  // With no window the token is null, and with nothing remembered no identity or power message is
  // sent.
  EXPECT_EQ(received(), (std::vector<std::string>{R"({"token":null,"type":"session"})", R"({"type":"shutdown"})"}));
}

TEST_F(EngineHost, consecutive_failed_attempts_wait_longer_each_time) {
  auto o = options();
  // Steps far enough apart that a machine under load, which may wake a timer
  // late but never early, does not make one delay look like the next.
  o.delays.restart = {engine::Millis(100), engine::Millis(400), engine::Millis(700), engine::Millis(1000),
                      engine::Millis(1300)};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  o.choose_bundle = [&]() -> base::Result<engine::ChosenBundle> {
    std::lock_guard lock(mutex);
    attempts.push_back(std::chrono::steady_clock::now());
    return base::fail("offline");
  };
  testing::internal::CaptureStderr();
  make(std::move(o)).start();
  // Seven attempts give six gaps: the five delays, then the last delay once more.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return attempts.size() >= 7;
      },
      20s));
  engine->stop();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Qelora desktop engine did not start: offline\n"), std::string::npos) << err;
  std::lock_guard lock(mutex);
  // Each wait is its own delay, not the next one; from the fifth on, the longest.
  const int delays[] = {100, 400, 700, 1000, 1300, 1300};
  // Each gap must reach its own delay and stay under that delay plus a scaled 300 ms, so a gap
  // matching the next step fails.
  for (int i = 0; i < 6; ++i) {
    auto gap = attempts[i + 1] - attempts[i];
    EXPECT_GE(gap, std::chrono::milliseconds(delays[i])) << "gap " << i;
    EXPECT_LT(gap, std::chrono::milliseconds(delays[i]) + test_timing::scaled(std::chrono::milliseconds(300)))
        << "gap " << i;
  }
}

// The same reason at every attempt is one condition, told once; another
// reason is news, and so is the first failure after an engine ran.
TEST_F(EngineHost, a_launch_failure_is_reported_once_until_its_reason_changes_or_an_engine_runs) {
  auto o = options();
  o.delays.restart = {engine::Millis(10), engine::Millis(10), engine::Millis(10), engine::Millis(10),
                      engine::Millis(10)};
  auto chosen = o.choose_bundle;
  std::atomic<int> attempts{0};
  std::atomic<bool> fail_again{false};
  // Attempts 0 to 2 fail "offline" (told once), 3 and 4 "gone" (told), and 5 "offline" (told again
  // because the reason changed); attempt 6 launches.
  o.choose_bundle = [&, chosen]() -> base::Result<engine::ChosenBundle> {
    if (fail_again.load()) {
      attempts.fetch_add(1);
      return base::fail("offline");
    }
    switch (attempts.fetch_add(1)) {
      case 0:
      case 1:
      case 2:
        return base::fail("offline");
      case 3:
      case 4:
        return base::fail("gone");
      case 5:
        return base::fail("offline");
      default:
        return chosen();
    }
  };
  testing::internal::CaptureStderr();
  make(std::move(o)).start();
  const bool launched = eventually([&] { return !received().empty(); });
  engine->stop();
  // A new start whose launches fail for the reason told before the engine ran.
  fail_again.store(true);
  const int before = attempts.load();
  engine->start();
  // At least three more failures after the restart; the first "offline" is told again because an
  // engine ran in between.
  const bool retried = eventually([&] { return attempts.load() >= before + 3; });
  engine->stop();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(launched) << err;
  ASSERT_TRUE(retried) << err;
  std::vector<std::string> told;
  // Collects each report line by walking from each match to its line feed.
  for (std::size_t at = 0; (at = err.find("Qelora desktop engine did not start: ", at)) != std::string::npos;) {
    const std::size_t end = err.find('\n', at);
    told.push_back(err.substr(at, end - at));
    at = end;
  }
  EXPECT_EQ(told, (std::vector<std::string>{
                      "Qelora desktop engine did not start: offline", "Qelora desktop engine did not start: gone",
                      "Qelora desktop engine did not start: offline", "Qelora desktop engine did not start: offline"}))
      << err;
}

TEST_F(EngineHost, an_attempt_that_throws_is_a_failed_attempt_and_the_host_tries_again) {
  auto o = options();
  auto chosen = o.choose_bundle;
  std::atomic<int> attempts{0};
  o.choose_bundle = [&, chosen]() -> base::Result<engine::ChosenBundle> {
    switch (attempts.fetch_add(1)) {
      case 0:
        // A thrown `std::exception` is reported as "the launch failed:" followed by its `what()`
        // text.
        throw std::filesystem::filesystem_error("directory iterator cannot advance",
                                                std::error_code(EIO, std::generic_category()));
      case 1:
        // Something thrown that is not a `std::exception` is reported as "unknown exception".
        throw 42;
      default:
        return chosen();
    }
  };
  testing::internal::CaptureStderr();
  make(std::move(o)).start();
  const bool launched = eventually([&] { return !received().empty(); });
  engine->stop();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(launched) << err;
  // Exactly three attempts: once an engine ran, no further attempt was made.
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_NE(err.find("Qelora desktop engine did not start: the launch failed: filesystem error: directory iterator "
                     "cannot advance"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Qelora desktop engine did not start: the launch failed: unknown exception\n"), std::string::npos)
      << err;
}

TEST_F(EngineHost, an_engine_that_crashes_again_waits_the_next_delay) {
  // With a value of 0 the fixture exits right after starting, so every launch is a crash.
  steer("crash-after-ms", "0");
  auto o = options();
  o.delays.restart = {engine::Millis(100), engine::Millis(2500), engine::Millis(9000), engine::Millis(9000),
                      engine::Millis(9000)};
  testing::internal::CaptureStderr();
  make(std::move(o)).start();
  ASSERT_TRUE(eventually([&] { return launches().size() >= 3; }, 12s));
  engine->stop();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Qelora desktop engine exited unexpectedly; starting it again.\n"), std::string::npos) << err;
  auto t = launch_times();
  // Launch times are in milliseconds, so the second gap must reach the second delay of 2500.
  EXPECT_GE(t[2] - t[1], 2500);
  // The first gap is shorter than the second, showing the delays are used in order.
  EXPECT_LT(t[1] - t[0], t[2] - t[1]);
}

TEST_F(EngineHost, a_crash_after_a_long_attempt_restarts_after_the_first_delay) {
  // The engine lives 400 ms, longer than `reset_after` (300 ms), so each crash resets the count
  // and waits only the 100 ms delay.
  steer("crash-after-ms", "400");
  auto o = options();
  o.delays.reset_after = engine::Millis(300);
  // A count that was not reset would wait half a minute: far longer than an engine takes to start, even under load.
  o.delays.restart = {engine::Millis(100), engine::Millis(30'000), engine::Millis(30'000), engine::Millis(30'000),
                      engine::Millis(30'000)};
  make(std::move(o)).start();
  ASSERT_TRUE(eventually([&] { return launches().size() >= 4; }, 20s));
  auto t = launch_times();
  // A gap under 15 000 ms shows no 30-second delay was ever used.
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i] - t[i - 1], 15'000) << "gap " << i;
}

TEST_F(EngineHost, a_stop_during_a_restart_delay_ends_the_supervisor_at_once) {
  auto o = options();
  o.delays.restart.fill(engine::Millis(30'000));
  std::atomic<int> attempts{0};
  o.choose_bundle = [&]() -> base::Result<engine::ChosenBundle> {
    ++attempts;
    return base::fail("No desktop engine is available yet: offline");
  };
  make(std::move(o)).start();
  ASSERT_TRUE(eventually([&] { return attempts.load() == 1; }));
  auto before = std::chrono::steady_clock::now();
  engine->stop();
  // `stop` wakes the 30-second wait instead of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "far less than the delay";
  EXPECT_FALSE(host().supervising());
  // No further attempt is made after the stop.
  EXPECT_EQ(attempts.load(), 1);
}

TEST_F(EngineHost, a_reload_during_a_restart_delay_starts_the_next_attempt_at_once) {
  auto o = options();
  o.delays.restart.fill(engine::Millis(30'000));
  std::atomic<int> attempts{0};
  o.choose_bundle = [&]() -> base::Result<engine::ChosenBundle> {
    ++attempts;
    return base::fail("offline");
  };
  make(std::move(o)).start();
  ASSERT_TRUE(eventually([&] { return attempts.load() == 1; }));
  host().reload();
  // `reload` ends the delay early, so the second attempt comes well before 30 seconds.
  EXPECT_TRUE(eventually([&] { return attempts.load() == 2; }, 10s));
}

TEST_F(EngineHost, stop_sends_the_shutdown_message_and_waits_for_the_engine_to_exit) {
  // Waits long enough that only an engine that ended can have ended the stop.
  auto o = options();
  o.delays.shutdown_wait = engine::Millis(60'000);
  o.delays.stop_wait = engine::Millis(120'000);
  start(std::move(o));
  pid_t pid = last_pid();
  auto before = std::chrono::steady_clock::now();
  engine->stop();
  // Both waits are far longer than 30 s, so only the engine exiting can end the stop this soon.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_EQ(received().back(), R"({"type":"shutdown"})");
  // Signal 0 only checks for a process, and a non-zero result means the pid no longer exists.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(host().supervising());
  // A second stop returns at once.
  engine->stop();
}

TEST_F(EngineHost, an_engine_that_ignores_the_shutdown_is_killed_after_the_wait) {
  // `ignore-shutdown` makes the fixture disregard the shutdown message, so the stop must wait out
  // `shutdown_wait`.
  steer("ignore-shutdown", "");
  auto o = options();
  o.delays.shutdown_wait = engine::Millis(700);
  o.delays.stop_wait = engine::Millis(120'000);  // the stop ends with the engine, not with its own wait
  start(std::move(o));
  pid_t pid = last_pid();
  auto before = std::chrono::steady_clock::now();
  engine->stop();
  auto took = std::chrono::steady_clock::now() - before;
  // At least `shutdown_wait` passes before the engine is killed.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 30s);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(EngineHost, a_reload_replaces_the_engine_and_ignores_the_exit_of_an_old_generation) {
  start(options());
  std::uint64_t first = host().generation();
  host().reload();
  ASSERT_TRUE(eventually([&] { return launches().size() == 2 && host().generation() == first + 1; }));
  // The reload sent a shutdown message to the old engine.
  EXPECT_TRUE(received_line(R"({"type":"shutdown"})"));
  // The end of the replaced engine arriving late changes nothing. The stop
  // comes after it through the same channel: once stop() returns, the
  // supervisor has dealt with the late end and said all it had to say.
  testing::internal::CaptureStderr();
  // A late exit reported for the old generation causes no message and no relaunch.
  host().report_exit(first);
  engine->stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(launches().size(), 2u);
  EXPECT_EQ(host().generation(), first + 1);
}

TEST_F(EngineHost, without_the_runtime_the_host_keeps_trying_and_never_launches) {
  // Without the runtime link, choosing a bundle still succeeds but each launch fails before the
  // module runs.
  fs::remove(bin_dir() / "qel-node");
  auto o = options();
  std::atomic<int> attempts{0};
  o.choose_bundle = [&attempts, chosen = o.choose_bundle] {
    ++attempts;
    return chosen();
  };
  make(std::move(o));
  testing::internal::CaptureStderr();
  engine->start();
  // A third attempt means two have failed and been waited out.
  EXPECT_TRUE(eventually([&] { return attempts.load() >= 3; }));
  engine->stop();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Qelora desktop engine did not start: The desktop engine's Node runtime is missing from this "
                     "install.\n"),
            std::string::npos)
      << err;
  // The fixture never ran, so `launches.log` was never written.
  EXPECT_FALSE(fs::exists(state_dir() / "launches.log"));
}

TEST_F(EngineHost, the_engine_standard_error_is_copied_into_engine_log) {
  steer("err.bin", "first line\nsecond\n");
  start(options());
  // The engine's standard error reaches `engine.log` byte for byte.
  EXPECT_TRUE(eventually([&] { return read_text(engine_dir() / "engine.log") == "first line\nsecond\n"; }));
}

// --- the log copier ----------------------------------------------------------

class LogCopier : public ::testing::Test {
 protected:
  void copy(const std::string& bytes) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writing on another thread stops a pipe buffer from blocking while `copy_log` reads; the
    // write end closes with the writer's lambda, which gives `copy_log` the end of input it
    // returns on.
    std::thread writer([&, in = base::Fd(fds[1])] { EXPECT_TRUE(base::write_all(in.get(), bytes)); });
    engine::copy_log(base::Fd(fds[0]), dir.root());
    writer.join();
  }
  std::string log() const { return read_text(dir.root() / "engine.log"); }
  std::string old_log() const { return read_text(dir.root() / "engine.log.1"); }

  fake::App dir;  // only for its temporary directory
  void SetUp() override { fs::create_directories(dir.root()); }
};

TEST_F(LogCopier, a_line_that_reaches_exactly_two_mebibytes_is_appended_and_the_next_one_rotates) {
  // 11 bytes short of 2 MiB (2 097 152), so the 11-byte line "0123456789\n" fills the log exactly.
  std::string existing(2'097'152 - 11, 'a');
  write_text(dir.root() / "engine.log", existing);  // an earlier run's log counts
  copy("0123456789\nnext\n");
  // Rotation moved the full log to `engine.log.1`, and "next\n" starts a new `engine.log`.
  EXPECT_EQ(old_log().size(), 2'097'152u);
  EXPECT_TRUE(old_log().ends_with("0123456789\n"));
  EXPECT_EQ(log(), "next\n");
}

TEST_F(LogCopier, a_single_line_over_two_mebibytes_rotates_even_an_empty_log_and_stands_alone) {
  std::string big(2'097'153, 'x');
  // A line over 2 MiB rotates even an empty log, leaving an empty `engine.log.1`, and is written
  // whole to the new log.
  copy(big + "\n");
  EXPECT_TRUE(fs::exists(dir.root() / "engine.log.1"));
  EXPECT_EQ(old_log(), "");
  EXPECT_EQ(log(), big + "\n");
}

TEST_F(LogCopier, a_line_longer_than_the_longest_is_logged_in_pieces_as_it_comes) {
  const std::string piece(engine::kMaxLineBytes, 'x');
  // The first `kMaxLineBytes` bytes are written as one piece that ends up alone in `engine.log.1`,
  // and "tail\n" starts the new log.
  copy(piece + "tail\n");
  // Compared whole, not printed: a failure would show megabytes.
  EXPECT_TRUE(old_log() == piece) << old_log().size() << " bytes";
  EXPECT_TRUE(log() == "tail\n") << log().size() << " bytes";
}

TEST_F(LogCopier, bytes_are_copied_as_they_are) {
  // Carriage returns, bytes that are not UTF-8, and a last line with no line feed are all kept
  // unchanged.
  copy("caf\xc3\xa9\r\n\xff\xfe raw\nlast");
  EXPECT_EQ(log(), "caf\xc3\xa9\r\n\xff\xfe raw\nlast");
}

}  // namespace
