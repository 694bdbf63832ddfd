/*
 * Implements the crypto helpers over OpenSSL's EVP and RAND calls, with hexadecimal and Base64
 * done by hand. SHA-256, one-shot or streamed through a Sha256 object, aborts the process through
 * sha256_unavailable on any library failure, so a digest is only returned complete. Ed25519
 * verification turns every failure into false and clears the thread's error queue. The Base64
 * encoder and strict decoder share kAlphabet, whose decode table is built from it at compile time,
 * so the two always agree on every character.
 */
#include "base/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace base::crypto {

namespace {

// A character's index here is its six-bit value. kDecodeTable is built from this same string, so
// changing it changes both directions together.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its six-bit value, or -1.
constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
  std::array<std::int8_t, 256> table{};
  // Everything starts at -1, so any byte outside the alphabet maps to -1 and is rejected, '='
  // included.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

// Declared noreturn, so no caller can go on to return a partly written digest.
[[noreturn]] void sha256_unavailable() {
  std::fputs("SHA-256 is unavailable in the crypto library\n", stderr);
  std::abort();
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    sha256_unavailable();
  }
  return digest;
}

std::string sha256_hex(std::string_view data) {
  const Sha256Digest digest = sha256(data);
  return hex_encode(std::span<const std::uint8_t>(digest));
}

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
  if (!m_context || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1) sha256_unavailable();
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_context); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(m_context, data.data(), data.size()) != 1) sha256_unavailable();
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(m_context, digest.data(), &length) != 1 || length != digest.size()) {
    sha256_unavailable();
  }
  return digest;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // Example: byte 0xA7 gives 0xA7 >> 4 = 10, which is 'a', and 0xA7 & 0x0f = 7, so the text is
    // "a7".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> hex_decode(std::string_view text) {
  // Rejecting an odd length first keeps text[i + 1] in range for every pair the loop reads.
  if (text.size() % 2 != 0) return fail("hexadecimal text has an odd number of digits");
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return fail("hexadecimal text contains a character that is not a digit");
    // Example: "4F" gives high 4 and low 15, so the byte is 4 << 4 | 15 = 0x4F.
    bytes.push_back(static_cast<char>((high << 4) | low));
  }
  return bytes;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Wrong sizes return false before OpenSSL is called, so they leave nothing on the error queue.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  const auto verify = [&] {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(public_key.data()),
                                    public_key.size()),
        &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) return false;
    // Ed25519 hashes the message itself: no digest is named, and only the one-shot call works.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
  };
  // Every early false inside the lambda passes through the clearing below.
  const bool verified = verify();
  // A refused signature leaves its reason on this thread's error queue; later calls must not see it.
  if (!verified) ERR_clear_error();
  return verified;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Four characters for each started group of three bytes. For 5 bytes that is (5 + 2) / 3 * 4 =
  // 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, which are emitted as four six-bit indices, high bits first.
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text.push_back(kAlphabet[(group >> 18) & 0x3f]);
    text.push_back(kAlphabet[(group >> 12) & 0x3f]);
    text.push_back(kAlphabet[(group >> 6) & 0x3f]);
    text.push_back(kAlphabet[group & 0x3f]);
  }
  // Zero to two bytes remain. For one byte 0x4D, the group is 0x4D0000, which yields indices 19
  // and 16, so the text is "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    text.push_back(kAlphabet[(group >> 18) & 0x3f]);
    text.push_back(kAlphabet[(group >> 12) & 0x3f]);
    text.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=');
    text.push_back('=');
  }
  return text;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Base64 text has a length that is not a multiple of 4");
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // '=' counts as padding only in the last group. Anywhere else it decodes to -1 and fails.
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    if (last) {
      if (text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padded positions shift in zero bits, so the group stays aligned to 24 bits and its bytes
      // sit where the output below expects them.
      if (k >= 4 - padding) {
        group <<= 6;
        continue;
      }
      const std::int8_t value = kDecodeTable[static_cast<unsigned char>(text[i + k])];
      if (value < 0) return fail("Base64 text contains an invalid character");
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Non-zero bits that the padding drops would let two texts name one byte string.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
      return fail("Base64 text has non-zero trailing bits");
    }
    // A group yields three bytes less its padding count.
    bytes.push_back(static_cast<char>((group >> 16) & 0xff));
    if (padding < 2) bytes.push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) bytes.push_back(static_cast<char>(group & 0xff));
  }
  return bytes;
}

Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so a larger n is filled in chunks of at most INT_MAX. For n
    // of 0 the loop never runs and an empty vector is returned.
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(bytes.data() + done, chunk) != 1) {
      return fail("Secure random bytes are unavailable");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return bytes;
}

}  // namespace base::crypto
