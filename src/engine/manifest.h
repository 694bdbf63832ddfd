#pragma once
// The engine manifest, its signature, and the download of what it names.
//
// How the engine host uses this and bundle_store.h:
//
//   The host keeps one BundleStore (web address, engine directory, whether
//   signatures are required, the trusted key, the download function) and one
//   BundleLock in its shared state. Its launch attempt and its manifest watcher
//   call into the store and never touch bundles/ or bundle.json themselves:
//
//   - a launch attempt begins with `store.choose_bundle(bundle_lock)`, which
//     takes the lock itself and gives the bundle's path and file name, or the
//     text for "Qelora desktop engine did not start: {e}";
//   - each wake-up of the watcher runs `store.refresh(bundle_lock, running_file)`
//     once, where running_file copies the running engine's `file` under the
//     running lock (nullopt when no engine runs) and fails when that lock is
//     poisoned. It answers RefreshOutcome::Reload when the supervisor must get
//     a Reload event (the bundle changed or is no longer published), else
//     Idle or Unchanged; an error is written by the watcher as
//     "Qelora could not check the web app's desktop engine: {e}" and a line
//     feed on standard error (refresh_failure_line), and the watcher goes on.
//   - Locks: BundleLock before the running lock; running_file must take the
//     running lock only briefly and never wait while holding it.
//
// Every function here blocks (downloads up to 60 s); run them on the host's
// own threads or the runtime's blocking pool. Any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url/url.h"

namespace engine {

inline constexpr std::string_view kBundlePrefix = "qel-desktop-host-";
inline constexpr std::string_view kBundleExtension = ".mjs";
inline constexpr std::string_view kPartialExtension = ".partial";

// The published manifest and the record kept in bundle.json.
struct Manifest {
  std::uint64_t manifest_version = 0;
  std::string file;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::optional<std::string> signature;  // hexadecimal; absent and null are the same

  bool operator==(const Manifest&) const = default;
};

// Strict reader: one JSON object; unknown keys ignored; a repeated key, a
// missing required key, a value of another type or trailing text fails with
// the JSON reader's description.
base::Result<Manifest> read_manifest(std::string_view text);
// bundle.json's form: compact, keys manifestVersion, file, sha256, bytes and
// signature (only when present), no final line feed.
base::Result<std::string> write_manifest(const Manifest& manifest);

// The four lines the publisher signs, joined by line feeds, none at the end.
std::string signed_message(const Manifest& manifest);

// The structural rules: version 1, bytes above 0, sha256 64 lower-case hex
// digits, and file exactly kBundlePrefix + the first 16 digits of sha256 +
// ".mjs", so a valid `file` is always a plain name inside bundles/.
bool manifest_is_valid(const Manifest& manifest);

enum class RequireSignature { No, Yes };

// The signature rule. Without a requirement every manifest is trusted;
// otherwise `signature` must decode from hexadecimal (either case) and verify
// over signed_message with the trusted Ed25519 key (64 hex digits).
bool trusts(RequireSignature require, const Manifest& manifest, std::string_view trusted_key_hex);

// `web_url` without its trailing slashes, plus "/desktop-engine/manifest.json".
base::Result<base::url::Url> manifest_url(std::string_view web_url);

// A response body, or nullopt when the server answered 404.
using DownloadResult = base::Result<std::optional<std::string>>;
// `max_bytes` caps the body: a response that announces or delivers more fails
// as soon as that is known, before it is held whole.
using Download = std::function<DownloadResult(const base::url::Url& url, std::uint64_t max_bytes)>;

// The most a manifest may weigh; a real one is a few hundred bytes.
inline constexpr std::uint64_t kManifestMaxBytes = 1024 * 1024;
// The most a bundle may weigh, signed or not; a real one is a few MiB. A
// download is held whole in memory before it is checked, and an unsigned
// manifest (a loopback web app) can name any size.
inline constexpr std::uint64_t kBundleMaxBytes = 64 * 1024 * 1024;

// GET with "Cache-Control: no-cache", 60 s in all, redirects followed,
// certificates checked against the system's trust store, at most `max_bytes`
// of body. 404 gives no body; another 400-599 status and every transfer
// failure (a body over the cap included) give the client's text.
DownloadResult download(const base::url::Url& url, std::uint64_t max_bytes);

// Whether a download failed because the body went over its cap.
bool is_oversized_body(std::string_view error, std::uint64_t max_bytes);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Whether the file reads whole and its sha256_hex equals `sha256` exactly.
bool file_matches(const std::filesystem::path& path, std::string_view sha256);

}  // namespace engine
