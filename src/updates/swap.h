#pragma once
// Putting an unpacked version in the installed directory's place. This part
// needs only the file system, so the administrator step of an install
// (`<executable> --qel-update-swap <unpacked> <install_dir>`) runs without the
// updater's network, signature and archive libraries.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace updates {

inline constexpr std::string_view kPrivilegedSwapFlag = "--qel-update-swap";

struct DirError {
  int error;
  std::string message;
};

// A fresh directory (mode 0755) named after `stem` in `parent`.
std::expected<std::filesystem::path, DirError> make_temporary_dir(const std::filesystem::path& parent,
                                                                  const std::string& stem);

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

// The privileged helper's work, run as `<executable> --qel-update-swap
// <unpacked> <install_dir>`: copies the unpacked directory beside install_dir
// and swaps it in as install_package does. The process exit status.
int run_privileged_swap(const std::vector<std::string_view>& args);

}  // namespace updates
