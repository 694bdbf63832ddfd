/*
 * Starts the crash supervisor as a second copy of this executable and keeps a handle on it.
 * start() removes day-old state files and draws a random token, so that each run's intent and
 * ready files have names of their own. It then writes Armed to the intent file, spawns the
 * supervisor with a fixed positional argument line and polls until the supervisor's ready file
 * appears. From then on, the returned Registration rewrites the intent file through mark(), and
 * stop_for_update() hands off and waits for the supervisor to end. The two processes share nothing
 * but these files, whose paths both sides build from the same storage directory and id.
 */
#include "crash_recovery/registration.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "crash_recovery/delays.h"
#include "crash_recovery/supervisor.h"
#include "platform/app.h"

namespace crash_recovery {

namespace {

// One day in seconds: the age past which remove_stale_state_files deletes an intent or ready file.
constexpr std::int64_t kStaleSeconds = 86'400;

// The error_code overload keeps remove from throwing; a missing file or a failed removal is
// ignored.
void remove_ignoring_failure(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The word is followed by a newline, which read_intent's trim strips again; the whole file is
// replaced, so the supervisor sees each mark as a new file version.
base::Status write_intent(const std::filesystem::path& path, RecoveryIntent intent) {
  std::string text(intent_word(intent));
  text += '\n';
  return base::fs::write_file_atomic(path, text);
}

// Eight secure random bytes are folded big-endian into one 64-bit value and printed as exactly 16
// zero-padded lowercase hex digits; the 17th char holds the terminator. Bytes 12 34 56 78 9a bc de
// f0 give "123456789abcdef0". A failure of the random source is passed on.
base::Result<std::string> draw_token() {
  auto bytes = base::crypto::secure_random_bytes(8);
  if (!bytes) return base::fail(bytes.error());
  std::uint64_t value = 0;
  for (auto byte : *bytes) value = (value << 8) | byte;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return std::string(text);
}

// Waits for the supervisor's ready file; on every failure both files go.
base::Status await_ready(base::process::Child& supervisor, const std::filesystem::path& intent_path,
                         const std::filesystem::path& ready_path, const Delays& delays) {
  // The deadline counts from the first look and uses a steady clock, so wall-clock changes neither
  // shorten nor stretch it.
  const auto started = std::chrono::steady_clock::now();
  auto remove_both = [&] {
    remove_ignoring_failure(intent_path);
    remove_ignoring_failure(ready_path);
  };
  for (;;) {
    std::error_code ec;
    // The ready file is checked before the child's state, so a supervisor that wrote it and then
    // ended still counts as ready. The file is removed at once, because only its appearance
    // carries meaning.
    if (std::filesystem::is_regular_file(ready_path, ec)) {
      remove_ignoring_failure(ready_path);
      return base::ok();
    }
    // try_wait reports exit without blocking. An exit before the ready file appears, for example
    // after a parent mismatch in run_supervisor, fails start-up, and the message carries the exit
    // status.
    auto ended = supervisor.try_wait();
    if (!ended) {
      remove_both();
      return base::fail("Unable to inspect desktop crash recovery startup: " + ended.error());
    }
    if (*ended) {
      remove_both();
      return base::fail("Desktop crash recovery exited before it was ready: " + base::process::describe(**ended));
    }
    // With the defaults, 5000 ms of waiting at 10 ms intervals gives roughly 500 looks before
    // giving up.
    if (std::chrono::steady_clock::now() - started < delays.ready_wait) {
      std::this_thread::sleep_for(delays.ready_poll);
      continue;
    }
    (void)supervisor.kill();
    (void)supervisor.wait();
    // The supervisor has been killed and reaped just above, so removing its files leaves no
    // watcher reading a missing intent file.
    remove_both();
    return base::fail("Desktop crash recovery did not become ready in time");
  }
}

}  // namespace

// Takes ownership of the spawned child; the paths are the ones start() built, and delays is kept
// to bound stop_for_update.
Registration::Registration(std::filesystem::path intent_path, std::filesystem::path history_path,
                           base::process::Child supervisor, Delays delays)
    : m_intent_path(std::move(intent_path)),
      m_history_path(std::move(history_path)),
      m_supervisor(std::move(supervisor)),
      m_delays(delays) {}

// Only the intent file changes; the supervisor notices on its next poll, up to supervisor_poll
// (250 ms by default) later.
base::Status Registration::mark(RecoveryIntent intent) const {
  if (auto written = write_intent(m_intent_path, intent); !written)
    return base::fail("Unable to update desktop crash recovery intent: " + written.error());
  return base::ok();
}

// The hand-off is marked first; if that write fails, nothing waits and the history stays. On
// reading update_handoff, the supervisor removes the intent file and exits, and try_wait observes
// that exit.
base::Status Registration::stop_for_update() {
  if (auto marked = mark(RecoveryIntent::UpdateHandoff); !marked) return marked;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto ended = m_supervisor.try_wait();
    if (!ended) return base::fail("Unable to inspect the desktop crash supervisor before update: " + ended.error());
    if (*ended) break;
    // With the defaults, this looks every 250 ms for 5000 ms, about 20 looks, before the kill.
    if (std::chrono::steady_clock::now() - started < m_delays.stop_wait) {
      std::this_thread::sleep_for(m_delays.stop_poll);
      continue;
    }
    // A failed kill returns before the history is removed.
    if (auto killed = m_supervisor.kill(); !killed)
      return base::fail("Unable to stop the desktop crash supervisor for update: " + killed.error());
    (void)m_supervisor.wait();
    break;
  }
  // Reached both when the supervisor left by itself and after a kill; a missing history file is
  // ignored.
  remove_ignoring_failure(m_history_path);
  return base::ok();
}

// A filter by value, not by position: every other argument, including any value following a kept
// flag, is dropped. {"--start-minimized", "--x", "--autostart"} yields {"--start-minimized",
// "--autostart"}.
std::vector<std::string> safe_relaunch_args(std::span<const std::string> args) {
  std::vector<std::string> kept;
  for (const auto& arg : args)
    if (arg == "--autostart" || arg == "--start-minimized") kept.push_back(arg);
  return kept;
}

std::vector<std::string> supervisor_command_line(const std::filesystem::path& executable, pid_t parent,
                                                 const std::filesystem::path& intent_path,
                                                 const std::filesystem::path& history_path,
                                                 const std::filesystem::path& log_path,
                                                 const std::filesystem::path& ready_path,
                                                 const std::vector<std::string>& relaunch_args) {
  // These positions are the ones parse_supervisor_args reads: [1] the supervisor flag, [2] parent
  // pid, [3] intent, [4] history, [5] log, [6] ready, [7] the executable to relaunch, [8] "--".
  // Reordering here needs the same change there.
  std::vector<std::string> line{executable.string(),  std::string(kSupervisorFlag), std::to_string(parent),
                                intent_path.string(), history_path.string(),        log_path.string(),
                                ready_path.string(),  executable.string(),          "--"};
  // The relaunch arguments follow the separator unchanged and may be none, which gives a line of
  // exactly nine entries.
  line.insert(line.end(), relaunch_args.begin(), relaunch_args.end());
  return line;
}

void remove_stale_state_files(const std::filesystem::path& storage, std::int64_t now) {
  // The cutoff is now minus 86400 seconds. For now = 200000 the cutoff is 113600: a file last
  // written at 100000 is removed, while one written at 150000 stays.
  const auto cutoff = std::chrono::system_clock::time_point(std::chrono::seconds(now - kStaleSeconds));
  std::error_code ec;
  std::filesystem::directory_iterator entries(storage, ec);
  // A missing or unreadable directory is left alone without error.
  if (ec) return;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An iteration error ends the sweep; files already visited have still been handled.
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Only intent-*.state and ready-*.state match; the history, the log and any other files are
    // skipped.
    if (!(name.starts_with("intent-") || name.starts_with("ready-")) || !name.ends_with(".state")) continue;
    std::error_code time_error;
    auto modified = std::filesystem::last_write_time(it->path(), time_error);
    if (time_error) continue;
    // The file clock is converted to the system clock so it can be compared with the Unix-seconds
    // cutoff.
    auto modified_wall = std::chrono::file_clock::to_sys(modified);
    if (modified_wall < cutoff) remove_ignoring_failure(it->path());
  }
}

base::Result<Registration> start(platform::App& app, const Delays& delays) {
  // Storage is <local data dir>/crash-recovery, and both processes derive every shared path from
  // it.
  auto data = app.local_data_dir();
  if (!data) return base::fail("Unable to resolve desktop crash recovery storage: " + data.error());
  const std::filesystem::path storage = *data / kStorageDirectory;
  if (auto made = base::fs::create_directories(storage); !made)
    return base::fail("Unable to create desktop crash recovery storage: " + made.error());

  // This runs before this run's own files are written, so it can only remove files belonging to
  // other registrations.
  remove_stale_state_files(storage, static_cast<std::int64_t>(unix_timestamp()));
  base::fs::remove_stale_temporaries(storage);

  // A pid alone can repeat across runs; the random token keeps each run's file names distinct.
  auto token = draw_token();
  if (!token) return base::fail("Unable to arm desktop crash recovery: " + token.error());
  const std::string id = std::to_string(::getpid()) + "-" + *token;
  const std::filesystem::path intent_path = storage / ("intent-" + id + ".state");
  const std::filesystem::path ready_path = storage / ("ready-" + id + ".state");
  // Armed is written before the supervisor starts, so its first read already treats a
  // disappearance as a crash. Every later failure in start() deletes this file again.
  if (auto armed = write_intent(intent_path, RecoveryIntent::Armed); !armed)
    return base::fail("Unable to arm desktop crash recovery: " + armed.error());

  auto executable = app.executable_path();
  if (!executable) {
    remove_ignoring_failure(intent_path);
    return base::fail("Unable to resolve the desktop executable: " + executable.error());
  }
  const std::filesystem::path history_path = storage / kHistoryFile;
  const std::filesystem::path log_path = storage / kLogFile;
  const auto& own_args = app.args();
  // args()[0] is the program name and is skipped; an empty argument list gives no relaunch
  // arguments instead of an invalid subspan.
  std::vector<std::string> relaunch_args = own_args.empty()
                                               ? std::vector<std::string>{}
                                               : safe_relaunch_args(std::span<const std::string>(own_args).subspan(1));

  auto line =
      supervisor_command_line(*executable, ::getpid(), intent_path, history_path, log_path, ready_path, relaunch_args);
  base::process::SpawnOptions options;
  options.program = *executable;
  // The program is given separately, so the argument list drops line[0] and starts at the flag.
  options.args.assign(line.begin() + 1, line.end());
  // All three standard streams go to the null device, so the supervisor holds none of the
  // application's.
  options.stdin_mode = options.stdout_mode = options.stderr_mode = base::process::Stdio::Null;
  auto supervisor = base::process::spawn(options);
  if (!supervisor) {
    remove_ignoring_failure(intent_path);
    return base::fail("Unable to start desktop crash recovery: " + supervisor.error());
  }
  // await_ready has already removed both files on failure, so no cleanup is needed here.
  if (auto ready = await_ready(*supervisor, intent_path, ready_path, delays); !ready) return base::fail(ready.error());
  // The Registration keeps the same delays that timed the ready wait.
  return Registration(intent_path, history_path, std::move(*supervisor), delays);
}

}  // namespace crash_recovery
