#pragma once
// Whole-file operations. Any thread. Error texts are the system's description
// of the failure ("Permission denied", "No such file or directory", ...), so
// callers can put them after their own prefix.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::fs {

// The system's text for an errno value.
std::string error_text(int errnum);

// Replaces the file's content as a whole: writes a temporary file with a
// unique name in the same directory, flushes it to disk and renames it over
// `path`. Readers see either the old or the new content, never a mix or a
// truncated file; two writers at once leave one of the two contents complete.
// The temporary file is removed on every failure. An existing file's
// permission bits are kept; a symbolic link at `path` is followed, so the file
// it points to is replaced and the link stays.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Appends to the file, creating it when missing.
Status append_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates the directory and all missing parents; an existing directory is fine.
Status create_directories(const std::filesystem::path& path);

}  // namespace base::fs
