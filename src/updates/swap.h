#pragma once
// Putting an unpacked version in the installed directory's place: the
// directories an install makes beside the installed one, and the exchange.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace updates {

struct DirError {
  int error;
  std::string message;
};

// A fresh directory with this mode in `parent`, named after `stem` and this
// process: "<stem>-<pid>-XXXXXX", so that a leftover tells whose it was.
std::expected<std::filesystem::path, DirError> make_temporary_dir(const std::filesystem::path& parent,
                                                                  const std::string& stem, unsigned mode = 0755);

// Removes from `parent` the directories make_temporary_dir made with this
// stem for processes that are no longer running (an install or download cut
// short by a kill leaves its directory), as base::fs judges the settings
// writer's temporaries. Only directories of our own user, never a link;
// failures are ignored.
void remove_stale_temporary_dirs(const std::filesystem::path& parent, std::string_view stem);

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

}  // namespace updates
