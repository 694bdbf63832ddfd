/*
 * Runs the supervisor side of crash recovery. supervisor_main parses the positional line that
 * supervisor_command_line builds. run_supervisor then logs, checks that its parent is the given
 * pid, writes the ready file and polls the intent file while the parent lives. When the parent
 * goes, the intent's last word decides: a clean exit or restart clears the restart history, an
 * update hand-off just leaves, and Armed counts as a crash. A crash is recorded in the JSON
 * history, and a capped number of relaunches per window follow, each after a doubling delay and
 * with environment variables naming the attempt. Each step is logged as a key=value line in a
 * rotated log.
 */
#include "crash_recovery/supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/exit_status.h"
#include "base/fs.h"
#include "base/json/fields.h"
#include "base/json/write.h"
#include "base/process/process.h"
#include "base/text.h"
#include "context/values.h"
#include "crash_recovery/delays.h"

namespace crash_recovery {

namespace {

constexpr std::string_view kIncomplete = "Desktop crash supervisor arguments are incomplete";
constexpr std::string_view kBadParent = "Desktop crash supervisor parent PID is invalid";
constexpr std::string_view kNoSeparator = "Desktop crash supervisor argument separator is missing";

void remove_ignoring_failure(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Replaces the final extension: "crash-recovery.log" becomes "crash-recovery.log.previous".
std::filesystem::path previous_log_path(std::filesystem::path log_path) {
  return log_path.replace_extension("log.previous");
}

// The relaunched application inherits this environment plus the crash-recovered variable set to
// "1" and the attempt number, for example "2" for the second relaunch in the window. It gets only
// the filtered relaunch arguments and null standard streams.
base::Status relaunch(const SupervisorArgs& args, std::uint32_t attempt) {
  base::process::SpawnOptions options;
  options.program = args.executable;
  options.args = args.relaunch_args;
  options.env = base::process::Environment::inherit_plus(
      {{std::string(context::kRecoveredFromCrashVariable), "1"},
       {std::string(context::kCrashRecoveryAttemptVariable), std::to_string(attempt)}});
  options.stdin_mode = options.stdout_mode = options.stderr_mode = base::process::Stdio::Null;
  auto child = base::process::spawn(options);
  // Only a failed spawn is an error; what the child does afterwards is not observed.
  if (!child) return base::fail(child.error());
  // Not waited for: the relaunched application outlives this process and
  // starts a supervisor of its own.
  return base::ok();
}

}  // namespace

// Replaces each CR and LF with one space, keeping the length, so "a\r\nb" becomes "a  b"; an error
// text then stays on a single log line.
std::string single_line(std::string_view message) {
  std::string out(message);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

ParsedSupervisorArgs parse_supervisor_args(const std::vector<std::string>& args) {
  // Without the flag at [1], this is an ordinary application run, not an error.
  if (args.size() < 2 || args[1] != kSupervisorFlag) return NotSupervisorMode{};
  // Nine entries is the minimum: program, flag, six values and the separator.
  if (args.size() < 9) return SupervisorArgsError{std::string(kIncomplete)};
  std::optional<std::uint32_t> parent;
  // A pid text that is not UTF-8 or not a plain decimal u32 leaves parent empty; 0 is refused as
  // well.
  if (base::text::is_valid_utf8(args[2])) parent = base::text::parse_decimal_u32(args[2]);
  if (!parent || *parent == 0) return SupervisorArgsError{std::string(kBadParent)};
  if (args[8] != "--") return SupervisorArgsError{std::string(kNoSeparator)};
  SupervisorArgs parsed;
  parsed.intent_path = args[3];
  parsed.history_path = args[4];
  parsed.log_path = args[5];
  parsed.ready_path = args[6];
  parsed.executable = args[7];
  // Everything after the separator, possibly nothing, is passed through to the relaunch.
  parsed.relaunch_args.assign(args.begin() + 9, args.end());
  parsed.parent_pid = *parent;
  return parsed;
}

// The text is trimmed before matching, so the newline the application writes after the word is
// accepted. Anything else, including an empty file, is an error, which the poll loop retries on
// its next pass.
base::Result<RecoveryIntent> read_intent(const std::filesystem::path& path) {
  auto text = base::fs::read_small_file(path);
  if (!text) return base::fail("Unable to read recovery intent: " + text.error());
  if (!base::text::is_valid_utf8(*text))
    return base::fail("Unable to read recovery intent: the file is not valid UTF-8");
  auto intent = intent_from_word(base::text::trim(*text));
  if (!intent) return base::fail("Recovery intent is invalid");
  return *intent;
}

namespace {

// The history file: {"restart_timestamps":[...]}.
const base::json::Fields<RestartHistory>& history_fields() {
  // Built once on first use; the single field is required, so a file without it fails to parse.
  static const auto fields = base::json::Fields<RestartHistory>("struct RestartHistory")
                                 .required("restart_timestamps", &RestartHistory::restart_timestamps);
  return fields;
}

}  // namespace

RestartHistory load_history(const std::filesystem::path& path) {
  auto text = base::fs::read_small_file(path);
  // A missing, unreadable or malformed history reads as empty, so it counts as no recent
  // relaunches rather than failing recovery.
  if (!text) return {};
  auto history = history_fields().parse(*text);
  if (!history) return {};
  return std::move(*history);
}

base::Status save_history(const std::filesystem::path& path, const std::vector<std::uint64_t>& timestamps) {
  // The whole history is rewritten each time, never appended to.
  auto text = base::json::compact(history_fields().write(RestartHistory{timestamps}));
  if (!text) return base::fail("Unable to serialize desktop crash recovery history: " + text.error());
  if (auto written = base::fs::write_file_atomic(path, *text); !written)
    return base::fail("Unable to save desktop crash recovery history: " + written.error());
  return base::ok();
}

void clear_history(const std::filesystem::path& path) { remove_ignoring_failure(path); }

base::Result<CrashDecision> record_crash_and_decide(const std::filesystem::path& history_path, std::uint64_t now,
                                                    const Delays& delays) {
  // The window start clamps at 0 when now is smaller than the window, so the unsigned subtraction
  // cannot wrap.
  const std::uint64_t oldest = now >= kRestartWindowSeconds ? now - kRestartWindowSeconds : 0;
  std::vector<std::uint64_t> kept;
  // Entries outside [oldest, now], both old ones and any in the future, are dropped and not
  // written back.
  for (std::uint64_t t : load_history(history_path).restart_timestamps)
    if (t >= oldest && t <= now) kept.push_back(t);
  // At the cap, the pruned list is saved without this crash and no relaunch follows; later crashes
  // stay suppressed until entries age out of the window.
  if (kept.size() >= kMaxRestarts) {
    if (auto saved = save_history(history_path, kept); !saved) return base::fail(saved.error());
    return CrashDecision{Suppressed{}};
  }
  kept.push_back(now);
  if (auto saved = save_history(history_path, kept); !saved) return base::fail(saved.error());
  // The attempt is the count including this crash: 1 for the first crash in the window.
  auto attempt = static_cast<std::uint32_t>(kept.size());
  // The delay doubles with each attempt: with a 1000 ms unit, attempts 1, 2 and 3 wait 1000, 2000
  // and 4000 ms.
  return CrashDecision{Relaunch{attempt, delays.relaunch_unit * (1 << (attempt - 1))}};
}

std::uint64_t unix_timestamp() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch gives 0 instead of wrapping the unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void append_log(const std::filesystem::path& log_path, std::string_view event) {
  std::error_code ec;
  auto size = std::filesystem::file_size(log_path, ec);
  // Rotation keeps one older file: the previous one is removed, then the current log is renamed.
  // If the rename fails, the error is ignored and the line goes to the current log.
  if (!ec && size >= kLogRotateBytes) {
    auto previous = previous_log_path(log_path);
    remove_ignoring_failure(previous);
    std::filesystem::rename(log_path, previous, ec);
  }
  std::string line = "timestamp=" + std::to_string(unix_timestamp()) + " " + std::string(event) + "\n";
  // The file is created on first use; if it cannot be opened, the event is dropped without error.
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write, so lines of supervisors sharing the log never interleave.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

base::Status run_supervisor(SupervisorArgs args) {
  // This is logged before any check, so even a supervisor that fails at once leaves a line.
  append_log(args.log_path, "event=supervisor_started parent_pid=" + std::to_string(args.parent_pid));

  const pid_t observed = base::process::parent_pid();
  // The given pid must be this process's actual parent. Otherwise the supervisor fails before
  // writing the ready file, and start() sees that as an early exit.
  if (observed != static_cast<pid_t>(args.parent_pid))
    return base::fail("Desktop crash supervisor parent mismatch: expected " + std::to_string(args.parent_pid) +
                      ", observed " + std::to_string(observed));

  // Only the file's existence matters, and only until the application's next
  // look (at most 10 ms): the application waits for this, the disk need not.
  if (auto ready = base::fs::write_file_atomic(args.ready_path, "ready\n", base::fs::Durability::NotSynced); !ready)
    return base::fail("Unable to confirm desktop crash recovery readiness: " + ready.error());

  // Only the hand-off is obeyed while the parent runs; a read that fails
  // (a rewrite in progress, garbage) is looked at again on the next poll. A
  // file that has not changed since its last read holds the same word, so most
  // polls only look at the file's version: every mark puts a new file in place.
  std::optional<base::fs::FileVersion> last_read;
  for (;;) {
    // A missing version (no file, or one that cannot be examined) forces a read on every poll.
    const auto version = base::fs::file_version(args.intent_path);
    if (!version || version != last_read) {
      auto intent = read_intent(args.intent_path);
      // An update hand-off is obeyed at once, while the parent still runs; the intent file is
      // removed and the history is kept.
      if (intent && *intent == RecoveryIntent::UpdateHandoff) {
        append_log(args.log_path, "event=supervisor_update_handoff");
        remove_ignoring_failure(args.intent_path);
        return base::ok();
      }
      // The version is remembered only after a successful read, so a failed read is retried next
      // poll even if the file has not changed.
      last_read = intent ? version : std::nullopt;
    }
    // A changed parent pid is taken to mean the application has ended.
    if (base::process::parent_pid() != observed) break;
    std::this_thread::sleep_for(args.delays.supervisor_poll);
  }

  // The parent has gone: its last word decides.
  auto intent = read_intent(args.intent_path);
  // This is one fresh read, regardless of what the poll loop saw; a failed read here ends the
  // supervisor with an error and no relaunch.
  if (!intent)
    return base::fail("Unable to read desktop crash recovery intent '" + args.intent_path.string() +
                      "': " + intent.error());
  // Removed after reading, so the file does not outlive the application that wrote it.
  remove_ignoring_failure(args.intent_path);
  switch (*intent) {
    case RecoveryIntent::CleanExit:
      // An orderly end resets the crash count, so the next crash starts again at attempt 1.
      clear_history(args.history_path);
      append_log(args.log_path, "event=clean_exit");
      return base::ok();
    case RecoveryIntent::Restart:
      // The shell starts the new instance itself.
      clear_history(args.history_path);
      append_log(args.log_path, "event=intentional_restart");
      return base::ok();
    case RecoveryIntent::UpdateHandoff:
      // The history is left as is; stop_for_update removes it itself.
      append_log(args.log_path, "event=supervisor_update_handoff");
      return base::ok();
    // Armed at this point means the application vanished without saying how, which is treated as a
    // crash.
    case RecoveryIntent::Armed:
      break;
  }

  auto decision = record_crash_and_decide(args.history_path, unix_timestamp(), args.delays);
  if (!decision) return base::fail(decision.error());
  // When suppressed, the limits are logged and the supervisor ends without relaunching.
  if (std::holds_alternative<Suppressed>(*decision)) {
    append_log(args.log_path, "event=crash_loop_suppressed max_restarts=" + std::to_string(kMaxRestarts) +
                                  " window_seconds=" + std::to_string(kRestartWindowSeconds));
    return base::ok();
  }
  const auto& relaunch_after = std::get<Relaunch>(*decision);
  const std::string attempt = std::to_string(relaunch_after.attempt);
  append_log(args.log_path, "event=crash_detected recovery_attempt=" + attempt +
                                " delay_ms=" + std::to_string(relaunch_after.delay.count()));
  // The back-off sleep happens in this process, after the application has already gone.
  std::this_thread::sleep_for(relaunch_after.delay);
  // A failed spawn is logged here and logged again by supervisor_main as supervisor_failed.
  if (auto started = relaunch(args, relaunch_after.attempt); !started) {
    append_log(args.log_path, "event=relaunch_failed recovery_attempt=" + attempt);
    return base::fail("Unable to relaunch Qelora after a crash: " + started.error());
  }
  append_log(args.log_path, "event=relaunch_started recovery_attempt=" + attempt);
  return base::ok();
}

int supervisor_main(const std::vector<std::string>& args) {
  // Failures always go to stderr; once the arguments have parsed, they also go to the log.
  auto report = [](const std::string& message) {
    base::text::write_stderr_line("Qelora crash supervisor failed: " + message);
  };
  auto parsed = parse_supervisor_args(args);
  if (auto* error = std::get_if<SupervisorArgsError>(&parsed)) {
    report(error->message);
    return base::exit_status::kFailure;
  }
  auto* supervisor_args = std::get_if<SupervisorArgs>(&parsed);
  // A NotSupervisorMode result reaching this point is reported as incomplete arguments and exits
  // with failure.
  if (!supervisor_args) {
    report(std::string(kIncomplete));
    return base::exit_status::kFailure;
  }
  // Copied before the arguments are moved into run_supervisor, so the failure line can still be
  // logged.
  const std::filesystem::path log_path = supervisor_args->log_path;
  auto ran = run_supervisor(std::move(*supervisor_args));
  if (ran) return base::exit_status::kSuccess;
  append_log(log_path, "event=supervisor_failed error=" + single_line(ran.error()));
  report(ran.error());
  return base::exit_status::kFailure;
}

}  // namespace crash_recovery
