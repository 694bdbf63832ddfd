// Process entry: the crash-recovery supervisor mode, the administrator step of
// an update install, or the application.
//
// The executable itself links only what the supervisor needs. The
// application lives in a shared library beside it that is loaded in
// application mode and for the administrator step only, so a supervisor (one
// per running application, for its whole life) never maps GTK, WebKit, the
// archive or the signature libraries, and is ready within milliseconds of its
// start.
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/entry.h"
#include "base/exit_status.h"
#include "base/process/process.h"
#include "base/result.h"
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

#ifdef QEL_APP_LINKED_IN
// Test builds of the program carry the application inside the executable.
int run_application_mode(int argc, char** argv) { return qelora_desktop_app_main(argc, argv); }
int run_update_install_mode(int argc, char** argv) { return qelora_desktop_update_install_main(argc, argv); }
#else
// Loads the application library from the directory of this executable, as
// the kernel names it: never through a search path or the environment, so
// only the library installed with this program can be loaded. Returns its
// entry of that name, or why there is none.
base::Result<QelAppEntry> load_entry(const char* name) {
  auto executable = base::process::current_executable();
  if (!executable) return base::fail(executable.error());
  const std::filesystem::path library = executable->parent_path() / QEL_APP_LIBRARY_NAME;
  // Every symbol resolved now: a missing dependency fails here, with its name,
  // rather than halfway through the start.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return base::fail(::dlerror());
  auto entry = reinterpret_cast<QelAppEntry>(::dlsym(handle, name));
  if (!entry) return base::fail(library.string() + " has no entry " + name);
  // Never unloaded: the application's threads and exit handlers live in it
  // until the process ends.
  return entry;
}

int run_application_mode(int argc, char** argv) {
  auto entry = load_entry(QEL_APP_ENTRY_NAME);
  if (!entry) {
    std::fprintf(stderr, "Qelora could not load its application library: %s\n", entry.error().c_str());
    return base::exit_status::kStartupFailure;
  }
  return (*entry)(argc, argv);
}

int run_update_install_mode(int argc, char** argv) {
  auto entry = load_entry(QEL_UPDATE_INSTALL_ENTRY_NAME);
  if (!entry) {
    std::fprintf(stderr, "%scannot load the application library: %s\n",
                 std::string(updates::kPrivilegedLinePrefix).c_str(), entry.error().c_str());
    return base::exit_status::kFailure;
  }
  return (*entry)(argc, argv);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  ignore_broken_pipes();
  if (is_supervisor_mode(argc, argv)) return run_supervisor_mode(argc, argv);
  // The administrator step of an update install, started through pkexec.
  if (argc >= 2 && std::string_view(argv[1]) == updates::kPrivilegedInstallFlag)
    return run_update_install_mode(argc, argv);
  return run_application_mode(argc, argv);
}
