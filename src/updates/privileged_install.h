#pragma once
// The administrator step of an install: `<executable> --qel-update-install
// <package file> <signature>`, started through pkexec when we may not write
// beside the installed directory. The step is given the package file and its
// signature (Base64 of the .minisig file) and nothing else: it replaces the
// directory its own program lies in, reads the package once into its own
// memory, verifies it with the key compiled into the program and installs it
// with the rules of package.h, in a directory beside the installed one that
// only the administrator can write. Nothing the user's processes do while the
// password is asked for, or afterwards, reaches what is installed.
//
// The executable links only the crash supervisor; it runs this step through
// the application library beside it (app/entry.h), which carries the
// archive and signature libraries.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "context/values.h"
#include "updates/package.h"

namespace updates {

// What the administrator step works with, besides its two arguments.
struct PrivilegedInstallSetup {
  std::filesystem::path install_dir;
  std::string public_key;  // Base64 of a minisign public-key file
  PackageLimits limits;
  // The installed program's version: a package whose signature names its
  // version must name a newer one.
  std::string installed_version = std::string(context::kAppVersion);
};

// The administrator step, given the arguments after the flag: refuses
// anything but an installed application directory of ours (named
// `qelora-desktop`, holding the program), then installs the package as
// install_package does, asking nobody else. Reports on standard error, each
// line beginning with kPrivilegedLinePrefix. The process exit status.
int run_privileged_install(const std::vector<std::string_view>& args, const PrivilegedInstallSetup& setup);

// The program's own step: the directory of the running executable, the
// updater's built-in key.
int privileged_install_main(int argc, char** argv);

}  // namespace updates
