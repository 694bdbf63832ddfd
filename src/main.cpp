// Process entry: the crash-recovery supervisor mode, the administrator step of
// an update install, or the application.
//
// The executable itself links only what the first two need. The application
// lives in a shared library beside it that is loaded in application mode
// only, so a supervisor (one per running application, for its whole life)
// never maps GTK, WebKit or their dependencies, and is ready within
// milliseconds of its start.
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
#include "crash_recovery/supervisor.h"
#include "updates/swap.h"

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
#else
int app_unavailable(const std::string& why) {
  std::fprintf(stderr, "Qelora could not load its application library: %s\n", why.c_str());
  return base::exit_status::kStartupFailure;
}

// Loads the application library from the directory of this executable, as
// the kernel names it: never through a search path or the environment, so
// only the library installed with this program can be loaded.
int run_application_mode(int argc, char** argv) {
  auto executable = base::process::current_executable();
  if (!executable) return app_unavailable(executable.error());
  const std::filesystem::path library = executable->parent_path() / QEL_APP_LIBRARY_NAME;
  // Every symbol resolved now: a missing dependency fails here, with its name,
  // rather than halfway through the start.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return app_unavailable(::dlerror());
  auto entry = reinterpret_cast<QelAppEntry>(::dlsym(handle, QEL_APP_ENTRY_NAME));
  if (!entry) return app_unavailable(library.string() + " has no entry " + QEL_APP_ENTRY_NAME);
  // Never unloaded: the application's threads and exit handlers live in it
  // until the process ends.
  return entry(argc, argv);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  ignore_broken_pipes();
  if (is_supervisor_mode(argc, argv)) return run_supervisor_mode(argc, argv);
  // The administrator step of an update install, started through pkexec.
  if (argc >= 2 && std::string_view(argv[1]) == updates::kPrivilegedSwapFlag)
    return updates::run_privileged_swap(std::vector<std::string_view>(argv + 2, argv + argc));
  return run_application_mode(argc, argv);
}
