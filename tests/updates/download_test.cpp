// The package download against a real HTTPS server on 127.0.0.1: where the
// package lands, what its signature's trusted comment must say, and what is
// left when it fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "helpers.h"
#include "updates/updater.h"

namespace {

using namespace update_test;
using testing::HasSubstr;
using testing::StartsWith;

// install sits under dir/apps, so its parent holds only the install directory and whatever
// downloads stage beside it.
class Download : public testing::Test {
 protected:
  Download() : certs(dir / "tls"), server(dir / "server", certs), keys(dir / "keys") {
    // Created up front, since staging happens in its parent.
    fs::create_directories(install);
  }

  // The record a check would have made for `version`, with the package at `path`.
  updates::PendingUpdate offered(const std::string& version, const std::string& signature,
                                 const std::string& path = "/pkg.tar.gz") const {
    // The installed version is 9.0.0, and every test offers 10.0.0, so only the signature's
    // version decides each case.
    updates::PendingUpdate update;
    update.version = version;
    update.current_version = "9.0.0";
    update.download_url = server.origin() + path;
    update.signature = signature;
    update.settings.public_key = keys.public_key_base64();
    update.settings.current_version = "9.0.0";
    update.settings.ca_file = certs.ca;
    update.settings.install_dir = install;
    update.install_dir = install;
    return update;
  }
  // Everything beside the install directory, where the download stages.
  std::vector<std::string> beside_install() const { return tree(install.parent_path()); }

  TempDir dir;
  TestCertificates certs;
  UpdateServer server;
  Minisign keys;
  fs::path install = dir / "apps" / "qelora-desktop";
  // A package of a single file.
  const std::string package = tar_gz({file("qelora-desktop/qelora-desktop", "a program")});
};

TEST_F(Download, the_signed_version_in_the_trusted_comment_must_be_the_offered_one) {
  server.route_file("/pkg.tar.gz", package);
  // Signed for 0.1.0, then the 13 characters of "version:0.1.0" in the signature text are replaced
  // with 10.0.0. The trusted comment now names the offered version, but its own signature no
  // longer verifies.
  std::string tampered = keys.sign_with_comment(package, "timestamp:1 file:pkg.tar.gz version:0.1.0");
  tampered.replace(tampered.find("version:0.1.0"), 13, "version:10.0.0");
  struct Case {
    std::string what;
    std::string signature;
    // An empty error means the case must download.
    std::string error;  // empty: downloads
  };
  const Case cases[] = {
      // An older package, validly signed, offered as the newest.
      {"signed for 0.1.0", keys.sign_base64(package, "0.1.0"),
       "the package is signed for version 0.1.0, not for the offered 10.0.0"},
      {"signed for 10.0.0", keys.sign_base64(package, "10.0.0"), ""},
      {"signed for v10.0.0", keys.sign_base64_with_comment(package, "timestamp:1 version:v10.0.0"), ""},
      // A package signed for no release could be offered as any.
      {"no version field", keys.sign_base64_with_comment(package, "qelora-desktop 10.0.0 linux-x86_64"),
       "the update's signature names no version: its trusted comment has no \"version:\" field"},
      // Read as either, it could be offered as the one that suits.
      {"two version fields", keys.sign_base64_with_comment(package, "timestamp:1 version:10.0.0\tversion:0.1.0"),
       "the update's signature names more than one version: its trusted comment has more than one \"version:\" "
       "field"},
      {"the offered version twice", keys.sign_base64_with_comment(package, "version:10.0.0 version:10.0.0"),
       "the update's signature names more than one version: its trusted comment has more than one \"version:\" "
       "field"},
      {"an unreadable version", keys.sign_base64_with_comment(package, "timestamp:1 version:ten"),
       "the package is signed for version \"ten\", which does not read"},
      {"a comment changed after signing", base::crypto::base64_encode(tampered),
       "the package's signature does not verify: the trusted comment signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case is offered as 10.0.0.
    auto downloaded = updates::download_update(offered("10.0.0", c.signature));
    if (c.error.empty()) {
      EXPECT_TRUE(downloaded) << downloaded.error();
    } else {
      ASSERT_FALSE(downloaded);
      EXPECT_EQ(downloaded.error(), c.error);
    }
  }
}

TEST_F(Download, the_package_lands_verified_in_a_private_folder_of_its_own_that_goes_with_it) {
  server.route_file("/pkg.tar.gz", package);
  // Both signature forms must verify.
  for (auto form : {Minisign::Form::Prehashed, Minisign::Form::Legacy}) {
    const auto before = beside_install();
    // Two downloads of the same record must still stage in separate folders.
    auto first = updates::download_update(offered("10.0.0", keys.sign_base64(package, "10.0.0", form)));
    ASSERT_TRUE(first) << first.error();
    auto second = updates::download_update(offered("10.0.0", keys.sign_base64(package, "10.0.0", form)));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_text(first->file()), package);
    const fs::path folder = first->file().parent_path();
    EXPECT_EQ(folder.parent_path(), install.parent_path()) << "beside the install directory, on its disk";
    EXPECT_NE(second->file().parent_path(), folder) << "a fresh folder for every download";
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Only the owner may read, write or enter the staging folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    { updates::StagedPackage gone = std::move(*first); }
    EXPECT_FALSE(fs::exists(folder));
    *second = updates::StagedPackage();
    EXPECT_EQ(beside_install(), before);
  }
}

TEST_F(Download, a_signature_that_cannot_be_used_refuses_the_package_before_it_is_requested) {
  server.route_file("/pkg.tar.gz", package);
  Minisign stranger(dir / "stranger");
  struct Case {
    std::string what;
    std::string signature;
    std::string error;
  };
  // Some cases are refused by decoding or key checks, and others by the trusted comment's version,
  // yet all come before any download.
  const Case cases[] = {
      {"empty", "", "the package's signature does not verify: the signature is not a minisign signature"},
      {"not Base64", "%%%", "the package's signature does not verify: the signature cannot be decoded"},
      {"no minisign file", base::crypto::base64_encode("untrusted comment: x\n"),
       "the package's signature does not verify: the signature is not a minisign signature"},
      {"another key's", stranger.sign_base64(package, "10.0.0"),
       "the package's signature does not verify: the signature was made with key"},
      {"for another release", keys.sign_base64(package, "0.1.0"), "the package is signed for version 0.1.0"},
      {"for no release", keys.sign_base64_with_comment(package, "timestamp:1"),
       "the update's signature names no version"},
  };
  const auto before = beside_install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto failed = updates::download_update(offered("10.0.0", c.signature));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith(c.error));
    EXPECT_EQ(beside_install(), before);
  }
  // No case made a request, so every refusal happened before the package was asked for.
  EXPECT_TRUE(server.requests().empty()) << "the package was requested";
}

TEST_F(Download, folders_left_by_downloads_no_running_process_owns_go_before_the_next) {
  server.route_file("/pkg.tar.gz", package);
  LiveProcess running;
  // A leftover named after a dead pid must be removed by the next download.
  const fs::path dead = leftover(install.parent_path(), ".qelora-desktop.download", dead_pid());
  // A running process's leftover must stay, with its file untouched.
  const fs::path live = leftover(install.parent_path(), ".qelora-desktop.download", running.pid());
  // Another program's directory of the same kind is none of ours.
  const fs::path other = leftover(install.parent_path(), ".other.download", dead_pid());
  auto downloaded = updates::download_update(offered("10.0.0", keys.sign_base64(package, "10.0.0")));
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live / "qelora-desktop" / "half-written"));
  EXPECT_TRUE(fs::exists(other / "qelora-desktop" / "half-written"));
  // rfind from position 0 is a prefix test: the folder name starts with the stem, this process's
  // pid and a dash.
  EXPECT_EQ(downloaded->file().parent_path().filename().string().rfind(
                ".qelora-desktop.download-" + std::to_string(::getpid()) + "-", 0),
            0u)
      << "the folder is named after the process that made it";
}

TEST_F(Download, a_failed_download_leaves_nothing_behind_and_the_cap_holds) {
  // A plain-http server. It must never receive a request, whether reached directly or through a
  // redirect.
  UpdateServer plain(dir / "plain");
  plain.route_file("/pkg.tar.gz", package);
  // A redirect from the HTTPS server to the plain-http one.
  server.redirect("/to-http", 302, plain.origin() + "/pkg.tar.gz");
  server.route_file("/pkg.tar.gz", package);
  std::string altered = package;
  altered[altered.size() / 2] ^= 1;
  server.route_file("/altered.tar.gz", altered);
  const std::string signature = keys.sign_base64(package, "10.0.0");
  struct Case {
    std::string what;
    updates::PendingUpdate update;
    std::string error;
  };
  auto capped = offered("10.0.0", signature);
  // One byte below the package's size, so the download must stop at the cap.
  capped.settings.max_package_bytes = package.size() - 1;
  auto plain_address = offered("10.0.0", signature);
  plain_address.download_url = plain.origin() + "/pkg.tar.gz";
  const Case cases[] = {
      {"a changed byte", offered("10.0.0", signature, "/altered.tar.gz"),
       "the package's signature does not verify: the signature does not match the package"},
      {"a missing package", offered("10.0.0", signature, "/missing.tar.gz"), "the package download answered 404"},
      {"a package over the cap", capped, "larger than " + std::to_string(package.size() - 1) + " bytes"},
      {"a redirect to http", offered("10.0.0", signature, "/to-http"),
       "redirected to " + plain.origin() + "/pkg.tar.gz, which is not https"},
      {"an http address", plain_address, "the address is not https"},
      {"an undecodable signature", offered("10.0.0", "%%%"), "the signature cannot be decoded"},
  };
  const auto before = beside_install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto failed = updates::download_update(c.update);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr(c.error));
    EXPECT_EQ(beside_install(), before);
  }
  // Neither the redirect nor the plain address reached the plain-http server.
  EXPECT_TRUE(plain.requests().empty()) << "nothing was fetched over plain http";
}

}  // namespace
