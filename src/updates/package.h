#pragma once
// Installing an update package over the installed application directory.
// Blocking; any thread.
//
// The package is a minisign-signed, gzip-compressed tar archive whose entries
// all sit under one top directory named like the install directory
// (`qelora-desktop/`, as scripts/make-release packs it). An entry under any
// other first component refuses the package: dropping an unknown first
// component would install whatever another directory held.
//
// What is unpacked is exactly what was verified: the package file is read
// once into memory, the signature is checked over those bytes, and those
// bytes are unpacked; changing the file afterwards changes nothing.
//
// Every entry is judged before anything is written, against the tree the
// whole package makes. A later entry of a path replaces an earlier one, as
// tar does; a hard link keeps the file its target named when the link came.
// One bad entry refuses the whole package, naming the entry:
// - a path must be relative, without "..", and never lead through a symbolic
//   link or a file of the package;
// - only directories, regular files, symbolic and hard links;
// - a symbolic link must have a relative target that stays inside the new
//   directory when resolved through the package's other links, as they stand
//   at the end (a chain of links is followed link by link);
// - a hard link must name a regular file the package made before it;
// - a non-directory never replaces a directory that holds entries;
// - a name or link target within the system's path limit, each component
//   within its name limit (judged as the header is read);
// - at most `max_entries` entries (a directory a name implies without a
//   header of its own counts as one) and `max_unpacked_bytes` of file content;
// - the top directory must hold the program (`qelora-desktop`, an executable
//   regular file) and the application library (a regular file): a package
//   without them would leave nothing that can start, or update again.
//
// Modes: directories 0755; files 0755 when the package gave them any execute
// bit, else 0644; never a setuid, setgid or sticky bit, and never an owner
// from the package. Links as they are. Directories are made first, then the
// files' contents, then hard links, then symbolic links, so nothing is ever
// written through a link.
//
// The check costs time in proportion to the package and memory in proportion
// to its caps; a package whose check finds no memory is refused as well.
//
// The tree is unpacked into a private directory beside the installed one
// (same file system) and exchanged with it in one rename, so that an install
// cut short leaves either the old or the new directory complete. Whatever
// the outcome, the private directory (with the old version, after a swap) is
// removed: a refused package leaves nothing behind.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace updates {

// The administrator step of an install (privileged_install.h): its flag, and
// how its own lines on standard error begin (pkexec's do not).
inline constexpr std::string_view kPrivilegedInstallFlag = "--qel-update-install";
inline constexpr std::string_view kPrivilegedLinePrefix = "qelora-desktop update: ";

// The application library beside the program (the process entry loads it).
inline constexpr std::string_view kAppLibraryName = "libqelora-desktop-app.so";

inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;
inline constexpr std::uint64_t kMaxPackageEntries = 100000;

// What a package may cost; tests pass lower ones.
struct PackageLimits {
  std::uint64_t max_package_bytes = kMaxPackageBytes;    // the package file itself
  std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes;  // the contents of all its files together
  std::uint64_t max_entries = kMaxPackageEntries;
};

// Installs with administrator rights, for installs where we may not write
// beside the installed directory. It gets the package file and its signature
// only: the administrator step reads, verifies and unpacks them itself.
using PrivilegedSwap =
    std::function<base::Status(const std::filesystem::path& package_file, std::string_view signature_base64,
                               const std::filesystem::path& install_dir)>;

// pkexec, given an argument vector (never a shell string): our own executable
// in its privileged-install mode, which replaces the directory it lies in;
// install_dir must be that directory. Fails with the permission error when
// pkexec is not installed; a refusal of the administrator step carries its
// description.
base::Status pkexec_swap(const std::filesystem::path& package_file, std::string_view signature_base64,
                         const std::filesystem::path& install_dir);

struct InstallOptions {
  std::string public_key;  // Base64 of a minisign public-key file
  // Empty: a lack of permission fails the install.
  PrivilegedSwap privileged = pkexec_swap;
  PackageLimits limits;
};

// Verifies the package file against the signature and puts its tree in
// install_dir's place. When the directory beside install_dir cannot be
// written for lack of permission, `options.privileged` does the whole
// install instead (once the package has verified here, so that a package
// that would be refused never asks for administrator rights).
base::Status install_package(const std::filesystem::path& package_file, std::string_view signature_base64,
                             const std::filesystem::path& install_dir, const InstallOptions& options);

}  // namespace updates
