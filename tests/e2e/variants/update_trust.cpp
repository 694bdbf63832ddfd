// The end-to-end update test's builds of the application library trust the
// test's own update server: its certificate authority, its server
// certificate for the pages and its signing key, in files the test writes
// into a directory fixed when the build is compiled (QEL_TEST_UPDATE_TRUST_DIR).
// QEL_TEST_APP_VERSION, when not empty, is the version the build reports.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/build_variant.h"

namespace app {

namespace {

constexpr std::string_view kTrustDir = QEL_TEST_UPDATE_TRUST_DIR;
constexpr std::string_view kAppVersion = QEL_TEST_APP_VERSION;

// Read in the setup step, as the test writes the files before each launch.
base::Status trust_test_update_server(ServiceOptions& options) {
  const std::filesystem::path dir(kTrustDir);
  std::ifstream key_file(dir / "updater-key");
  std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  if (!key_file || key.empty()) return base::fail("cannot read " + (dir / "updater-key").string());
  auto settings = updates::built_in_updater_settings();
  settings.public_key = std::move(key);
  settings.ca_file = dir / "ca.pem";
  if (!kAppVersion.empty()) settings.current_version = std::string(kAppVersion);
  options.updater = std::move(settings);
  return {};
}

}  // namespace

BuildVariant build_variant() {
  BuildVariant variant;
  variant.allowed_certificate = platform::gtk::GtkAppConfig::AllowedCertificate{
      (std::filesystem::path(kTrustDir) / "server.pem").string(), "127.0.0.1"};
  variant.prepare = trust_test_update_server;
  return variant;
}

}  // namespace app
