#pragma once
// The crash-recovery supervisor: a second process of the executable that
// watches the application (its parent) and, when the application has gone
// while its intent still said "armed", relaunches it within limits. One
// thread; no window, web view or async runtime.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "crash_recovery/delays.h"
#include "crash_recovery/intent.h"

namespace crash_recovery {

// The first argument after the program path that makes the process a
// supervisor; the registration starts it with this, the process entry looks
// for it.
inline constexpr std::string_view kSupervisorFlag = "--qel-crash-supervisor";
inline constexpr std::uint64_t kMaxRestarts = 3;
inline constexpr std::uint64_t kRestartWindowSeconds = 600;
inline constexpr std::uintmax_t kLogRotateBytes = 262'144;

struct SupervisorArgs {
  std::filesystem::path intent_path;
  std::filesystem::path history_path;
  std::filesystem::path log_path;
  std::filesystem::path ready_path;
  std::filesystem::path executable;
  std::vector<std::string> relaunch_args;
  std::uint32_t parent_pid = 0;
  // Not on the argument line: the supervisor runs with the program's periods.
  Delays delays;
};

struct NotSupervisorMode {};
struct SupervisorArgsError {
  std::string message;
};
using ParsedSupervisorArgs = std::variant<NotSupervisorMode, SupervisorArgs, SupervisorArgsError>;

// The process's arguments, program name first.
ParsedSupervisorArgs parse_supervisor_args(const std::vector<std::string>& args);

// Watches until the parent's end is decided; returns when the watch is over.
base::Status run_supervisor(SupervisorArgs args);

// The whole supervisor mode of the process entry: parse, run, log and report a
// failure. Returns the exit status: 0, or 1 on any failure.
int supervisor_main(const std::vector<std::string>& args);

base::Result<RecoveryIntent> read_intent(const std::filesystem::path& path);

struct RestartHistory {
  std::vector<std::uint64_t> restart_timestamps;  // Unix seconds, oldest first
};

// Missing, unreadable or malformed: empty.
RestartHistory load_history(const std::filesystem::path& path);
base::Status save_history(const std::filesystem::path& path, const std::vector<std::uint64_t>& timestamps);
// Removes the file; failures are ignored.
void clear_history(const std::filesystem::path& path);

struct Relaunch {
  std::uint32_t attempt = 0;           // 1, 2 or 3
  std::chrono::milliseconds delay{0};  // 1, 2 or 4 relaunch units
};
struct Suppressed {};
using CrashDecision = std::variant<Relaunch, Suppressed>;

// Prunes the history to the last 600 s before `now`, and either records this
// crash (relaunch) or, with 3 relaunches in the window, suppresses it.
base::Result<CrashDecision> record_crash_and_decide(const std::filesystem::path& history_path, std::uint64_t now,
                                                    const Delays& delays = {});

// Appends "timestamp=<now> <event>\n", rotating a log of 262,144 bytes or more
// to "<name>.log.previous" first. Never fails.
void append_log(const std::filesystem::path& log_path, std::string_view event);

// Wall-clock seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_timestamp();

// The message with every carriage return and line feed made a space.
std::string single_line(std::string_view message);

}  // namespace crash_recovery
