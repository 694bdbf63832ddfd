// Process entry: the crash-recovery supervisor mode, the administrator step of
// an update install, or the application.
#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/application.h"
#include "crash_recovery/supervisor.h"
#include "updates/package.h"

namespace {

constexpr std::string_view kSupervisorFlag = "--qel-crash-supervisor";

// A write to a child whose input has closed must fail with an error, never end the host.
void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGPIPE, &action, nullptr);
}

// The first argument after the program path, byte for byte; a text that is
// not UTF-8 can never equal the flag.
bool is_supervisor_mode(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == kSupervisorFlag; }

// Parses the argument line and watches the parent; no component, window or
// settings file is touched. A failure is logged (once the log path is known)
// and reported on standard error; the status is 0 or 1.
int run_supervisor_mode(int argc, char** argv) {
  return crash_recovery::supervisor_main(std::vector<std::string>(argv, argv + argc));
}

}  // namespace

int main(int argc, char** argv) {
  ignore_broken_pipes();
  if (is_supervisor_mode(argc, argv)) return run_supervisor_mode(argc, argv);
  // The administrator step of an update install, started through pkexec.
  if (argc >= 2 && std::string_view(argv[1]) == updates::kPrivilegedSwapFlag)
    return updates::run_privileged_swap(std::vector<std::string_view>(argv + 2, argv + argc));
  return app::run_application(argc, argv);
}
