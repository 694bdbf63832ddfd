/*
 * Checks the base::crypto functions against fixed expected outputs: SHA-256 as a one-shot call and
 * as a Sha256 object fed with update() and closed with finish(), strict Base64 and hex coding,
 * secure random bytes, and Ed25519 verification. The tests share no state. Decoders return a
 * value-or-error whose has_value() and error() the tests inspect.
 */
#include "base/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::crypto::base64_decode;
using base::crypto::base64_encode;

// The 56-byte third input is long enough that padding and the length field spill into a second
// 64-byte block, and the million-byte input runs through many blocks.
TEST(Sha256, matches_the_published_test_vectors) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Only the first 20 characters of the input go into a failure message, so the million-byte
    // case cannot flood the log.
    EXPECT_EQ(base::crypto::sha256_hex(c.input), c.hex) << c.input.substr(0, 20);
  }
  // The raw digest's first and last bytes must match the two ends of the "abc" hex string above,
  // tying sha256() to sha256_hex().
  const auto digest = base::crypto::sha256("abc");
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

TEST(Sha256, gives_the_same_digest_when_fed_in_pieces) {
  const std::string data(100000, 'q');
  // Sizes 63, 64 and 65 straddle the 64-byte block; substr clamps the last piece, so with 63 the
  // final update gets 100000 - 1587 * 63 = 19 bytes.
  for (std::size_t piece : {1u, 63u, 64u, 65u, 4096u, 100000u}) {
    base::crypto::Sha256 hasher;
    for (std::size_t at = 0; at < data.size(); at += piece) hasher.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(hasher.finish(), base::crypto::sha256(data)) << piece;
  }
  // finish() with no update() at all must still give the empty-input digest.
  base::crypto::Sha256 empty;
  EXPECT_EQ(empty.finish(), base::crypto::sha256(""));
}

TEST(Base64, encodes_the_rfc_4648_vectors_with_padding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  // Each pair is checked both ways: the encoding must match exactly and decoding it must give back
  // the original bytes.
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_encode(plain), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, round_trips_every_byte_value_at_every_length_remainder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 254, 255 and 256 leave remainders 2, 0 and 1 modulo 3, so the encoded text ends in one
  // '=', none and two '=' in turn.
  for (std::size_t length : {254u, 255u, 256u}) {
    const std::string plain = all.substr(0, length);
    // value_or swaps a decode failure for a string that can never equal the plain bytes, so the
    // check fails instead of throwing.
    EXPECT_EQ(base64_decode(base64_encode(plain)).value_or("<error>"), plain);
  }
}

TEST(Base64, decoding_refuses_text_that_is_not_canonical_base64) {
  for (std::string_view text : {
           "Zg=",       // length not a multiple of four
           "Zg",        // padding missing
           "Zm9v\n",    // whitespace
           "Zm-v",      // URL-safe alphabet
           "Zm_v",
           "Zg==Zm9v",  // padding before the end
           "Z===",      // three padding characters
           "====",
           "Zm=v",      // padding inside a group
           "Zh==",      // non-zero bits dropped by the padding
           "Zm9=",
       }) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

TEST(SecureRandom, gives_the_requested_number_of_bytes_and_differs_between_calls) {
  auto none = base::crypto::secure_random_bytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto a = base::crypto::secure_random_bytes(32);
  auto b = base::crypto::secure_random_bytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(Hex, encodes_lower_case_and_decodes_either_case) {
  EXPECT_EQ(base::crypto::hex_encode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(base::crypto::hex_encode(""), "");
  EXPECT_EQ(*base::crypto::hex_decode("007F80fF"), std::string("\x00\x7f\x80\xff", 4));
  EXPECT_EQ(*base::crypto::hex_decode(""), "");
  for (const char* text : {"0", "abc", "0g", "g0", " 00", "0x00", "00\n"}) {
    EXPECT_FALSE(base::crypto::hex_decode(text).has_value()) << text;
  }
}

TEST(Ed25519, verifies_the_rfc_8032_vectors_and_nothing_else) {
  const auto hex = [](std::string_view text) { return *base::crypto::hex_decode(text); };
  const std::string key1 = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig1 = hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  const std::string key2 = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig2 = hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(base::crypto::ed25519_verify(key1, "", sig1));
  EXPECT_TRUE(base::crypto::ed25519_verify(key2, "\x72", sig2));

  // The negative cases swap keys and messages, change the message, flip one signature bit, and
  // make the signature or key one byte too short or too long.
  EXPECT_FALSE(base::crypto::ed25519_verify(key2, "", sig1));
  EXPECT_FALSE(base::crypto::ed25519_verify(key1, "\x72", sig2));
  EXPECT_FALSE(base::crypto::ed25519_verify(key2, "\x73", sig2));
  std::string flipped = sig2;
  flipped[10] ^= 1;
  EXPECT_FALSE(base::crypto::ed25519_verify(key2, "\x72", flipped));
  EXPECT_FALSE(base::crypto::ed25519_verify(key2, "\x72", sig2.substr(0, 63)));
  EXPECT_FALSE(base::crypto::ed25519_verify(key2, "\x72", sig2 + '\0'));
  EXPECT_FALSE(base::crypto::ed25519_verify(key2.substr(0, 31), "\x72", sig2));
}

}  // namespace
