#pragma once
// Putting an unpacked version in the installed directory's place, and the
// administrator step of an install: `<executable> --qel-update-install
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
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "context/values.h"
#include "updates/package.h"

namespace updates {

inline constexpr std::string_view kPrivilegedInstallFlag = "--qel-update-install";
// How the step's own lines on standard error begin; pkexec's do not.
inline constexpr std::string_view kPrivilegedLinePrefix = "qelora-desktop update: ";

struct DirError {
  int error;
  std::string message;
};

// A fresh directory with this mode named after `stem` in `parent`.
std::expected<std::filesystem::path, DirError> make_temporary_dir(const std::filesystem::path& parent,
                                                                  const std::string& stem, unsigned mode = 0755);

// Exchanges the two directories in one step where the file system can; else
// moves the installed one aside and the new one in. Afterwards `fresh` holds
// the old version.
base::Status swap_into_place(const std::filesystem::path& fresh, const std::filesystem::path& install_dir);

// The installed directory, resolved; fails when it is not a directory.
base::Result<std::filesystem::path> installed_directory(const std::filesystem::path& install_dir);

// Removes a directory we made; a failure leaves only a hidden leftover beside
// the installed directory, never a damaged install.
void remove_quietly(const std::filesystem::path& dir);

// Whether an errno says we lack the right to write there.
bool permission_refused(int error);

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
