// The application's side: crash_recovery::start against supervisors that
// become ready, exit at once or never answer; marks; stopping for an update.
#include "crash_recovery/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/process/process.h"
#include "base/runtime/runtime.h"
#include "crash_recovery/delays.h"
#include "crash_recovery/supervisor.h"
#include "crash_recovery/update_handoff.h"
#include "fake_app.h"
#include "helpers.h"
#include "platform/app.h"
#include "timing.h"

namespace bp = base::process;
namespace cr = crash_recovery;
using namespace std::chrono_literals;
using crash_test::log_events;
using crash_test::read_file;
using crash_test::TempDir;
using crash_test::write_text;
using test_timing::scaled;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// An application with a local-data directory, an executable and arguments;
// nothing else is reached by crash recovery.
struct TestApp : fake::App {
  // An empty data path makes the fake's local_data_dir lookup fail with "no data directory", which
  // lets a test make start's first step fail. Otherwise the app reports the given directory,
  // executable and argument list.
  TestApp(std::filesystem::path data, std::filesystem::path executable, std::vector<std::string> args) {
    if (data.empty()) fail("local_data_dir", "no data directory");
    set_local_data_dir(std::move(data));
    set_executable_path(std::move(executable));
    set_args(std::move(args));
  }
};

// Shortened waits for the tests that wait them out; the supervisor's own poll
// stays as it is. A test whose supervisor answers keeps the program's waits:
// they only bound how long an answer may take.
constexpr auto kShortWait = scaled(600ms);
// Only the ready wait, the stop wait and the stop poll are shortened; every other field keeps the
// program's value.
cr::Delays short_delays() {
  cr::Delays shorter;
  shorter.ready_wait = kShortWait;
  shorter.stop_wait = kShortWait;
  shorter.stop_poll = 50ms;
  return shorter;
}

// Lists the names ending in ".state" in storage. The error_code overload means a missing directory
// yields an empty list instead of throwing.
std::vector<std::string> state_files(const std::filesystem::path& storage) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator(storage, ec)) {
    auto name = entry.path().filename().string();
    if (name.ends_with(".state")) names.push_back(name);
  }
  return names;
}

// Writes an executable shell script that a test passes as the supervisor program. owner_all gives
// the owner read, write and execute.
std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  write_text(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// True once every child has been reaped. waitpid(-1, ..., WNOHANG) fails with ECHILD only when no
// child remains, and that includes zombies.
bool no_children_left() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

// Uses the real test supervisor. After start, storage holds one intent file reading "armed", named
// with this pid and 16 hex digits, and the ready file is already gone. stop_for_update must let
// the supervisor exit on its own with status 0, remove the history and log the handoff as the last
// event, leaving no state file.
TEST(Start, a_ready_supervisor_is_registered_and_stops_for_an_update_without_a_kill) {
  TempDir dir;
  TestApp app(dir / "data", QEL_TEST_SUPERVISOR, {"/opt/q/qelora-desktop", "--autostart", "--verbose"});
  const auto storage = dir / "data" / "crash-recovery";
  auto registration = cr::start(app);
  ASSERT_TRUE(registration) << registration.error();
  EXPECT_EQ(registration->intent_path().parent_path(), storage);
  EXPECT_THAT(registration->intent_path().filename().string(),
              testing::MatchesRegex("intent-" + std::to_string(::getpid()) + "-[0-9a-f]{16}\\.state"));
  EXPECT_EQ(registration->history_path(), storage / "restart-history.json");
  EXPECT_EQ(read_file(registration->intent_path()), "armed\n");
  EXPECT_EQ(state_files(storage).size(), 1u) << "the ready file is gone after the handshake";
  EXPECT_EQ(registration->supervisor().try_wait().value(), std::nullopt) << "the supervisor watches";

  ASSERT_TRUE(registration->mark(cr::RecoveryIntent::CleanExit));
  EXPECT_EQ(read_file(registration->intent_path()), "clean_exit\n");

  // The history is written first so that its removal by stop_for_update can be seen.
  write_text(registration->history_path(), "{\"restart_timestamps\":[1]}");
  ASSERT_TRUE(registration->stop_for_update());
  EXPECT_EQ(registration->supervisor().try_wait().value(), (bp::ExitStatus{bp::ExitStatus::Kind::Exited, 0}))
      << "left on its own, not killed";
  EXPECT_FALSE(std::filesystem::exists(registration->history_path()));
  EXPECT_EQ(log_events(storage / "crash-recovery.log").back(), "event=supervisor_update_handoff");
  EXPECT_TRUE(state_files(storage).empty());
}

// The recorder script writes its argv one per line and exits 7, so start fails and leaves the line
// for inspection. Eleven fields are expected: the program, the hidden flag, the parent pid, the
// intent, history, log and ready paths, the executable, "--", and then only the allowed start
// flags. The app's first argument and "--autostart=1" are dropped.
TEST(Start, the_supervisor_gets_the_argument_line_and_only_the_hidden_start_flags) {
  TempDir dir;
  auto recorder = script(dir, "record", "printf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/line\"; exit 7");
  TestApp app(dir / "data", recorder, {"/opt/q/qelora-desktop", "--start-minimized", "--autostart=1", "--autostart"});
  auto registration = cr::start(app);
  ASSERT_FALSE(registration);
  EXPECT_EQ(registration.error(), "Desktop crash recovery exited before it was ready: exit status 7");
  auto line = read_file(dir / "line").value_or("");
  const auto storage = (dir / "data" / "crash-recovery").string();
  std::istringstream in(line);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg);) args.push_back(arg);
  ASSERT_EQ(args.size(), 11u) << line;
  EXPECT_EQ(args[0], recorder.string());
  EXPECT_EQ(args[1], "--qel-crash-supervisor");
  EXPECT_EQ(args[2], std::to_string(::getpid()));
  EXPECT_THAT(args[3], StartsWith(storage + "/intent-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(args[4], storage + "/restart-history.json");
  EXPECT_EQ(args[5], storage + "/crash-recovery.log");
  // storage.size() + 8 skips "/intent-" and leaves "<pid>-<hex>.state", so the ready file has to
  // share the intent file's suffix.
  EXPECT_EQ(args[6], storage + "/ready-" + args[3].substr(storage.size() + 8));
  EXPECT_EQ(args[7], recorder.string());
  EXPECT_EQ(args[8], "--");
  EXPECT_EQ(args[9], "--start-minimized");
  EXPECT_EQ(args[10], "--autostart");
  EXPECT_TRUE(state_files(storage).empty()) << "neither state file of the failed start remains";
}

// A supervisor that only sleeps never writes its ready file. start must wait out the whole
// shortened ready wait, then kill and reap the process and remove both state files.
TEST(Start, a_supervisor_that_never_becomes_ready_is_killed_and_reaped) {
  TempDir dir;
  TestApp app(dir / "data", script(dir, "silent", "exec sleep 30"), {"/q"});
  const auto asked = std::chrono::steady_clock::now();
  auto registration = cr::start(app, short_delays());
  ASSERT_FALSE(registration);
  EXPECT_EQ(registration.error(), "Desktop crash recovery did not become ready in time");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kShortWait);
  EXPECT_TRUE(no_children_left());
  EXPECT_TRUE(state_files(dir / "data" / "crash-recovery").empty());
}

// Each block fails start at a different step, and each message names that step and appends the
// underlying error text.
TEST(Start, failures_before_the_spawn_name_their_step_and_leave_no_intent) {
  TempDir dir;
  {
    TestApp app({}, QEL_TEST_SUPERVISOR, {"/q"});
    EXPECT_EQ(cr::start(app).error(), "Unable to resolve desktop crash recovery storage: no data directory");
  }
  {
    // The data directory is a regular file, so creating the crash-recovery directory beneath it
    // fails.
    write_text(dir / "file", "");
    TestApp app(dir / "file", QEL_TEST_SUPERVISOR, {"/q"});
    EXPECT_THAT(cr::start(app).error(), StartsWith("Unable to create desktop crash recovery storage: "));
  }
  {
    // The storage directory exists by now, but a program that cannot be executed must leave no
    // state file behind.
    TestApp app(dir / "data", dir / "missing-program", {"/q"});
    EXPECT_EQ(cr::start(app).error(), "Unable to start desktop crash recovery: No such file or directory");
    EXPECT_TRUE(state_files(dir / "data" / "crash-recovery").empty());
  }
}

// A start that fails at the supervisor still removes intent-/ready- ".state" files older than a
// day. A young state file and names without the ".state" form stay, however old they are.
// /bin/false makes the start fail right after its spawn.
TEST(Start, a_start_clears_state_files_older_than_a_day_and_nothing_else) {
  TempDir dir;
  const auto storage = dir / "data" / "crash-recovery";
  std::filesystem::create_directories(storage);
  auto aged = [&](const std::string& name, std::chrono::seconds age) {
    write_text(storage / name, "x");
    std::filesystem::last_write_time(storage / name, std::filesystem::file_time_type::clock::now() - age);
  };
  aged("ready-11-00000000000000ab.state", 48h);
  aged("intent-11-00000000000000ab.state", 1h);
  aged("intent-123456", 48h);
  aged("intent-123456.txt", 48h);
  TestApp app(dir / "data", "/bin/false", {"/q"});
  EXPECT_THAT(cr::start(app).error(), StartsWith("Desktop crash recovery exited before it was ready: exit status 1"));
  EXPECT_FALSE(std::filesystem::exists(storage / "ready-11-00000000000000ab.state"));
  EXPECT_TRUE(std::filesystem::exists(storage / "intent-11-00000000000000ab.state"));
  EXPECT_TRUE(std::filesystem::exists(storage / "intent-123456"));
  EXPECT_TRUE(std::filesystem::exists(storage / "intent-123456.txt"));
}

// The Registration wraps a plain sleep process. stop_for_update writes "update_handoff" and
// removes the history. Once the shortened stop wait passes, it kills the child, which then reports
// SIGKILL, and the call still succeeds.
TEST(StopForUpdate, a_supervisor_that_does_not_leave_is_killed_after_the_wait) {
  TempDir dir;
  auto child = bp::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  write_text(dir / "history", "[]");
  cr::Registration registration(dir / "intent", dir / "history", std::move(*child), short_delays());
  ASSERT_TRUE(registration.stop_for_update());
  EXPECT_EQ(registration.supervisor().try_wait().value(), (bp::ExitStatus{bp::ExitStatus::Kind::Signaled, SIGKILL}));
  EXPECT_EQ(read_file(dir / "intent"), "update_handoff\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "history"));
}

// The intent's directory does not exist, so the intent write fails first and nothing after it
// runs. The child keeps running and the history stays, which is why the test kills and reaps the
// child itself at the end.
TEST(StopForUpdate, an_intent_that_cannot_be_written_stops_nothing) {
  TempDir dir;
  auto child = bp::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  write_text(dir / "history", "[]");
  cr::Registration registration(dir / "missing" / "intent", dir / "history", std::move(*child));
  auto stopped = registration.stop_for_update();
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error(), StartsWith("Unable to update desktop crash recovery intent: "));
  EXPECT_EQ(registration.supervisor().try_wait().value(), std::nullopt) << "neither waited for nor killed";
  EXPECT_TRUE(std::filesystem::exists(dir / "history"));
  (void)registration.supervisor().kill();
  (void)registration.supervisor().wait();
}

// The slot is read and written through lock(). With the slot empty, the stop succeeds without
// starting a runtime task, so runtime_uses counts only this block_on.
TEST(StopForUpdate, the_slot_is_emptied_on_success_and_gets_the_same_registration_back_armed_after_a_failure) {
  // The real supervisor must become ready and then leave: the program's own
  // waits, as a loaded machine may take longer than a shortened one allows.
  TempDir dir;
  TestApp app(dir / "data", QEL_TEST_SUPERVISOR, {"/q"});
  cr::RegistrationSlot state;

  // Nothing registered: nothing to stop, no task started.
  EXPECT_TRUE(app.runtime().block_on(cr::stop_crash_supervisor_for_update(app, state)));
  EXPECT_EQ(app.runtime_uses(), 1) << "only this test's own use";

  // A supervisor that leaves: the slot stays empty.
  ASSERT_TRUE(cr::rearm_crash_supervisor(app, state));
  auto held = *state.lock();
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(app.runtime().block_on(cr::stop_crash_supervisor_for_update(app, state)));
  EXPECT_EQ(*state.lock(), nullptr);

  // A stop that fails (its handle cannot be inspected): the same
  // registration goes back into the slot, armed again.
  auto child = bp::spawn({.program = "/bin/true"});
  ASSERT_TRUE(child);
  // kept takes the process and reaps it. The Registration is built from what remains in *child, a
  // handle the stop cannot inspect, so the stop fails. The same pointer must return to the slot
  // with the intent back at "armed" and the history untouched.
  bp::Child kept = std::move(*child);
  (void)kept.wait();
  auto failing = std::make_shared<cr::Registration>(dir / "intent", dir / "history", std::move(*child));
  write_text(dir / "history", "[]");
  *state.lock() = failing;
  auto result = app.runtime().block_on(cr::stop_crash_supervisor_for_update(app, state));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("Unable to inspect the desktop crash supervisor before update: "));
  EXPECT_EQ(*state.lock(), failing);
  EXPECT_EQ(read_file(dir / "intent"), "armed\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "history"));
}
