#pragma once
// The engine directory's bundle store: bundles/ and bundle.json. See
// manifest.h for how the engine host calls it.
//
// Layout under the engine directory:
//   bundles/<file>           a verified bundle, byte for byte as downloaded
//   bundles/<name>.partial   the same bytes while they are being written
//   bundle.json              the manifest of the last accepted bundle
// After every successful store, bundles/ holds only the accepted bundle. A
// failed download or check never removes a stored bundle.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "base/slot.h"
#include "context/values.h"
#include "engine/manifest.h"

namespace engine {

// Serialises the launch attempt's bundle choice and the watcher's check: only
// one of them fetches, stores, writes bundle.json or prunes at a time. Taken
// before the running engine's lock.
using BundleLock = base::Slot<std::monostate>;

struct ChosenBundle {
  std::filesystem::path path;  // <dir>/bundles/<file>
  std::string file;
};

// What one check asks of the supervisor.
enum class RefreshOutcome {
  NotRunning,  // no engine runs: nothing to replace (and nothing fetched when none ran at the start)
  Current,     // the engine runs the published bundle
  Reload,      // send Reload: another bundle was stored, or none is published any more
};

// Copies the running engine's bundle file name (nullopt when none runs).
// Fails when the running engine's lock is poisoned.
using RunningFile = std::function<base::Result<std::optional<std::string>>()>;

class BundleStore {
 public:
  struct Options {
    std::string web_url;
    std::filesystem::path dir;  // the engine directory
    RequireSignature require_signature = RequireSignature::Yes;
    std::string trusted_key_hex = std::string(context::kEngineTrustedPublicKeyHex);
    Download download = &engine::download;
    // A manifest naming more is refused before its bundle is asked for.
    std::uint64_t max_bundle_bytes = kBundleMaxBytes;
  };

  explicit BundleStore(Options options);

  const std::filesystem::path& dir() const { return m_options.dir; }
  std::filesystem::path bundles_dir() const;
  std::filesystem::path record_path() const;

  base::Result<base::url::Url> manifest_url() const;

  // The published manifest, checked and trusted; nullopt when the web
  // application answers 404 for it.
  base::Result<std::optional<Manifest>> fetch_manifest() const;

  bool trusts(const Manifest& manifest) const;

  // For a manifest from fetch_manifest: reuses or downloads, verifies and
  // stores its bundle, writes bundle.json and prunes bundles/. Gives the
  // bundle's path. A download that fails or does not match writes nothing.
  base::Result<std::filesystem::path> take_bundle(const Manifest& manifest) const;

  // The first step of every launch attempt. Takes `lock` for its whole run.
  // A fetch or store error falls back to the stored record when it is valid,
  // trusted and its bundle still matches; a 404 of the manifest removes
  // bundle.json and never falls back.
  base::Result<ChosenBundle> choose_bundle(BundleLock& lock) const;

  // One check of the manifest watcher. Fetches nothing while no engine runs.
  base::Result<RefreshOutcome> refresh(BundleLock& lock, const RunningFile& running_file) const;

 private:
  base::Result<ChosenBundle> stored_bundle() const;
  void remove_record() const;
  void prune(std::string_view keep) const;

  Options m_options;
};

// The line the watcher writes to standard error for a check that failed.
std::string refresh_failure_line(std::string_view error);

}  // namespace engine
