#include "base/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::crypto::base64_decode;
using base::crypto::base64_encode;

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
    EXPECT_EQ(base::crypto::sha256_hex(c.input), c.hex) << c.input.substr(0, 20);
  }
  const auto digest = base::crypto::sha256("abc");
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

TEST(Base64, encodes_the_rfc_4648_vectors_with_padding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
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
  for (std::size_t length : {254u, 255u, 256u}) {
    const std::string plain = all.substr(0, length);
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

}  // namespace
