#pragma once
// Whole-file operations. Any thread. Error texts are the system's description
// of the failure ("Permission denied", "No such file or directory", ...), so
// callers can put them after their own prefix.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace base::fs {

// Replaces the file's content as a whole: writes a temporary file with a
// unique name in the same directory, flushes it to disk and renames it over
// `path`. Readers see either the old or the new content, never a mix or a
// truncated file; two writers at once leave one of the two contents complete.
// The temporary file is removed on every failure. An existing file's
// permission bits are kept; a symbolic link at `path` is followed, so the file
// it points to is replaced and the link stays.
//
// Synced waits until the content and the rename are on disk; NotSynced skips
// that wait, for files whose content must not outlive a machine crash anyway
// (readers still see the old or the new content whole).
enum class Durability { Synced, NotSynced };
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         Durability durability = Durability::Synced);

// Appends to the file, creating it when missing.
Status append_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// The most read_small_file reads by default: far above any state file the
// program writes, far below what would slow the start down.
inline constexpr std::size_t kSmallFileLimit = 1024 * 1024;

// The whole file as bytes, for the program's own state files: only a regular
// file (a symbolic link to one is followed) of at most `limit` bytes. Anything
// else, such as a directory, a FIFO, a device or a larger file, is an error at
// once, without waiting for a writer or reading it.
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit = kSmallFileLimit);

// What tells one content of a file from the next without reading it: the
// file's identity (write_file_atomic puts a new one in place every time), its
// size and its modification and change times. Two equal versions hold the same
// bytes unless the file was rewritten in place, with the same size, within one
// tick of the file system's clock.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileVersion&) const = default;
};
// The version of the file at `path` (a symbolic link is followed), or nothing
// when it cannot be looked at (missing, no permission).
std::optional<FileVersion> file_version(const std::filesystem::path& path);

// Removes from `dir` the temporaries write_file_atomic leaves behind when its
// process dies between creating and renaming one (".<name>.tmp-<pid>-<n>"),
// of every process that is no longer running. Only regular files are removed;
// failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& dir);

// Whether the process that left something named after its id is gone: no
// process has that id any more. The test write_file_atomic's leftovers are
// judged by, for other leftovers named after their process. Never true of
// this process itself.
bool process_is_gone(pid_t pid);

// Creates the directory and all missing parents; an existing directory is fine.
Status create_directories(const std::filesystem::path& path);

}  // namespace base::fs
