/*
 * Makes the private directories that an install or download uses beside the installed directory,
 * puts an unpacked version in the installed one's place, and removes such directories again.
 * make_temporary_dir names each directory after a stem and the process id, and temporary_dir_owner
 * reads that id back so that remove_stale_temporary_dirs can find leftovers whose process is gone.
 * swap_into_place exchanges the two directories atomically where renameat2 allows it, and
 * otherwise falls back to three renames; either way the old version ends up at the fresh path.
 * remove_quietly deletes a tree one open directory at a time: read_level clears each directory's
 * non-directory entries, and a stack of Level records guides the walk back up.
 */
#include "updates/swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// The process id in a name make_temporary_dir made with the stem
// ("<stem>-<pid>-XXXXXX"), or 0.
pid_t temporary_dir_owner(std::string_view name, std::string_view stem) {
  // Example with the stem ".x": ".x-4321-a1B2c3" yields 4321, while ".xy-4321-a1B2c3", ".x-4321"
  // and ".x--a1B2c3" each yield 0.
  if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '-') return 0;
  name.remove_prefix(stem.size() + 1);
  const auto dash = name.find('-');
  // The pid may have at most nine digits, so its value always fits both long and pid_t, and stol
  // cannot throw on it.
  if (dash == std::string_view::npos || dash == 0 || dash > 9) return 0;
  const auto pid = name.substr(0, dash), unique = name.substr(dash + 1);
  if (pid.find_first_not_of("0123456789") != std::string_view::npos || unique.size() != 6) return 0;
  for (char c : unique)
    if (!std::isalnum(static_cast<unsigned char>(c))) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

// A directory being removed: what it is, its name in its parent, and the
// directories in it still to go.
struct Level {
  // Holds the device and inode, which are compared after climbing through ".." to make sure the
  // parent reached is the one that was read.
  std::pair<dev_t, ino_t> identity;
  std::string name;
  std::vector<std::string> dirs;
};

std::optional<std::pair<dev_t, ino_t>> identity_of(int dir) {
  struct stat info {};
  if (::fstat(dir, &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// Reads the open directory once: removes every entry but its directories,
// which it returns.
std::optional<Level> read_level(int dir) {
  auto identity = identity_of(dir);
  if (!identity) return std::nullopt;
  // fdopendir takes ownership of the descriptor it is given, and closedir closes it, so a
  // duplicate is read; the caller's descriptor stays open for fstatat and unlinkat.
  const int reading = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (reading < 0) return std::nullopt;
  DIR* stream = ::fdopendir(reading);
  if (!stream) {
    ::close(reading);
    return std::nullopt;
  }
  Level level{*identity, {}, {}};
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems report no type here. fstatat without following links then decides, so a
    // symbolic link to a directory is unlinked rather than descended into.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_dir = ::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    if (is_dir)
      level.dirs.emplace_back(name);
    else
      (void)::unlinkat(dir, entry->d_name, 0);
  }
  ::closedir(stream);
  return level;
}

}  // namespace

void remove_stale_temporary_dirs(const fs::path& parent, std::string_view stem) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names whose recorded process base::fs judges to be gone go on to the checks below.
    if (!base::fs::process_is_gone(temporary_dir_owner(name, stem))) continue;
    struct stat info {};
    // lstat does not follow links, so a link named like a leftover never counts as a directory
    // here and is skipped, as is a directory owned by another user.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    remove_quietly(it->path());
  }
}

void remove_quietly(const fs::path& dir) {
  // Each directory is read once, by its own open descriptor: its other
  // entries go as they come, its directories are noted and each goes once it
  // is empty. Only one directory is open at a time, the way back up is
  // through "..", which must be the directory that was read, and no path is
  // walked again, however deep the tree.
  base::Fd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at) {
    // O_NOFOLLOW gives ELOOP for a symbolic link, and ENOTDIR means a non-directory. In either
    // case the name itself is unlinked, never what a link points at.
    if (errno == ENOTDIR || errno == ELOOP) (void)::unlink(dir.c_str());
    return;
  }
  std::vector<Level> levels;
  // If the top directory cannot be read, the loop is skipped and only the final rmdir is tried.
  if (auto top = read_level(at.get())) levels.push_back(std::move(*top));
  while (!levels.empty()) {
    if (!levels.back().dirs.empty()) {
      const std::string name = std::move(levels.back().dirs.back());
      levels.back().dirs.pop_back();
      base::Fd down(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A subdirectory that cannot be opened or read stays. Every directory above it then stays
      // too, because removing a directory that is not empty fails.
      if (!down) continue;
      auto next = read_level(down.get());
      if (!next) continue;
      next->name = name;
      at = std::move(down);
      levels.push_back(std::move(*next));
      continue;
    }
    if (levels.size() == 1) break;
    base::Fd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // If ".." is no longer the directory that was read one level up (the tree was moved in the
    // meantime), the walk stops instead of deleting somewhere else.
    if (!up || identity_of(up.get()) != levels[levels.size() - 2].identity) return;
    (void)::unlinkat(up.get(), levels.back().name.c_str(), AT_REMOVEDIR);
    at = std::move(up);
    levels.pop_back();
  }
  // The last open descriptor is released before the top directory is removed by its path.
  at.reset();
  (void)::rmdir(dir.c_str());
}

// EROFS counts as well: a read-only file system refuses the write just as a missing right does.
bool permission_refused(int error) { return error == EACCES || error == EPERM || error == EROFS; }

std::expected<fs::path, DirError> make_temporary_dir(const fs::path& parent, const std::string& stem, unsigned mode) {
  std::string pattern = (parent / (stem + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters and creates the directory with mode 0700; chmod then
  // sets the mode that was asked for, 0755 by default.
  if (!::mkdtemp(pattern.data())) {
    int error = errno;
    return std::unexpected(
        DirError{error, "cannot create a directory in " + parent.string() + ": " + errno_text(error)});
  }
  ::chmod(pattern.c_str(), static_cast<mode_t>(mode));
  return fs::path(pattern);
}

base::Status swap_into_place(const fs::path& fresh, const fs::path& install_dir) {
  // RENAME_EXCHANGE swaps both names in one step, so there is never a moment without an installed
  // directory.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) return base::ok();
  int error = errno;
  // EINVAL and ENOSYS mean the file system or kernel does not offer the exchange; any other error
  // is a refusal and is reported.
  if (error != EINVAL && error != ENOSYS)
    return base::fail("cannot move the new version into " + install_dir.string() + ": " + errno_text(error));
  // Fallback: install_dir moves to "<fresh>.old", fresh moves to install_dir, and then the old
  // version takes fresh's name, so the caller removes it just as after an exchange.
  auto aside = fresh.string() + ".old";
  if (::rename(install_dir.c_str(), aside.c_str()) != 0)
    return base::fail("cannot move " + install_dir.string() + " aside: " + errno_text(errno));
  if (::rename(fresh.c_str(), install_dir.c_str()) != 0) {
    // errno is saved before the rename that puts the old version back, since that rename may
    // change it. Putting the old version back keeps install_dir from being left missing.
    int failed = errno;
    (void)::rename(aside.c_str(), install_dir.c_str());
    return base::fail("cannot move the new version into " + install_dir.string() + ": " + errno_text(failed));
  }
  // If the old version cannot take fresh's name, it is removed here, because the caller cleans up
  // only fresh.
  if (::rename(aside.c_str(), fresh.c_str()) != 0) remove_quietly(aside);
  return base::ok();
}

base::Result<fs::path> installed_directory(const fs::path& install_dir) {
  std::error_code ec;
  // canonical resolves every symbolic link, so the directory renamed later is the real one and not
  // a link to it.
  auto canonical = fs::canonical(install_dir, ec);
  if (ec || !fs::is_directory(canonical, ec))
    return base::fail("the installed application directory " + install_dir.string() + " does not exist");
  return canonical;
}

}  // namespace updates
