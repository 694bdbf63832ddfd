#include "updates/swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/exit_status.h"
#include "base/process/process.h"
#include "context/values.h"
#include "context/version.h"
#include "updates/minisign.h"
#include "updates/updater.h"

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

std::expected<fs::path, DirError> make_temporary_dir(const fs::path& parent, const std::string& stem, unsigned mode) {
  std::string pattern = (parent / (stem + "-XXXXXX")).string();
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

namespace {

// The unprivileged program hands the package over, so the administrator step
// must not be a way to put an older release back: a signature whose trusted
// comment names the version (it is signed with the package) must name one
// newer than the installed program. One that names none (made before the field
// was written) is judged by its signature alone. The signature itself is
// checked when the package is installed.
base::Status newer_than_installed(std::string_view signature_base64, const PrivilegedInstallSetup& setup) {
  auto decoded = minisign::decode(setup.public_key, signature_base64);
  if (!decoded) return base::ok();  // refused with the verifier's own words when installed
  auto named = signed_version(decoded->signature);
  if (!named) return base::fail(named.error());
  if (!*named) return base::ok();
  auto installed = context::Version::parse(setup.installed_version);
  if (installed && context::compare_precedence((*named)->version, *installed) <= 0)
    return base::fail("the package is signed for version " + (*named)->text +
                      ", which is not newer than the installed " + setup.installed_version);
  return base::ok();
}

}  // namespace

int run_privileged_install(const std::vector<std::string_view>& args, const PrivilegedInstallSetup& setup) {
  auto say = [](const std::string& line) {
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kPrivilegedLinePrefix.size()), kPrivilegedLinePrefix.data(),
                 line.c_str());
    return base::exit_status::kFailure;
  };
  if (args.size() != 2) return say("expected the package file and its signature");
  auto installed = installed_directory(setup.install_dir);
  if (!installed) return say(installed.error());
  // Only ever over an installed application of ours.
  std::error_code ec;
  if (installed->filename() != context::kPackageName || !fs::is_regular_file(*installed / context::kPackageName, ec))
    return say(installed->string() + " is not an installed application directory");
  if (auto newer = newer_than_installed(args[1], setup); !newer) return say(newer.error());
  // As administrator there is nobody further to ask.
  InstallOptions options{setup.public_key, nullptr, setup.limits};
  if (auto done = install_package(fs::path(args[0]), args[1], *installed, options); !done) return say(done.error());
  return base::exit_status::kSuccess;
}

int privileged_install_main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  auto executable = base::process::current_executable();
  if (!executable) {
    std::fprintf(stderr, "%.*scannot find the running program: %s\n", static_cast<int>(kPrivilegedLinePrefix.size()),
                 kPrivilegedLinePrefix.data(), executable.error().c_str());
    return base::exit_status::kFailure;
  }
  return run_privileged_install(args, {executable->parent_path(), built_in_updater_settings().public_key, {}});
}

}  // namespace updates
