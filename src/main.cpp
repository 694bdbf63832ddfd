// Process entry: the crash-recovery supervisor mode, the administrator step of
// an update install, or the application.
//
// The executable itself links only what the supervisor needs. The
// application lives in a shared library beside it that is loaded in
// application mode and for the administrator step only, so a supervisor (one
// per running application, for its whole life) never maps GTK, WebKit, the
// archive or the signature libraries, and is ready within milliseconds of its
// start. Test builds of the program carry the application inside the
// executable instead: the build links one of two definitions of the
// application's modes (app_modes.h).
#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "app_modes.h"
#include "crash_recovery/supervisor.h"
#include "updates/privileged_install.h"

namespace {

// A write to a child whose input has closed must fail with an error, never end the host.
void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGPIPE, &action, nullptr);
}

// The first argument after the program path, byte for byte; a text that is
// not UTF-8 can never equal the flag.
bool is_supervisor_mode(int argc, char** argv) {
  return argc >= 2 && std::string_view(argv[1]) == crash_recovery::kSupervisorFlag;
}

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
  if (argc >= 2 && std::string_view(argv[1]) == updates::kPrivilegedInstallFlag)
    return run_update_install_mode(argc, argv);
  return run_application_mode(argc, argv);
}
