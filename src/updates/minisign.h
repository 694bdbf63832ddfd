#pragma once
// Minisign public keys and signatures, and their verification over OpenSSL.
//
// A public-key file is an optional "untrusted comment:" line and one Base64
// line: the algorithm "Ed", an 8-byte key id and the 32-byte Ed25519 key. A
// signature file is an "untrusted comment:" line, a Base64 line (algorithm,
// key id, 64-byte signature), a "trusted comment:" line and a Base64 line with
// the signature over the first signature and the trusted comment together.
// The algorithm "Ed" signs the bytes themselves (the legacy form), "ED" their
// BLAKE2b-512 digest (the prehashed form). Both are accepted; the trusted
// comment's signature is always checked, so a verified signature's trusted
// comment is as trustworthy as the package. Any thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace updates::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::string key;  // 32 bytes
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

// The text of a public-key file.
base::Result<PublicKey> read_public_key(std::string_view file_text);
// The text of a signature file.
base::Result<Signature> read_signature(std::string_view file_text);

// Checks the signature over the bytes against the key: key ids equal, the
// signature and the trusted comment's signature valid.
base::Status verify(const PublicKey& key, const Signature& signature, std::string_view bytes);

// The same over a file's content. A prehashed signature streams the file
// through BLAKE2b-512; a legacy one signs the content itself, which is then
// read whole, and only when it holds at most max_legacy_bytes.
base::Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                         std::uint64_t max_legacy_bytes);

// The key ids equal and the trusted comment's signature valid: what the
// comment says can be read before the package is at hand. verify and
// verify_file check this too.
base::Status verify_trusted_comment(const PublicKey& key, const Signature& signature);

struct Decoded {
  PublicKey key;
  Signature signature;
};
// The key and the signature from the Base64 encodings of their whole files,
// as the updater's settings and release records carry them.
base::Result<Decoded> decode(std::string_view public_key_base64, std::string_view signature_base64);

// The same, with the key and the signature each given as the Base64 encoding
// of its whole file, as the updater's settings and release records carry them.
base::Status verify_encoded(std::string_view public_key_base64, std::string_view signature_base64,
                            std::string_view bytes);

// The values of the trusted comment's fields `name`, each written
// "name:value" among fields apart by tabs or spaces (minisign's own:
// "timestamp:… file:…"), in their order; none when there is no such field.
// All of them, so that a reader can refuse a comment that says two things.
std::vector<std::string> trusted_comment_fields(std::string_view comment, std::string_view name);

// The key id as minisign prints it: a number of up to 16 upper-case
// hexadecimal digits, the last byte first, without leading zeros.
std::string key_id_text(const KeyId& id);

}  // namespace updates::minisign
