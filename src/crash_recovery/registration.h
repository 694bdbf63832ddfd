#pragma once
// The application's side of crash recovery: it starts a supervisor (this same
// executable in supervisor mode) at start-up, waits until it is watching, and
// from then on tells it through the intent file how the application will end.
// The two processes share only files in the storage directory:
//
//   intent-<pid>-<token>.state   the application's RecoveryIntent word
//   ready-<pid>-<token>.state    written by the supervisor once it watches
//   restart-history.json         the supervisor's record of recent relaunches
//   crash-recovery.log           the supervisor's log
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/process.h"
#include "base/result.h"
#include "crash_recovery/delays.h"
#include "crash_recovery/intent.h"

namespace platform {
class App;
}

namespace crash_recovery {

inline constexpr std::string_view kStorageDirectory = "crash-recovery";
inline constexpr std::string_view kHistoryFile = "restart-history.json";
inline constexpr std::string_view kLogFile = "crash-recovery.log";

// The application's handle on its running supervisor. Dropping it neither
// signals nor waits: the supervisor keeps watching the application.
class Registration {
 public:
  // `delays` bound stop_for_update's wait.
  Registration(std::filesystem::path intent_path, std::filesystem::path history_path, base::process::Child supervisor,
               Delays delays = {});

  // Rewrites the intent file whole with the intent's word. Any thread.
  base::Status mark(RecoveryIntent intent) const;

  // Asks the supervisor to leave (update_handoff), waits up to the stop wait
  // for it and kills it after that; then removes the restart history, so the
  // installed version starts afresh. Blocks for up to about 5 s.
  base::Status stop_for_update();

  const std::filesystem::path& intent_path() const { return m_intent_path; }
  const std::filesystem::path& history_path() const { return m_history_path; }
  base::process::Child& supervisor() { return m_supervisor; }
  const Delays& delays() const { return m_delays; }

 private:
  std::filesystem::path m_intent_path;
  std::filesystem::path m_history_path;
  base::process::Child m_supervisor;
  Delays m_delays;
};

// Starts a fresh supervisor for this process and waits (up to the ready wait,
// 5 s) until it reports that it watches. Blocks its caller. The registration
// keeps `delays`.
base::Result<Registration> start(platform::App& app, const Delays& delays = {});

// The arguments a relaunched application may receive: exactly "--autostart"
// and "--start-minimized", in order and with repetitions.
std::vector<std::string> safe_relaunch_args(std::span<const std::string> args);

// The supervisor's whole argument line, program name first.
std::vector<std::string> supervisor_command_line(const std::filesystem::path& executable, pid_t parent,
                                                 const std::filesystem::path& intent_path,
                                                 const std::filesystem::path& history_path,
                                                 const std::filesystem::path& log_path,
                                                 const std::filesystem::path& ready_path,
                                                 const std::vector<std::string>& relaunch_args);

// Removes intent and ready files of any registration last modified more than a
// day before `now` (Unix seconds). Nothing else in the directory is touched.
void remove_stale_state_files(const std::filesystem::path& storage, std::int64_t now);

}  // namespace crash_recovery
