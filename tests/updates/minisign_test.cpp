// Signatures made at test time by the minisign tool, checked by our verifier.
#include "updates/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.h"

namespace {

using namespace update_test;
namespace ms = updates::minisign;
using testing::HasSubstr;

const std::string kPackage = std::string("package bytes\0with a zero and more", 34);

TEST(Minisign, prehashed_and_legacy_signatures_of_the_tool_verify_and_a_changed_byte_fails_both) {
  TempDir dir;
  Minisign keys(dir / "keys");
  for (auto form : {Minisign::Form::Prehashed, Minisign::Form::Legacy}) {
    auto signature = keys.sign_base64(kPackage, form);
    auto verified = ms::verify_encoded(keys.public_key_base64(), signature, kPackage);
    EXPECT_TRUE(verified) << verified.error();
    std::string altered = kPackage;
    altered[5] ^= 1;
    auto failed = ms::verify_encoded(keys.public_key_base64(), signature, altered);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the signature does not match the package");
  }
}

TEST(Minisign, the_public_key_file_reads_with_its_comment_and_as_a_bare_key_line) {
  TempDir dir;
  Minisign keys(dir / "keys");
  const std::string text = read_text(keys.pub());
  auto with_comment = ms::read_public_key(text);
  ASSERT_TRUE(with_comment) << with_comment.error();
  // minisign names the key by the id it prints in the comment.
  EXPECT_THAT(text, HasSubstr("minisign public key " + ms::key_id_text(with_comment->key_id)));
  auto bare = ms::read_public_key(text.substr(text.find('\n') + 1));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->key, with_comment->key);
  EXPECT_FALSE(ms::read_public_key("untrusted comment: x\nnot base64!\n"));
  EXPECT_FALSE(ms::read_public_key(""));
}

TEST(Minisign, key_ids_print_as_minisign_prints_them) {
  EXPECT_EQ(ms::key_id_text({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0xF1}), "F123456789ABCDEF");
  // The number's leading zeros are not printed.
  EXPECT_EQ(ms::key_id_text({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x0A, 0x00}), "A456789ABCDEF");
  EXPECT_EQ(ms::key_id_text({}), "0");
}

TEST(Minisign, a_signature_by_another_key_is_refused_by_its_key_id) {
  TempDir dir;
  Minisign trusted(dir / "trusted"), other(dir / "other");
  auto failed = ms::verify_encoded(trusted.public_key_base64(), other.sign_base64(kPackage), kPackage);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("not the trusted key"));
}

TEST(Minisign, a_tampered_trusted_comment_fails_even_though_the_file_signature_holds) {
  TempDir dir;
  Minisign keys(dir / "keys");
  std::string signature = keys.sign(kPackage, Minisign::Form::Prehashed, "timestamp:1 file:package.tar.gz");
  auto at = signature.find("file:package");
  signature.replace(at, 4, "FILE");
  auto failed = ms::verify_encoded(keys.public_key_base64(), base::crypto::base64_encode(signature), kPackage);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the trusted comment signature does not verify");
}

TEST(Minisign, undecodable_keys_and_signatures_fail_with_their_reason) {
  TempDir dir;
  Minisign keys(dir / "keys");
  auto signature = keys.sign_base64(kPackage);
  struct Case {
    std::string key, signature, expected;
  };
  const Case cases[] = {
      {"%%%", signature, "the public key cannot be decoded"},
      {keys.public_key_base64(), "%%%", "the signature cannot be decoded"},
      {keys.public_key_base64(), base::crypto::base64_encode("untrusted comment: x\nabc\n"),
       "the signature is not a minisign signature"},
      {base::crypto::base64_encode("untrusted comment: x\nRWQ=\n"), signature, "the public key has the wrong length"},
  };
  for (const auto& c : cases) {
    auto failed = ms::verify_encoded(c.key, c.signature, kPackage);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr(c.expected));
  }
}

}  // namespace
