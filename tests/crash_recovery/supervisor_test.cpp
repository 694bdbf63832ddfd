// The supervisor as a real process: a test parent process (a shell that
// starts the supervisor in the background and then waits) plays the
// application, the probe plays the relaunched application, and this process
// becomes the subreaper that inherits the supervisor once the parent is gone.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/process/process.h"
#include "crash_recovery/supervisor.h"
#include "helpers.h"
#include "timing.h"

namespace bp = base::process;
namespace cr = crash_recovery;
using namespace std::chrono_literals;
using crash_test::log_events;
using crash_test::read_file;
using crash_test::TempDir;
using crash_test::write_text;
using test_timing::scaled;
using testing::ElementsAre;

namespace {

using Clock = std::chrono::steady_clock;

// One relaunch as the probe recorded it, one file per launch. Each field keeps the text after
// "key=" on its line, except wall_ms, which is parsed as wall-clock milliseconds so it can be
// compared with the kill time and used to pick the newest launch.
struct Launch {
  std::string args, recovered, attempt, streams;
  long long wall_ms = 0;
};

// A parent process with its supervisor, and the files they share.
class Watch {
 public:
  // The process becomes a subreaper first, so that killing the shell reparents the supervisor and
  // any probes to this process, where they can be waited for. The shell passes its own pid ($$) as
  // the parent pid and prints the background pid. It then execs sleep, which keeps that same pid
  // alive as the parent.
  Watch(const TempDir& dir, std::vector<std::string> relaunch_args = {},
        std::filesystem::path executable = QEL_TEST_RELAUNCHED)
      : m_dir(dir) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The probe directory must exist before any relaunched probe tries to write its record into
    // it.
    std::filesystem::create_directories(probe_dir());
    // The intent file holds a word before the supervisor starts, so its first read finds one.
    write_text(intent(), "armed\n");
    // "$@" is the supervisor's argument line after the parent pid.
    std::vector<std::string> args = {
        "-c",
        "sup=\"$1\"; shift; \"$sup\" --qel-crash-supervisor $$ \"$@\" </dev/null >/dev/null 2>\"$ERRFILE\" & "
        "echo $!; exec sleep 600",
        "parent",
        QEL_TEST_SUPERVISOR,
        intent().string(),
        history().string(),
        log().string(),
        ready().string(),
        executable.string(),
        "--"};
    // Relaunch arguments go after "--". The bad-arguments test shows the supervisor rejects a line
    // without that separator.
    args.insert(args.end(), relaunch_args.begin(), relaunch_args.end());
    // QEL_TEST_PROBE_DIR tells relaunched probes where to write. ERRFILE is the redirect target
    // the script names for the supervisor's stderr. Stdout is piped only to carry the echoed pid.
    auto parent = bp::spawn({.program = "/bin/sh",
                             .args = args,
                             .env = bp::Environment::inherit_plus({{"QEL_TEST_PROBE_DIR", probe_dir().string()},
                                                                   {"ERRFILE", stderr_file().string()}}),
                             .stdout_mode = bp::Stdio::Pipe});
    EXPECT_TRUE(parent) << parent.error();
    m_parent.emplace(std::move(*parent));
    m_parent_pid = m_parent->pid();
    // The pipe is read one byte at a time, only up to the first newline. The exec'd sleep keeps
    // the pipe's write end open, so reading to end of file would block for up to 600 seconds.
    base::Fd out = m_parent->take_stdout();
    std::string text;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') text += c;
    // std::stoi throws if the line held no number.
    m_supervisor = std::stoi(text);
  }

  // The parent is killed first, which hands the supervisor to this subreaper. A supervisor whose
  // status was never collected is then SIGKILLed and reaped. Leftover probes are reaped last,
  // without blocking.
  ~Watch() {
    if (m_parent) {
      (void)m_parent->kill();
      (void)m_parent->wait();
    }
    if (!m_supervisor_status) {
      ::kill(m_supervisor, SIGKILL);
      (void)supervisor_status();
    }
    // Probes reparented to us.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  std::filesystem::path intent() const { return m_dir / "intent-1-0000000000000001.state"; }
  std::filesystem::path ready() const { return m_dir / "ready-1-0000000000000001.state"; }
  std::filesystem::path history() const { return m_dir / "restart-history.json"; }
  std::filesystem::path log() const { return m_dir / "crash-recovery.log"; }
  std::filesystem::path probe_dir() const { return m_dir / "probes"; }
  std::filesystem::path stderr_file() const { return m_dir / "supervisor.stderr"; }
  pid_t supervisor_pid() const { return m_supervisor; }
  pid_t parent_pid() const { return m_parent_pid; }

  // The application's side of the handshake.
  bool wait_ready() {
    // The file is polled every 5 ms for up to a scaled 5 s. It is removed on sight so that a later
    // Watch on the same directory waits for its own supervisor's file, not a stale one.
    for (auto end = Clock::now() + scaled(5s); Clock::now() < end; std::this_thread::sleep_for(5ms))
      if (std::filesystem::exists(ready())) {
        std::filesystem::remove(ready());
        return true;
      }
    return false;
  }

  // This goes through write_file_atomic, unlike write_text, which the in-place write below uses.
  void mark(const std::string& word) { ASSERT_TRUE(base::fs::write_file_atomic(intent(), word + "\n")); }

  // Writes the intent in place and waits until the supervisor has read what
  // was written: an open of the file after the write, then its close.
  bool write_intent_and_wait_for_a_look(const std::string& text) {
    // The watch is added only after the write, so any open it reports happened after the new text
    // was in the file.
    write_text(intent(), text);
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    bool opened = false, looked = false;
    // A look counts only as an open followed by a read-only close. A close without a seen open may
    // belong to a read that began before the write.
    if (::inotify_add_watch(fd, intent().c_str(), IN_OPEN | IN_CLOSE_NOWRITE) >= 0) {
      for (auto end = Clock::now() + scaled(5s); !looked && Clock::now() < end;) {
        pollfd ready{fd, POLLIN, 0};
        // The 50 ms timeout keeps the deadline checked. A timeout or a poll error simply loops.
        if (::poll(&ready, 1, 50) <= 0) continue;
        // Events vary in length: a header plus len bytes of name. So `at` advances by
        // sizeof(inotify_event) + len. With two header-only events, `at` goes 0, 16, 32. The
        // buffer is aligned so the casts are aligned.
        alignas(inotify_event) char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->mask & IN_OPEN) opened = true;
          if ((event->mask & IN_CLOSE_NOWRITE) && opened) looked = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
    ::close(fd);
    // This is false if inotify could not start, the watch failed, or no look came within the
    // deadline.
    return looked;
  }

  // Ends the parent as SIGKILL would: no chance to write anything.
  void kill_parent() {
    // The shell is reaped and the handle dropped, so the destructor does not kill it again and
    // parent_running reports false. The time is kept as the moment the parent ended.
    ASSERT_TRUE(m_parent->kill());
    (void)m_parent->wait();
    m_parent.reset();
    m_parent_gone = Clock::now();
  }

  Clock::time_point parent_gone() const { return m_parent_gone; }
  // A try_wait error maps to "no status yet", so it counts as running.
  bool parent_running() { return m_parent && m_parent->try_wait().value_or(std::nullopt) == std::nullopt; }

  // The supervisor's exit status (it is our child once the parent is gone).
  std::optional<bp::ExitStatus> supervisor_status(std::chrono::milliseconds within = 10s) {
    // The status is cached because waitpid collects an exit only once, and both a test and the
    // destructor ask for it.
    if (m_supervisor_status) return m_supervisor_status;
    for (auto end = Clock::now() + scaled(within); Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      int status = 0;
      // Before the parent dies, the supervisor is the shell's child and waitpid fails with ECHILD.
      // Polling continues then, because the supervisor may still become ours. It stops early only
      // once the process is gone too.
      pid_t got = ::waitpid(m_supervisor, &status, WNOHANG);
      if (got == m_supervisor) {
        m_supervisor_status = bp::ExitStatus::from_wait_status(status);
        m_supervisor_ended = Clock::now();
        return m_supervisor_status;
      }
      if (got < 0 && errno == ECHILD && !bp::is_process_alive(m_supervisor)) return std::nullopt;
    }
    return std::nullopt;
  }
  Clock::time_point supervisor_ended() const { return m_supervisor_ended; }

  // Every .txt file in the probe directory is one launch. Directory order is unspecified, which is
  // why callers pick the newest by wall_ms.
  std::vector<Launch> launches() const {
    std::vector<Launch> out;
    for (auto& entry : std::filesystem::directory_iterator(probe_dir())) {
      if (entry.path().extension() != ".txt") continue;
      Launch launch;
      std::istringstream in(read_file(entry.path()).value_or(""));
      for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        // The line is split at the first '=', so a value may itself contain '='.
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "args") launch.args = value;
        if (key == "recovered") launch.recovered = value;
        if (key == "attempt") launch.attempt = value;
        if (key == "streams") launch.streams = value;
        if (key == "wall_ms") launch.wall_ms = std::stoll(value);
      }
      out.push_back(launch);
    }
    return out;
  }

  // The directory is polled every 10 ms until at least count records exist. A fresh read is
  // returned even on timeout, so the caller's size check reports the real count.
  std::vector<Launch> wait_for_launches(std::size_t count, std::chrono::milliseconds within = 10s) const {
    for (auto end = Clock::now() + scaled(within); Clock::now() < end; std::this_thread::sleep_for(10ms))
      if (launches().size() >= count) break;
    return launches();
  }

 private:
  // The Watch holds a reference, so the TempDir must outlive it. The crash-loop test shares one
  // directory, and with it the history and probes, across four Watches.
  const TempDir& m_dir;
  std::optional<bp::Child> m_parent;
  pid_t m_supervisor = -1;
  pid_t m_parent_pid = -1;
  std::optional<bp::ExitStatus> m_supervisor_status;
  Clock::time_point m_parent_gone{}, m_supervisor_ended{};
};

// Once the supervisor has ended, whatever it relaunched is ours (we are the
// subreaper): when every child of this process has ended and been reaped, every
// relaunch there was has written its record.
bool every_child_ended(std::chrono::milliseconds within = 10s) {
  // Children are reaped until none is ready. ECHILD means this process has no children left at
  // all. A zero return means some child still runs, so the loop sleeps and retries until the
  // deadline.
  for (auto end = Clock::now() + scaled(within); Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    pid_t got;
    while ((got = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (got < 0 && errno == ECHILD) return true;
  }
  return false;
}

// This is system_clock, the clock the test compares with the probes' wall_ms records.
long long wall_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// These are exit code 0 and exit code 1, as the supervisor's statuses are compared.
const bp::ExitStatus kSuccess{bp::ExitStatus::Kind::Exited, 0};
const bp::ExitStatus kFailure{bp::ExitStatus::Kind::Exited, 1};

}  // namespace

TEST(Supervisor, an_orderly_end_forgets_the_history_and_relaunches_nothing) {
  // Both orderly words are run, each with a fresh directory and Watch. The seeded history checks
  // that an orderly end removes it.
  for (auto [word, event] : {std::pair{"clean_exit", "event=clean_exit"}, std::pair{"restart", "event=intentional_restart"}}) {
    TempDir dir;
    Watch watch(dir, {"--autostart"});
    write_text(watch.history(), "{\"restart_timestamps\":[1]}");
    ASSERT_TRUE(watch.wait_ready());
    // Garbage while the parent runs is ignored: only its last word counts.
    ASSERT_TRUE(watch.write_intent_and_wait_for_a_look("garbage")) << "the supervisor never read the intent";
    watch.mark(word);
    watch.kill_parent();
    EXPECT_EQ(watch.supervisor_status(), kSuccess) << word;
    EXPECT_FALSE(std::filesystem::exists(watch.history())) << word;
    EXPECT_FALSE(std::filesystem::exists(watch.intent())) << word;
    auto events = log_events(watch.log());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "event=supervisor_started parent_pid=" + std::to_string(watch.parent_pid()));
    EXPECT_EQ(events.back(), event) << word;
    EXPECT_EQ(events.size(), 2u) << word;
    // Children are reaped first, so any relaunch would have finished its record before launches()
    // is read.
    ASSERT_TRUE(every_child_ended());
    EXPECT_TRUE(watch.launches().empty()) << word;
  }
}

// One TempDir serves all four crashes, so the restart history builds up across the Watches.
TEST(Supervisor, crashes_relaunch_after_1_2_and_4_seconds_and_the_fourth_in_600_seconds_is_suppressed) {
  TempDir dir;
  for (int crash = 1; crash <= 4; ++crash) {
    Watch watch(dir, {"--autostart", "--start-minimized"});
    ASSERT_TRUE(watch.wait_ready()) << crash;
    const long long killed_at = wall_ms_now();
    watch.kill_parent();
    ASSERT_EQ(watch.supervisor_status(10s), kSuccess) << crash;
    auto events = log_events(watch.log());
    // The fourth crash within the window is suppressed. The supervisor still exits 0, the three
    // earlier records stay, and the history keeps three timestamps.
    if (crash == 4) {
      EXPECT_EQ(events.back(), "event=crash_loop_suppressed max_restarts=3 window_seconds=600");
      ASSERT_TRUE(every_child_ended());
      EXPECT_EQ(watch.launches().size(), 3u) << "no fourth relaunch";
      auto history = cr::load_history(watch.history());
      EXPECT_EQ(history.restart_timestamps.size(), 3u);
      break;
    }
    const std::string n = std::to_string(crash);
    // The delay doubles with each attempt: crash 1 gives 1000 ms, crash 2 gives 2000, crash 3
    // gives 4000.
    const int delay_ms = 1000 << (crash - 1);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 2], "event=crash_detected recovery_attempt=" + n + " delay_ms=" + std::to_string(delay_ms));
    EXPECT_EQ(events.back(), "event=relaunch_started recovery_attempt=" + n);
    // Records build up in the shared probe directory, so crash N expects N of them.
    auto launches = watch.wait_for_launches(crash);
    ASSERT_EQ(launches.size(), static_cast<std::size_t>(crash));
    auto newest = *std::max_element(launches.begin(), launches.end(),
                                    [](const Launch& a, const Launch& b) { return a.wall_ms < b.wall_ms; });
    EXPECT_EQ(newest.args, "--autostart --start-minimized");
    EXPECT_EQ(newest.recovered, "1");
    EXPECT_EQ(newest.attempt, n);
    EXPECT_EQ(newest.streams, "/dev/null,/dev/null,/dev/null");
    // For crash 3 killed at wall time T, the probe must have recorded T + 4000 or later.
    EXPECT_GE(newest.wall_ms - killed_at, delay_ms) << "the relaunch waits its delay";
    std::filesystem::remove(watch.intent());
  }
}

TEST(Supervisor, an_update_handoff_while_the_parent_runs_ends_the_watch_within_one_poll) {
  TempDir dir;
  Watch watch(dir);
  write_text(watch.history(), "{\"restart_timestamps\":[5]}");
  ASSERT_TRUE(watch.wait_ready());
  watch.mark("update_handoff");
  const auto marked = Clock::now();
  // Still the parent's child, which does not reap it: gone or a zombie means ended.
  auto ended = [&] {
    // In /proc/<pid>/stat the state letter follows the ") " that closes the command name. The
    // parent is the exec'd sleep, which never reaps, so an exited supervisor stays a zombie.
    auto stat = read_file("/proc/" + std::to_string(watch.supervisor_pid()) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
  };
  while (!ended() && Clock::now() - marked < scaled(5s)) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended());
  EXPECT_TRUE(watch.parent_running());
  EXPECT_EQ(log_events(watch.log()).back(), "event=supervisor_update_handoff");
  EXPECT_FALSE(std::filesystem::exists(watch.intent()));
  // The history is left byte for byte as seeded, unlike an orderly end, which removes it.
  EXPECT_EQ(read_file(watch.history()), "{\"restart_timestamps\":[5]}");
}

TEST(Supervisor, an_unreadable_last_intent_fails_without_a_relaunch_and_keeps_the_file) {
  TempDir dir;
  Watch watch(dir);
  ASSERT_TRUE(watch.wait_ready());
  // "Clean_Exit" differs in case from clean_exit, so the supervisor treats this intent as invalid.
  write_text(watch.intent(), "Clean_Exit\n");
  watch.kill_parent();
  EXPECT_EQ(watch.supervisor_status(), kFailure);
  const std::string message = "Unable to read desktop crash recovery intent '" + watch.intent().string() +
                              "': Recovery intent is invalid";
  EXPECT_EQ(log_events(watch.log()).back(), "event=supervisor_failed error=" + message);
  EXPECT_EQ(read_file(watch.stderr_file()), "Qelora crash supervisor failed: " + message + "\n");
  EXPECT_TRUE(std::filesystem::exists(watch.intent()));
  ASSERT_TRUE(every_child_ended());
  EXPECT_TRUE(watch.launches().empty());
}

TEST(Supervisor, a_relaunch_that_cannot_start_is_logged_and_fails) {
  TempDir dir;
  // The relaunch target does not exist. The log is expected to hold exactly: started, crash
  // detected, relaunch failed, supervisor failed.
  Watch watch(dir, {}, dir / "no-such-program");
  ASSERT_TRUE(watch.wait_ready());
  watch.kill_parent();
  EXPECT_EQ(watch.supervisor_status(), kFailure);
  auto events = log_events(watch.log());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], "event=crash_detected recovery_attempt=1 delay_ms=1000");
  EXPECT_EQ(events[2], "event=relaunch_failed recovery_attempt=1");
  EXPECT_EQ(events[3], "event=supervisor_failed error=Unable to relaunch Qelora after a crash: No such file or directory");
}

TEST(Supervisor, a_supervisor_not_started_by_its_parent_fails_before_it_is_ready) {
  TempDir dir;
  auto ready = dir / "ready.state";
  // The supervisor is spawned directly, so its real parent is this process, and the mismatch
  // message names getpid(). Stderr is read to end of file, which comes when the supervisor exits.
  auto child = bp::spawn({.program = QEL_TEST_SUPERVISOR,
                          .args = {"--qel-crash-supervisor", "4000000000", (dir / "intent").string(),
                                   (dir / "history").string(), (dir / "log").string(), ready.string(),
                                   QEL_TEST_RELAUNCHED, "--"},
                          .stderr_mode = bp::Stdio::Pipe});
  ASSERT_TRUE(child);
  base::Fd err = child->take_stderr();
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(err.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  EXPECT_EQ(child->wait().value(), kFailure);
  const std::string message = "Desktop crash supervisor parent mismatch: expected 4000000000, observed " +
                              std::to_string(::getpid());
  EXPECT_EQ(text, "Qelora crash supervisor failed: " + message + "\n");
  EXPECT_THAT(log_events(dir / "log"), ElementsAre("event=supervisor_started parent_pid=4000000000",
                                                   "event=supervisor_failed error=" + message));
  // The parent check fails before the handshake, so no ready file is written.
  EXPECT_FALSE(std::filesystem::exists(ready));
}

// The first row has no separator at all, the second has a negative parent pid, and the third puts
// "-" where "--" belongs. Each row names a real log path, yet no log appears: these checks end the
// process before anything is logged.
TEST(Supervisor, bad_arguments_end_with_the_message_and_status_1_and_no_log) {
  TempDir dir;
  struct Row {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{"--qel-crash-supervisor", "1", "i", "h", (dir / "log").string(), "r", "e"},
       "Desktop crash supervisor arguments are incomplete"},
      {{"--qel-crash-supervisor", "-1", "i", "h", (dir / "log").string(), "r", "e", "--"},
       "Desktop crash supervisor parent PID is invalid"},
      {{"--qel-crash-supervisor", "1", "i", "h", (dir / "log").string(), "r", "e", "-"},
       "Desktop crash supervisor argument separator is missing"},
  };
  for (const auto& row : rows) {
    auto child = bp::spawn({.program = QEL_TEST_SUPERVISOR, .args = row.args, .stderr_mode = bp::Stdio::Pipe});
    ASSERT_TRUE(child);
    base::Fd err = child->take_stderr();
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(err.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    EXPECT_EQ(child->wait().value(), kFailure);
    EXPECT_EQ(text, "Qelora crash supervisor failed: " + row.message + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "log"));
}
