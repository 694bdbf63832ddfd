#pragma once
// Digests, signatures, hexadecimal and Base64 text, and secure randomness over
// OpenSSL 3. Any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// OpenSSL's EVP_MD_CTX, kept out of this header.
struct evp_md_ctx_st;

namespace base::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the bytes. The digest cannot fail for lack of input; should the
// library itself be unusable (no memory for a digest context), the process
// aborts, as it would on any other failed allocation.
Sha256Digest sha256(std::string_view data);
// The same digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// SHA-256 over data given in pieces, for input too large to hold at once.
// One thread at a time per object.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::string_view data);
  // The digest of everything given so far; the object is spent afterwards.
  Sha256Digest finish();

 private:
  ::evp_md_ctx_st* m_context;
};

// Lower-case hexadecimal, two digits per byte, high half first.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Reads hexadecimal digits of either case, two per byte. An odd number of
// digits or any other character fails.
Result<std::string> hex_decode(std::string_view text);

// Ed25519 (RFC 8032, pure) verification of a signature over a message. A
// public key that is not 32 bytes, or a signature that is not 64 bytes, does
// not verify.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Standard Base64 (RFC 4648 section 4: "+", "/", "=" padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict reader of the same form: the length is a multiple of four, padding only
// at the end, no whitespace, and unused bits of the last group are zero, so each
// byte string has exactly one accepted text.
Result<std::string> base64_decode(std::string_view text);

// n bytes from the operating system's generator (through OpenSSL's DRBG).
Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t n);

}  // namespace base::crypto
