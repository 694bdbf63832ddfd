#pragma once
// Digests, Base64 and secure randomness over OpenSSL 3. Any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the bytes. The digest cannot fail for lack of input; should the
// library itself be unusable (no memory for a digest context), the process
// aborts, as it would on any other failed allocation.
Sha256Digest sha256(std::string_view data);
// The same digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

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
