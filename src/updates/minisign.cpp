#include "updates/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/crypto/crypto.h"

namespace updates::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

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

KeyId key_id_from(std::string_view bytes) {
  KeyId id{};
  std::copy_n(bytes.begin(), id.size(), id.begin());
  return id;
}

base::Result<std::string> blake2b_512(std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size != 64)
    return base::fail("the BLAKE2b-512 digest is unavailable");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out.push_back(kDigits[*it >> 4]);
    out.push_back(kDigits[*it & 0xF]);
  }
  // As minisign prints it: the number without leading zeros.
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

base::Result<PublicKey> read_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  std::size_t at = 0;
  if (at < lines.size() && lines[at].starts_with(kUntrusted)) ++at;
  if (at + 1 != lines.size()) return base::fail("the public key is not a minisign public key");
  auto decoded = base::crypto::base64_decode(lines[at]);
  if (!decoded) return base::fail("the public key is not valid Base64: " + decoded.error());
  if (decoded->size() != 42) return base::fail("the public key has the wrong length");
  if (decoded->substr(0, 2) != "Ed") return base::fail("the public key uses an unsupported algorithm");
  PublicKey key;
  key.key_id = key_id_from(std::string_view(*decoded).substr(2, 8));
  key.key = decoded->substr(10);
  return key;
}

base::Result<Signature> read_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return base::fail("the signature is not a minisign signature");
  auto main = base::crypto::base64_decode(lines[1]);
  if (!main) return base::fail("the signature is not valid Base64: " + main.error());
  if (main->size() != 74) return base::fail("the signature has the wrong length");
  Signature sig;
  const auto algorithm = main->substr(0, 2);
  if (algorithm == "Ed")
    sig.algorithm = Algorithm::Legacy;
  else if (algorithm == "ED")
    sig.algorithm = Algorithm::Prehashed;
  else
    return base::fail("the signature uses an unsupported algorithm");
  sig.key_id = key_id_from(std::string_view(*main).substr(2, 8));
  sig.signature = main->substr(10);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base::crypto::base64_decode(lines[3]);
  if (!global) return base::fail("the trusted comment signature is not valid Base64: " + global.error());
  if (global->size() != 64) return base::fail("the trusted comment signature has the wrong length");
  sig.global_signature = std::move(*global);
  return sig;
}

base::Status verify(const PublicKey& key, const Signature& signature, std::string_view bytes) {
  if (key.key_id != signature.key_id)
    return base::fail("the signature was made with key " + key_id_text(signature.key_id) + ", not the trusted key " +
                      key_id_text(key.key_id));
  bool valid = false;
  if (signature.algorithm == Algorithm::Prehashed) {
    auto digest = blake2b_512(bytes);
    if (!digest) return base::fail(digest.error());
    valid = base::crypto::ed25519_verify(key.key, *digest, signature.signature);
  } else {
    valid = base::crypto::ed25519_verify(key.key, bytes, signature.signature);
  }
  if (!valid) return base::fail("the signature does not match the package");
  const std::string global = signature.signature + signature.trusted_comment;
  if (!base::crypto::ed25519_verify(key.key, global, signature.global_signature))
    return base::fail("the trusted comment signature does not verify");
  return base::ok();
}

base::Status verify_encoded(std::string_view public_key_base64, std::string_view signature_base64,
                            std::string_view bytes) {
  auto key_file = base::crypto::base64_decode(public_key_base64);
  if (!key_file) return base::fail("the public key cannot be decoded: " + key_file.error());
  auto key = read_public_key(*key_file);
  if (!key) return base::fail(key.error());
  auto sig_file = base::crypto::base64_decode(signature_base64);
  if (!sig_file) return base::fail("the signature cannot be decoded: " + sig_file.error());
  auto sig = read_signature(*sig_file);
  if (!sig) return base::fail(sig.error());
  return verify(*key, *sig, bytes);
}

}  // namespace updates::minisign
