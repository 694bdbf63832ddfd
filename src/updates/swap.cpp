#include "updates/swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/exit_status.h"
#include "context/values.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

void remove_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

bool permission_refused(int error) { return error == EACCES || error == EPERM || error == EROFS; }

std::expected<fs::path, DirError> make_temporary_dir(const fs::path& parent, const std::string& stem) {
  std::string pattern = (parent / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    int error = errno;
    return std::unexpected(
        DirError{error, "cannot create a directory in " + parent.string() + ": " + errno_text(error)});
  }
  ::chmod(pattern.c_str(), 0755);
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

int run_privileged_swap(const std::vector<std::string_view>& args) {
  auto say = [](const std::string& line) {
    std::fprintf(stderr, "qelora-desktop update: %s\n", line.c_str());
    return base::exit_status::kFailure;
  };
  if (args.size() != 2) return say("expected the unpacked directory and the install directory");
  const fs::path unpacked(args[0]);
  auto installed = installed_directory(fs::path(args[1]));
  if (!installed) return say(installed.error());
  // Only ever over an installed application of ours.
  std::error_code ec;
  if (installed->filename() != context::kPackageName || !fs::is_regular_file(*installed / context::kPackageName, ec))
    return say(installed->string() + " is not an installed application directory");
  if (!fs::is_directory(unpacked, ec)) return say(unpacked.string() + " is not a directory");
  auto fresh = make_temporary_dir(installed->parent_path(), "." + installed->filename().string() + ".update");
  if (!fresh) return say(fresh.error().message);
  fs::copy(unpacked, *fresh, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    remove_quietly(*fresh);
    return say("cannot copy the new version: " + ec.message());
  }
  if (auto swapped = swap_into_place(*fresh, *installed); !swapped) {
    remove_quietly(*fresh);
    return say(swapped.error());
  }
  remove_quietly(*fresh);
  return base::exit_status::kSuccess;
}

}  // namespace updates
