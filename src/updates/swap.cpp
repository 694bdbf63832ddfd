#include "updates/swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fs.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// The process id in a name make_temporary_dir made with the stem
// ("<stem>-<pid>-XXXXXX"), or 0.
pid_t temporary_dir_owner(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '-') return 0;
  name.remove_prefix(stem.size() + 1);
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 9) return 0;
  const auto pid = name.substr(0, dash), unique = name.substr(dash + 1);
  if (pid.find_first_not_of("0123456789") != std::string_view::npos || unique.size() != 6) return 0;
  for (char c : unique)
    if (!std::isalnum(static_cast<unsigned char>(c))) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

}  // namespace

void remove_stale_temporary_dirs(const fs::path& parent, std::string_view stem) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::fs::process_is_gone(temporary_dir_owner(name, stem))) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    remove_quietly(it->path());
  }
}

void remove_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

bool permission_refused(int error) { return error == EACCES || error == EPERM || error == EROFS; }

std::expected<fs::path, DirError> make_temporary_dir(const fs::path& parent, const std::string& stem, unsigned mode) {
  std::string pattern = (parent / (stem + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    int error = errno;
    return std::unexpected(
        DirError{error, "cannot create a directory in " + parent.string() + ": " + errno_text(error)});
  }
  ::chmod(pattern.c_str(), static_cast<mode_t>(mode));
  return fs::path(pattern);
}

base::Status swap_into_place(const fs::path& fresh, const fs::path& install_dir) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) return base::ok();
  int error = errno;
  if (error != EINVAL && error != ENOSYS)
    return base::fail("cannot move the new version into " + install_dir.string() + ": " + errno_text(error));
  auto aside = fresh.string() + ".old";
  if (::rename(install_dir.c_str(), aside.c_str()) != 0)
    return base::fail("cannot move " + install_dir.string() + " aside: " + errno_text(errno));
  if (::rename(fresh.c_str(), install_dir.c_str()) != 0) {
    int failed = errno;
    (void)::rename(aside.c_str(), install_dir.c_str());
    return base::fail("cannot move the new version into " + install_dir.string() + ": " + errno_text(failed));
  }
  if (::rename(aside.c_str(), fresh.c_str()) != 0) remove_quietly(aside);
  return base::ok();
}

base::Result<fs::path> installed_directory(const fs::path& install_dir) {
  std::error_code ec;
  auto canonical = fs::canonical(install_dir, ec);
  if (ec || !fs::is_directory(canonical, ec))
    return base::fail("the installed application directory " + install_dir.string() + " does not exist");
  return canonical;
}

}  // namespace updates
