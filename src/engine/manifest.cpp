/*
 * Reads, writes, checks and fetches engine bundle manifests. One field table serves both the
 * published manifest and bundle.json. manifest_is_valid ties the bundle file name to its digest.
 * trusts checks an Ed25519 signature over a newline-joined message of the file, the digest and the
 * size. download fetches with a body cap and treats 404 as nothing published. file_matches streams
 * a stored bundle through SHA-256 and compares the result with the digest.
 */
#include "engine/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/http/http.h"
#include "base/json/fields.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/text.h"

namespace engine {

namespace {

constexpr std::string_view kSignedMessageHeader = "qel-desktop-engine-manifest/1";
constexpr std::string_view kManifestPath = "/desktop-engine/manifest.json";
// A SHA-256 digest as hex: 32 bytes, 64 digits.
constexpr std::size_t kDigestLength = 64;
// The bundle file name embeds the digest's first 16 hex digits.
constexpr std::size_t kFileDigestPart = 16;

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    // Uppercase digits are rejected, so a digest must be lowercase.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

namespace {

// The published form and bundle.json's, both ways: only an object, and a
// manifest without a signature is written without the key.
const base::json::Fields<Manifest>& manifest_fields() {
  static const auto fields = base::json::Fields<Manifest>("struct Manifest", base::json::RecordForm::ObjectOnly)
                                 .required("manifestVersion", &Manifest::manifest_version)
                                 .required("file", &Manifest::file)
                                 .required("sha256", &Manifest::sha256)
                                 .required("bytes", &Manifest::bytes)
                                 .optional("signature", &Manifest::signature, base::json::WhenAbsent::Omit);
  return fields;
}

}  // namespace

base::Result<Manifest> read_manifest(std::string_view text) { return manifest_fields().parse(text); }

base::Result<std::string> write_manifest(const Manifest& manifest) {
  return base::json::compact(manifest_fields().write(manifest));
}

std::string signed_message(const Manifest& manifest) {
  // For file F, digest D and 5 bytes, the message is the header, F, D and "5" on four lines, with
  // no trailing newline.
  std::string message(kSignedMessageHeader);
  message += '\n';
  message += manifest.file;
  message += '\n';
  message += manifest.sha256;
  message += '\n';
  message += std::to_string(manifest.bytes);
  return message;
}

bool manifest_is_valid(const Manifest& manifest) {
  // Only version 1 is accepted, and an empty bundle is rejected.
  if (manifest.manifest_version != 1 || manifest.bytes == 0) return false;
  if (manifest.sha256.size() != kDigestLength || !is_lower_hex(manifest.sha256)) return false;
  const std::string_view file = manifest.file;
  // The name must be exactly prefix, 16 digits, extension, and those 16 digits must equal the
  // start of sha256; any other length fails here before the slices below.
  if (file.size() != kBundlePrefix.size() + kFileDigestPart + kBundleExtension.size()) return false;
  if (!file.starts_with(kBundlePrefix) || !file.ends_with(kBundleExtension)) return false;
  return file.substr(kBundlePrefix.size(), kFileDigestPart) ==
         std::string_view(manifest.sha256).substr(0, kFileDigestPart);
}

bool trusts(RequireSignature require, const Manifest& manifest, std::string_view trusted_key_hex) {
  // When no signature is required, every manifest is trusted, signed or not.
  if (require == RequireSignature::No) return true;
  if (!manifest.signature) return false;
  // A signature or key that does not decode makes the manifest untrusted rather than an error.
  const auto signature = base::crypto::hex_decode(*manifest.signature);
  if (!signature) return false;
  const auto key = base::crypto::hex_decode(trusted_key_hex);
  if (!key) return false;
  return base::crypto::ed25519_verify(*key, signed_message(manifest), *signature);
}

base::Result<base::url::Url> manifest_url(std::string_view web_url) {
  // Trailing slashes are cut first, so an address with or without them yields the same manifest
  // address.
  std::string address(base::text::trim_trailing_slashes(web_url));
  address += kManifestPath;
  auto url = base::url::Url::parse(address);
  if (!url) return base::fail("Invalid desktop engine manifest URL: " + std::string(base::url::describe(url.error())));
  return *std::move(url);
}

DownloadResult download(const base::url::Url& url, std::uint64_t max_bytes) {
  auto client = base::http::Client::create({.total_timeout = std::chrono::seconds(60), .max_body_bytes = max_bytes});
  if (!client) return base::fail(std::move(client.error()));
  auto response = client->get(url.href(), {{"Cache-Control", "no-cache"}});
  if (!response) return base::fail(std::move(response.error()));
  // 404 is a success with no body, which tells "nothing published" apart from a failed request.
  if (response->status == 404) return std::optional<std::string>();
  // Every 4xx or 5xx other than 404 fails; any other status returns the body.
  if (response->status >= 400 && response->status <= 599) {
    return base::fail(base::http::status_error(response->status, url.href()));
  }
  return std::optional<std::string>(std::move(response->body));
}

bool is_oversized_body(std::string_view error, std::uint64_t max_bytes) {
  // The client's own wording for a body over its cap.
  return error.ends_with("the body is larger than " + std::to_string(max_bytes) + " bytes");
}

std::string sha256_hex(std::string_view bytes) { return base::crypto::sha256_hex(bytes); }

bool file_matches(const std::filesystem::path& path, std::string_view sha256) {
  // Streamed: a stored bundle is hashed at every launch attempt, and holding
  // it whole in memory only to hash it would cost a copy of every byte.
  int fd;
  // open is retried while it is interrupted by a signal; any other failure counts as no match.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  base::crypto::Sha256 hasher;
  // A 1 MiB buffer, so memory stays flat whatever the bundle's size.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read is retried; any other read error closes the file and reports no match.
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  const auto digest = hasher.finish();
  // An exact string comparison, so the expected digest must be in the case that hex_encode
  // produces.
  return base::crypto::hex_encode(std::span<const std::uint8_t>(digest)) == sha256;
}

}  // namespace engine
