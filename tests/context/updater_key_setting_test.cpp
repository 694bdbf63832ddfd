// A build made with another updater key (QEL_UPDATER_PUBLIC_KEY_FILE) carries
// that key, accepts what it signed, and refuses packages signed with any other
// key, the product's own among them.
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "context/updater_key.h"
#include "helpers.h"
#include "updates/minisign.h"

namespace {

using namespace update_test;

TEST(UpdaterKeySetting, a_build_verifies_against_the_key_it_was_built_with_and_no_other) {
  EXPECT_EQ(context::updater_public_key_file(), read_text(QEL_OTHER_KEY_PUB));
  EXPECT_EQ(context::updater_public_key(), base::crypto::base64_encode(read_text(QEL_OTHER_KEY_PUB)));
  EXPECT_NE(context::updater_public_key_file(), read_text(QEL_DEFAULT_KEY_PUB));

  TempDir dir;
  const std::string package = "a package";
  write_text(dir / "package", package);
  run(std::string("minisign -S -s ") + QEL_OTHER_KEY_SECRET + " -m " + (dir / "package").string() + " -x " +
      (dir / "ours.minisig").string() + " -t 'timestamp:1 file:package'");
  const std::string ours = base::crypto::base64_encode(read_text(dir / "ours.minisig"));
  EXPECT_TRUE(updates::minisign::verify_encoded(context::updater_public_key(), ours, package));

  // Signed with another key: what the product's key signs stands here for
  // every key this build was not given.
  Minisign other(dir / "other");
  auto refused =
      updates::minisign::verify_encoded(context::updater_public_key(), other.sign_base64(package, "1.0.0"), package);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not the trusted key"), std::string::npos) << refused.error();
}

}  // namespace
