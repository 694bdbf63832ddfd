// The application's modes for the product: the application lives in a shared
// library beside the executable, loaded only in these modes.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/entry.h"
#include "app_modes.h"
#include "base/exit_status.h"
#include "base/process/process.h"
#include "base/result.h"
#include "updates/privileged_install.h"

namespace {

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

}  // namespace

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
