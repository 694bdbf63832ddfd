/*
 * Reads minisign public keys and signatures from their text form and verifies data or files
 * against them with Ed25519. Prehashed signatures use a BLAKE2b-512 digest from OpenSSL. Text is
 * split into lines, and each payload line is Base64-decoded and cut at fixed offsets: two
 * algorithm bytes, an eight-byte key id, then the key or the signature. Each verification compares
 * key ids first, then checks the signature over the data or its digest, and last checks the global
 * signature over signature plus trusted comment. decode and verify_encoded take each whole file
 * Base64-encoded once more.
 */
#include "updates/minisign.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/fd.h"
#include "base/fs.h"

namespace updates::minisign {

namespace {

// The trusted prefix includes its space and is cut off with it; the untrusted one is only tested
// as a line start.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Example: "a\r\nb\n\n" gives ["a", "b"]. The trailing empty line is dropped, but empty lines
// between others are kept, and they change the line counts the readers test.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Copies id.size() bytes from the start of bytes; both callers pass an eight-byte slice.
KeyId key_id_from(std::string_view bytes) {
  KeyId id{};
  std::copy_n(bytes.begin(), id.size(), id.begin());
  return id;
}

// Streams bytes into one BLAKE2b-512 context. m_ok turns false at the first failing step and stays
// false, so finish reports any earlier failure at the end.
class Blake2b512 {
 public:
  Blake2b512() : m_ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    m_ok = m_ctx && EVP_DigestInit_ex(m_ctx.get(), EVP_blake2b512(), nullptr) == 1;
  }
  void update(std::string_view bytes) { m_ok = m_ok && EVP_DigestUpdate(m_ctx.get(), bytes.data(), bytes.size()) == 1; }
  base::Result<std::string> finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A digest of any length other than 64 bytes is refused.
    if (!m_ok || EVP_DigestFinal_ex(m_ctx.get(), digest, &size) != 1 || size != 64)
      return base::fail("the BLAKE2b-512 digest is unavailable");
    return std::string(reinterpret_cast<const char*>(digest), size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_ctx;
  bool m_ok = false;
};

base::Result<std::string> blake2b_512(std::string_view bytes) {
  Blake2b512 hash;
  hash.update(bytes);
  return hash.finish();
}

base::Result<std::string> blake2b_512_of_file(const std::filesystem::path& file) {
  base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return base::fail("cannot read the package: " + base::fs::error_text(errno));
  Blake2b512 hash;
  // The file is hashed in 1 MiB chunks, so a package of any size is never held in memory whole; a
  // read of zero bytes marks the end.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto read = base::read_some(fd.get(), buffer);
    if (!read) return base::fail("cannot read the package: " + read.error());
    if (*read == 0) break;
    hash.update(std::string_view(buffer.data(), *read));
  }
  return hash.finish();
}

// Compared before any signature check, so a signature from another key gets this message instead
// of a failed verification.
base::Status check_key_id(const PublicKey& key, const Signature& signature) {
  if (key.key_id != signature.key_id)
    return base::fail("the signature was made with key " + key_id_text(signature.key_id) + ", not the trusted key " +
                      key_id_text(key.key_id));
  return base::ok();
}

// The global signature covers the signature and the trusted comment together:
// neither can be swapped for another's.
base::Status check_trusted_comment(const PublicKey& key, const Signature& signature) {
  const std::string global = signature.signature + signature.trusted_comment;
  if (!base::crypto::ed25519_verify(key.key, global, signature.global_signature))
    return base::fail("the trusted comment signature does not verify");
  return base::ok();
}

}  // namespace

// Writes the id bytes from last to first as uppercase hex, so the last byte is the most
// significant. Example: a first byte of 0x3A with zeros after it prints as "3A".
std::string key_id_text(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out.push_back(kDigits[*it >> 4]);
    out.push_back(kDigits[*it & 0xF]);
  }
  // As a number: minisign prints no leading zeros.
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

base::Result<PublicKey> read_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  std::size_t at = 0;
  // One optional untrusted comment line, then exactly one Base64 line; more or fewer lines are
  // refused.
  if (at < lines.size() && lines[at].starts_with(kUntrusted)) ++at;
  if (at + 1 != lines.size()) return base::fail("the public key is not a minisign public key");
  auto decoded = base::crypto::base64_decode(lines[at]);
  if (!decoded) return base::fail("the public key is not valid Base64: " + decoded.error());
  // The 42 bytes are two algorithm bytes, eight key-id bytes and the 32-byte key from offset 10.
  if (decoded->size() != 42) return base::fail("the public key has the wrong length");
  if (decoded->substr(0, 2) != "Ed") return base::fail("the public key uses an unsupported algorithm");
  PublicKey key;
  key.key_id = key_id_from(std::string_view(*decoded).substr(2, 8));
  key.key = decoded->substr(10);
  return key;
}

base::Result<Signature> read_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // The four lines are untrusted comment, signature, trusted comment and global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return base::fail("the signature is not a minisign signature");
  auto main = base::crypto::base64_decode(lines[1]);
  if (!main) return base::fail("the signature is not valid Base64: " + main.error());
  // The 74 bytes are algorithm, key id, then the 64-byte signature from offset 10.
  if (main->size() != 74) return base::fail("the signature has the wrong length");
  Signature sig;
  const auto algorithm = main->substr(0, 2);
  // "Ed" marks a signature over the bytes themselves, and "ED" one over their BLAKE2b-512 digest.
  if (algorithm == "Ed")
    sig.algorithm = Algorithm::Legacy;
  else if (algorithm == "ED")
    sig.algorithm = Algorithm::Prehashed;
  else
    return base::fail("the signature uses an unsupported algorithm");
  sig.key_id = key_id_from(std::string_view(*main).substr(2, 8));
  sig.signature = main->substr(10);
  // Stored without its prefix; this text is what the global signature covers.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base::crypto::base64_decode(lines[3]);
  if (!global) return base::fail("the trusted comment signature is not valid Base64: " + global.error());
  if (global->size() != 64) return base::fail("the trusted comment signature has the wrong length");
  sig.global_signature = std::move(*global);
  return sig;
}

base::Status verify(const PublicKey& key, const Signature& signature, std::string_view bytes) {
  // The trusted comment is checked only after the data signature passes, and the first failure is
  // returned.
  if (auto same = check_key_id(key, signature); !same) return same;
  bool valid = false;
  if (signature.algorithm == Algorithm::Prehashed) {
    auto digest = blake2b_512(bytes);
    if (!digest) return base::fail(digest.error());
    valid = base::crypto::ed25519_verify(key.key, *digest, signature.signature);
  } else {
    valid = base::crypto::ed25519_verify(key.key, bytes, signature.signature);
  }
  if (!valid) return base::fail("the signature does not match the package");
  return check_trusted_comment(key, signature);
}

base::Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                         std::uint64_t max_legacy_bytes) {
  if (auto same = check_key_id(key, signature); !same) return same;
  // A legacy signature covers the raw bytes, so the whole file must be read, and a file larger
  // than max_legacy_bytes is refused. A prehashed signature streams the file through the digest.
  if (signature.algorithm == Algorithm::Legacy) {
    auto bytes = base::fs::read_small_file(file, static_cast<std::size_t>(max_legacy_bytes));
    if (!bytes) return base::fail("cannot read the package: " + bytes.error());
    return verify(key, signature, *bytes);
  }
  auto digest = blake2b_512_of_file(file);
  if (!digest) return base::fail(digest.error());
  if (!base::crypto::ed25519_verify(key.key, *digest, signature.signature))
    return base::fail("the signature does not match the package");
  return check_trusted_comment(key, signature);
}

base::Status verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (auto same = check_key_id(key, signature); !same) return same;
  return check_trusted_comment(key, signature);
}

// The outer decoding comes first, then the line readers, whose errors are passed on as they are.
base::Result<Decoded> decode(std::string_view public_key_base64, std::string_view signature_base64) {
  auto key_file = base::crypto::base64_decode(public_key_base64);
  if (!key_file) return base::fail("the public key cannot be decoded: " + key_file.error());
  auto key = read_public_key(*key_file);
  if (!key) return base::fail(key.error());
  auto sig_file = base::crypto::base64_decode(signature_base64);
  if (!sig_file) return base::fail("the signature cannot be decoded: " + sig_file.error());
  auto sig = read_signature(*sig_file);
  if (!sig) return base::fail(sig.error());
  return Decoded{std::move(*key), std::move(*sig)};
}

base::Status verify_encoded(std::string_view public_key_base64, std::string_view signature_base64,
                            std::string_view bytes) {
  auto decoded = decode(public_key_base64, signature_base64);
  if (!decoded) return base::fail(decoded.error());
  return verify(decoded->key, decoded->signature, bytes);
}

// Splits the comment at spaces and tabs and returns, in order, the value of every field that
// starts with "name:". All duplicates are kept, and no match gives an empty list. Example:
// "file:a.tar size:9 file:b" with name "file" gives ["a.tar", "b"].
std::vector<std::string> trusted_comment_fields(std::string_view comment, std::string_view name) {
  const std::string prefix = std::string(name) + ":";
  std::vector<std::string> values;
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    // Because the colon is part of the prefix, "filename:x" does not match "file", while "file:"
    // alone yields an empty value.
    if (field.starts_with(prefix)) values.emplace_back(field.substr(prefix.size()));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return values;
}

}  // namespace updates::minisign
