#include "updates/privileged_install.h"

#include <cstdio>
#include <new>

#include "base/exit_status.h"
#include "base/process/process.h"
#include "context/version.h"
#include "updates/minisign.h"
#include "updates/swap.h"
#include "updates/updater.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

// The unprivileged program hands the package over, so the administrator step
// must not be a way to put an older release back: the signature's trusted
// comment (signed with the package) must name a version newer than the
// installed program; one that names none is refused. The signature itself is
// checked when the package is installed.
base::Status newer_than_installed(std::string_view signature_base64, const PrivilegedInstallSetup& setup) {
  // A signature that does not decode or verify is refused with the
  // verifier's own words when the package is installed.
  auto decoded = minisign::decode(setup.public_key, signature_base64);
  if (!decoded || !minisign::verify_trusted_comment(decoded->key, decoded->signature)) return base::ok();
  auto named = signed_version(decoded->signature);
  if (!named) return base::fail(named.error());
  auto installed = context::Version::parse(setup.installed_version);
  if (installed && context::compare_precedence(named->version, *installed) <= 0)
    return base::fail("the package is signed for version " + named->text + ", which is not newer than the installed " +
                      setup.installed_version);
  return base::ok();
}

int say(const std::string& line) {
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kPrivilegedLinePrefix.size()), kPrivilegedLinePrefix.data(),
               line.c_str());
  return base::exit_status::kFailure;
}

int install_as_administrator(const std::vector<std::string_view>& args, const PrivilegedInstallSetup& setup) {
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

}  // namespace

int run_privileged_install(const std::vector<std::string_view>& args, const PrivilegedInstallSetup& setup) {
  // Run as root: an allocation that fails ends the step with a refusal, never
  // with an abort that skips the clean-up.
  try {
    return install_as_administrator(args, setup);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%.*sthere is not enough memory to install the package\n",
                 static_cast<int>(kPrivilegedLinePrefix.size()), kPrivilegedLinePrefix.data());
    return base::exit_status::kFailure;
  }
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
