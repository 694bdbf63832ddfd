/*
 * Tests the engine manifest code: strict JSON reading of the manifest record, compact writing, the
 * message a signature covers, the structural validity rules, signature trust against a hex public
 * key, the manifest URL built from a web URL, and the SHA-256 check of a file on disk. A shared
 * valid manifest is derived from the digest of a small script, and the validity and trust tests
 * each change one copy of it and expect the verdict to follow. Keys come from TestKey and files
 * are written into a TempDir.
 */
#include "engine/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto/crypto.h"
#include "context/values.h"
#include "files.h"
#include "test_keys.h"

namespace {

using engine::Manifest;
using engine::RequireSignature;

// Lower-case hex SHA-256 of the 18-byte script that valid_manifest and FileMatches both rely on;
// "export default 1;" is 17 characters plus the line feed.
const std::string kDigest = engine::sha256_hex("export default 1;\n");

// The file name is the 17-character prefix "qel-desktop-host-", the first 16 digest characters and
// ".mjs", so index 17 is the first digest character in the name.
Manifest valid_manifest() {
  return Manifest{
      .manifest_version = 1,
      .file = "qel-desktop-host-" + kDigest.substr(0, 16) + ".mjs",
      .sha256 = kDigest,
      .bytes = 18,
      .signature = std::nullopt,
  };
}

// Keys the record does not know, such as "extra" holding an array, are skipped, and a JSON null
// signature reads as an absent one.
TEST(ManifestReader, reads_the_record_and_ignores_unknown_keys) {
  const std::string text =
      R"({"manifestVersion":1,"file":"f.mjs","sha256":"ab","bytes":7,"extra":[1],"signature":"00"})";
  auto manifest = engine::read_manifest(text);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->manifest_version, 1u);
  EXPECT_EQ(manifest->file, "f.mjs");
  EXPECT_EQ(manifest->sha256, "ab");
  EXPECT_EQ(manifest->bytes, 7u);
  EXPECT_EQ(manifest->signature, "00");

  auto unsigned_manifest =
      engine::read_manifest(R"({"manifestVersion":1,"file":"f","sha256":"a","bytes":1,"signature":null})");
  ASSERT_TRUE(unsigned_manifest);
  EXPECT_FALSE(unsigned_manifest->signature);
}

// Each input breaks one rule (duplicate key, missing key, wrong number kind, negative length,
// wrong type, trailing text, array instead of object), and the reader's error text is compared
// verbatim.
TEST(ManifestReader, refuses_what_is_not_exactly_the_record) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"manifestVersion":1,"file":"a","file":"b","sha256":"a","bytes":1})", "duplicate field file"},
      {R"({"manifestVersion":1,"sha256":"a","bytes":1})", "missing field file"},
      {R"({"manifestVersion":1.5,"file":"a","sha256":"a","bytes":1})",
       "invalid type: floating point 1.5, expected u64"},
      {R"({"manifestVersion":1,"file":"a","sha256":"a","bytes":-1})",
       "invalid value: integer -1, expected u64"},
      {R"({"manifestVersion":1,"file":7,"sha256":"a","bytes":1})",
       "invalid type: integer 7, expected a string"},
      {R"({"manifestVersion":1,"file":"a","sha256":"a","bytes":1,"signature":5})",
       "invalid type: integer 5, expected a string"},
      {R"({"manifestVersion":1,"file":"a","sha256":"a","bytes":1} x)",
       "trailing characters at line 1 column 57"},
      {R"([1,"a","a",1])", "invalid type: sequence, expected struct Manifest"},
  };
  for (const auto& [text, error] : cases) {
    auto manifest = engine::read_manifest(text);
    ASSERT_FALSE(manifest) << text;
    EXPECT_EQ(manifest.error(), error) << text;
  }
}

// Keys come out without spaces in a fixed order, "signature" is left out entirely when absent, and
// the signed text reads back equal to the manifest it came from.
TEST(ManifestWriter, writes_compact_keys_in_order_and_signature_only_when_present) {
  Manifest manifest = valid_manifest();
  EXPECT_EQ(*engine::write_manifest(manifest), R"({"manifestVersion":1,"file":")" + manifest.file +
                                                   R"(","sha256":")" + kDigest + R"(","bytes":18})");
  manifest.signature = "AB01";
  auto text = *engine::write_manifest(manifest);
  EXPECT_TRUE(text.ends_with(R"("bytes":18,"signature":"AB01"})")) << text;
  EXPECT_EQ(*engine::read_manifest(text), manifest);
}

// The version is set to 7 yet the header still ends in "/1": the message is a fixed header, the
// file name, the digest and the byte count in decimal, joined by line feeds.
TEST(SignedMessage, is_four_lines_without_a_final_line_feed) {
  Manifest manifest = valid_manifest();
  manifest.manifest_version = 7;
  EXPECT_EQ(engine::signed_message(manifest),
            "qel-desktop-engine-manifest/1\n" + manifest.file + "\n" + kDigest + "\n18");
}

TEST(ManifestValidity, holds_only_for_the_structural_rules) {
  EXPECT_TRUE(engine::manifest_is_valid(valid_manifest()));
  // Built once outside the cases because Case holds plain function pointers, so its lambdas cannot
  // capture and take the upper-case digest as a parameter instead.
  const std::string upper = [] {
    std::string s = kDigest;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    const char* name;
    void (*change)(Manifest&, const std::string& upper);
  };
  // Index 17 is the first digest character in the file name, so "other name part" makes the name
  // disagree with the digest and "a folder inside" puts a path inside the name.
  const Case cases[] = {
      {"version 2", [](Manifest& m, const std::string&) { m.manifest_version = 2; }},
      {"version 0", [](Manifest& m, const std::string&) { m.manifest_version = 0; }},
      {"no bytes", [](Manifest& m, const std::string&) { m.bytes = 0; }},
      {"upper-case digest", [](Manifest& m, const std::string& u) { m.sha256 = u; }},
      {"short digest", [](Manifest& m, const std::string&) { m.sha256.pop_back(); }},
      {"other name part",
       [](Manifest& m, const std::string&) { m.file[17] = m.file[17] == '0' ? '1' : '0'; }},
      {"other prefix", [](Manifest& m, const std::string&) { m.file[0] = 'x'; }},
      {"other extension",
       [](Manifest& m, const std::string&) { m.file.replace(m.file.size() - 3, 3, "mj/"); }},
      {"parent directory", [](Manifest& m, const std::string&) { m.file = "../" + m.file; }},
      {"absolute path", [](Manifest& m, const std::string&) { m.file = "/tmp/" + m.file; }},
      {"a folder inside", [](Manifest& m, const std::string&) { m.file.insert(17, "../"); }},
      {"non-hex digest", [](Manifest& m, const std::string&) { m.sha256[20] = 'g'; }},
  };
  // Each case starts again from a valid manifest, so every refusal comes from its one change
  // alone.
  for (const Case& c : cases) {
    Manifest manifest = valid_manifest();
    c.change(manifest, upper);
    EXPECT_FALSE(engine::manifest_is_valid(manifest)) << c.name;
  }
}

// The cases cover upper-case hex, a message with an added line feed, another key, odd and short
// lengths (127 and 126 hex characters), an extra byte, non-hex characters and an empty string.
TEST(Trust, needs_a_verifying_signature_only_when_signatures_are_required) {
  const test_support::TestKey key;
  const test_support::TestKey other;
  Manifest base = valid_manifest();
  const std::string message = engine::signed_message(base);
  const std::string good = key.sign_hex(message);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::pair<std::optional<std::string>, bool> cases[] = {
      {good, true},
      {upper, true},
      {std::nullopt, false},
      {key.sign_hex(message + "\n"), false},
      {other.sign_hex(message), false},
      {good.substr(0, 127), false},
      {good.substr(0, 126), false},
      {good + "00", false},
      {"zz" + good.substr(2), false},
      {"", false},
  };
  // With RequireSignature::No every one of these manifests is trusted, whatever its signature
  // holds.
  for (const auto& [signature, trusted] : cases) {
    Manifest manifest = base;
    manifest.signature = signature;
    EXPECT_EQ(engine::trusts(RequireSignature::Yes, manifest, key.public_key_hex()), trusted)
        << signature.value_or("(none)");
    EXPECT_TRUE(engine::trusts(RequireSignature::No, manifest, key.public_key_hex()));
  }
  Manifest signed_manifest = base;
  signed_manifest.signature = good;
  // A public key that is not hex refuses even the good signature.
  EXPECT_FALSE(engine::trusts(RequireSignature::Yes, signed_manifest, "not hex"));
  // The signature covers file, digest and length, and nothing else.
  signed_manifest.manifest_version = 9;
  EXPECT_TRUE(engine::trusts(RequireSignature::Yes, signed_manifest, key.public_key_hex()));
  signed_manifest.bytes = 19;
  EXPECT_FALSE(engine::trusts(RequireSignature::Yes, signed_manifest, key.public_key_hex()));
}

// Fixed vector checked against the key built into the program; changing bytes from 5 to 6 changes
// the signed message, so the same signature must fail.
TEST(Trust, the_built_in_key_verifies_a_manifest_signed_by_the_publisher) {
  // Signed once with the publisher's private key, which is not in this repository.
  const Manifest manifest{
      .manifest_version = 1,
      .file = "qel-desktop-host-0123456789abcdef.mjs",
      .sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      .bytes = 5,
      .signature =
          "84c0a6b5e6b112efbf4e079b337ea23c323a4ce3aa96a8676576d72788982fb1"
          "05dbc7b5cc953b71b5ac8f18c53970d992379159af5a2f7e64afadaac5f21801",
  };
  EXPECT_TRUE(engine::trusts(RequireSignature::Yes, manifest, context::kEngineTrustedPublicKeyHex));
  Manifest longer = manifest;
  longer.bytes = 6;
  EXPECT_FALSE(engine::trusts(RequireSignature::Yes, longer, context::kEngineTrustedPublicKeyHex));
}

// Trailing slashes are dropped before "/desktop-engine/manifest.json" is appended, so "app//" and
// a bare origin both end in a single slash before the suffix.
TEST(ManifestUrl, drops_trailing_slashes_and_names_the_manifest) {
  EXPECT_EQ(engine::manifest_url("https://a.test/app//")->href(),
            "https://a.test/app/desktop-engine/manifest.json");
  EXPECT_EQ(engine::manifest_url("https://a.test")->href(), "https://a.test/desktop-engine/manifest.json");
  const std::pair<std::string, std::string> failures[] = {
      {"", "Invalid desktop engine manifest URL: relative URL without a base"},
      {"/app", "Invalid desktop engine manifest URL: relative URL without a base"},
      {"http://exa mple.test", "Invalid desktop engine manifest URL: invalid domain character"},
      {"https://a.test:99999", "Invalid desktop engine manifest URL: invalid port number"},
  };
  // Every failure carries the "Invalid desktop engine manifest URL: " prefix followed by the
  // parser's reason.
  for (const auto& [web_url, error] : failures) {
    auto url = engine::manifest_url(web_url);
    ASSERT_FALSE(url) << web_url;
    EXPECT_EQ(url.error(), error);
  }
}

TEST(FileMatches, needs_the_whole_file_with_exactly_the_digest) {
  const test_support::TempDir dir;
  const auto path = dir / "engine.mjs";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // file_matches reads it.
  std::ofstream(path, std::ios::binary) << "export default 1;\n";
  EXPECT_TRUE(engine::file_matches(path, kDigest));
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest comparison is exact: an upper-case digest or the first 63 characters do not match.
  EXPECT_FALSE(engine::file_matches(path, upper));
  EXPECT_FALSE(engine::file_matches(path, kDigest.substr(0, 63)));
  std::filesystem::remove(path);
  // A missing file and a directory both fail rather than match.
  EXPECT_FALSE(engine::file_matches(path, kDigest));
  EXPECT_FALSE(engine::file_matches(dir.path(), kDigest));
}

}  // namespace
