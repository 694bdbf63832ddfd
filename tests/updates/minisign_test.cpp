// Signatures made at test time by the minisign tool, checked by our verifier.
#include "updates/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.h"

namespace {

using namespace update_test;
namespace ms = updates::minisign;
using testing::HasSubstr;

// The explicit length of 34 keeps the zero byte and the twenty bytes after it, which the const
// char* constructor would drop at the zero, so verification is checked over binary content and not
// just text.
const std::string kPackage = std::string("package bytes\0with a zero and more", 34);

TEST(Minisign, prehashed_and_legacy_signatures_of_the_tool_verify_and_a_changed_byte_fails_both) {
  TempDir dir;
  Minisign keys(dir / "keys");
  std::string altered = kPackage;
  // Flipping the lowest bit of byte 5 gives content of the same length that differs in exactly one
  // byte.
  altered[5] ^= 1;
  write_text(dir / "package", kPackage);
  write_text(dir / "altered", altered);
  // Both signature forms the tool can write go through the same checks: the package in memory,
  // then the same bytes read from a file.
  for (auto form : {Minisign::Form::Prehashed, Minisign::Form::Legacy}) {
    auto signature = keys.sign_base64(kPackage, "1.0.0", form);
    auto verified = ms::verify_encoded(keys.public_key_base64(), signature, kPackage);
    EXPECT_TRUE(verified) << verified.error();
    auto failed = ms::verify_encoded(keys.public_key_base64(), signature, altered);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the signature does not match the package");

    // The same over a file.
    auto decoded = ms::decode(keys.public_key_base64(), signature);
    ASSERT_TRUE(decoded) << decoded.error();
    // The read limit equals the package's 34 bytes, so a form that must read the whole file is
    // still within it.
    auto file_verified = ms::verify_file(decoded->key, decoded->signature, dir / "package", kPackage.size());
    EXPECT_TRUE(file_verified) << file_verified.error();
    auto file_failed = ms::verify_file(decoded->key, decoded->signature, dir / "altered", kPackage.size());
    ASSERT_FALSE(file_failed);
    EXPECT_EQ(file_failed.error(), "the signature does not match the package");
  }
}

// The file is 3 MiB (3 << 20) and the limit 1 MiB (1 << 20, the 1048576 in the expected message),
// so only reading the file in a stream can stay within the limit.
TEST(Minisign, a_file_is_read_whole_only_for_a_legacy_signature_and_only_up_to_the_limit) {
  TempDir dir;
  Minisign keys(dir / "keys");
  const std::string large(3 << 20, 'p');
  write_text(dir / "package", large);
  const std::uint64_t limit = 1 << 20;
  auto prehashed = ms::decode(keys.public_key_base64(), keys.sign_base64(large, "1.0.0"));
  ASSERT_TRUE(prehashed);
  auto streamed = ms::verify_file(prehashed->key, prehashed->signature, dir / "package", limit);
  // The prehashed signature verifies although the file is three times the limit, which shows its
  // check does not hold the file whole.
  EXPECT_TRUE(streamed) << "a prehashed signature streams the file: " << streamed.error();
  auto legacy = ms::decode(keys.public_key_base64(), keys.sign_base64(large, "1.0.0", Minisign::Form::Legacy));
  ASSERT_TRUE(legacy);
  auto refused = ms::verify_file(legacy->key, legacy->signature, dir / "package", limit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot read the package: larger than 1048576 bytes");
  auto missing = ms::verify_file(prehashed->key, prehashed->signature, dir / "missing", limit);
  ASSERT_FALSE(missing);
  // A missing file reports the system's own error text after the fixed prefix.
  EXPECT_EQ(missing.error(), "cannot read the package: No such file or directory");
}

// Each case pairs a trusted comment with every value of its version fields, in order: fields split
// on tabs or spaces, a name matches only whole, so subversion and versions give nothing, and an
// empty value still counts.
TEST(Minisign, trusted_comment_fields_are_read_by_name) {
  using Values = std::vector<std::string>;
  struct Case {
    std::string comment;
    Values versions;
  };
  const Case cases[] = {
      // What minisign writes without -t, tab-separated, with the version added.
      {"timestamp:1797454503\tfile:qelora-desktop-0.2.0-linux-x86_64.tar.gz\thashed\tversion:0.2.0", {"0.2.0"}},
      {"timestamp:1 file:package.tar.gz version:10.0.0", {"10.0.0"}},
      {"version:1.0.0", {"1.0.0"}},
      {"timestamp:1 file:package.tar.gz", {}},
      {"qelora-desktop 0.2.0 linux-x86_64", {}},
      {"timestamp:1 subversion:2.0.0 versions:3.0.0", {}},
      {"version:", {""}},
      {"", {}},
      // Every one, in order: the reader decides what two of them mean.
      {"version:1.0.0 file:x\tversion:2.0.0", {"1.0.0", "2.0.0"}},
  };
  // The comment is streamed on failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(ms::trusted_comment_fields(c.comment, "version"), c.versions) << c.comment;
}

TEST(Minisign, the_public_key_file_reads_with_its_comment_and_as_a_bare_key_line) {
  TempDir dir;
  Minisign keys(dir / "keys");
  const std::string text = read_text(keys.pub());
  auto with_comment = ms::read_public_key(text);
  ASSERT_TRUE(with_comment) << with_comment.error();
  // minisign names the key by the id it prints in the comment.
  EXPECT_THAT(text, HasSubstr("minisign public key " + ms::key_id_text(with_comment->key_id) + "\n"));
  // Dropping everything up to the first newline leaves only the key line, which must give the same
  // key as the full file.
  auto bare = ms::read_public_key(text.substr(text.find('\n') + 1));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->key, with_comment->key);
  // A key line that is not base64 and an empty text are both refused.
  EXPECT_FALSE(ms::read_public_key("untrusted comment: x\nnot base64!\n"));
  EXPECT_FALSE(ms::read_public_key(""));
}

TEST(Minisign, key_ids_print_as_minisign_prints_them) {
  // The eight bytes are read as a little-endian number and printed in upper-case hex: EF CD AB 89
  // 67 45 23 F1 is 0xF123456789ABCDEF.
  EXPECT_EQ(ms::key_id_text({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0xF1}), "F123456789ABCDEF");
  // The number's leading zeros are not printed.
  EXPECT_EQ(ms::key_id_text({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x0A, 0x00}), "A456789ABCDEF");
  // Here the top byte 0F loses its leading zero, giving fifteen digits.
  EXPECT_EQ(ms::key_id_text({0xC0, 0x1F, 0x15, 0x7A, 0xD6, 0x2B, 0x8C, 0x0F}), "F8C2BD67A151FC0");
  // With no bytes the number is zero, which still prints as one digit.
  EXPECT_EQ(ms::key_id_text({}), "0");
}

TEST(Minisign, a_signature_by_another_key_is_refused_by_its_key_id) {
  TempDir dir;
  Minisign trusted(dir / "trusted"), other(dir / "other");
  // The key id carried in the signature differs from the trusted key's, and the refusal names
  // that.
  auto failed = ms::verify_encoded(trusted.public_key_base64(), other.sign_base64(kPackage, "1.0.0"), kPackage);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("not the trusted key"));
}

// The package signature still matches, but the second signature also covers the trusted comment,
// so changing the comment alone must fail both in memory and over a file.
TEST(Minisign, a_tampered_trusted_comment_fails_even_though_the_file_signature_holds) {
  TempDir dir;
  Minisign keys(dir / "keys");
  write_text(dir / "package", kPackage);
  std::string signature = keys.sign_with_comment(kPackage, "timestamp:1 file:package.tar.gz version:0.1.0");
  // The replacement has the same 13 bytes as "version:0.1.0", so only the version digits change;
  // sign_with_comment returns undecoded text, hence the encoding at the call.
  signature.replace(signature.find("version:0.1.0"), 13, "version:9.0.0");
  auto failed = ms::verify_encoded(keys.public_key_base64(), base::crypto::base64_encode(signature), kPackage);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the trusted comment signature does not verify");
  auto decoded = ms::decode(keys.public_key_base64(), base::crypto::base64_encode(signature));
  ASSERT_TRUE(decoded);
  auto file_failed = ms::verify_file(decoded->key, decoded->signature, dir / "package", kPackage.size());
  ASSERT_FALSE(file_failed);
  EXPECT_EQ(file_failed.error(), "the trusted comment signature does not verify");
}

// Each case breaks exactly one input, and the refusal must name that one reason.
TEST(Minisign, undecodable_keys_and_signatures_fail_with_their_reason) {
  TempDir dir;
  Minisign keys(dir / "keys");
  auto signature = keys.sign_base64(kPackage, "1.0.0");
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
