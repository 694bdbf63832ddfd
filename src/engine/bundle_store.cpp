#include "engine/bundle_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"

namespace engine {

namespace {

constexpr std::string_view kBundlesDir = "bundles";
constexpr std::string_view kRecordFile = "bundle.json";

constexpr std::string_view kLockUnavailable = "The desktop engine bundle lock is unavailable";
constexpr std::string_view kStateUnavailable = "The desktop engine state is unavailable";
constexpr std::string_view kNotRunnable = "The web app's desktop engine manifest is not one this app runs.";
constexpr std::string_view kNotTrusted = "The web app's desktop engine is not signed by a key this app trusts.";
constexpr std::string_view kNoLongerServed = "The web app no longer serves this desktop engine.";
constexpr std::string_view kMismatch = "The downloaded desktop engine does not match its manifest.";
constexpr std::string_view kNotPublished = "The web app ships no desktop engine; its window hosts the bots.";

// Creates or truncates the file and writes the bytes, flushed to disk so the
// rename that follows never exposes a short bundle after a crash.
base::Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  base::Fd fd;
  do {
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  } while (!fd && errno == EINTR);
  if (!fd) return base::fail(base::fs::error_text(errno));
  if (auto written = base::write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return base::fail(base::fs::error_text(errno));
  if (auto closed = fd.close(); !closed) return closed;
  return base::ok();
}

std::filesystem::path partial_path(const std::filesystem::path& bundle) {
  std::filesystem::path partial = bundle;
  partial.replace_extension(kPartialExtension);
  return partial;
}

// The running engine's bundle name; every failure of the reader reads as the one fixed text.
base::Result<std::optional<std::string>> read_running(const RunningFile& running_file) {
  auto file = running_file();
  if (!file) return base::fail(std::string(kStateUnavailable));
  return file;
}

}  // namespace

BundleStore::BundleStore(Options options) : m_options(std::move(options)) {}

std::filesystem::path BundleStore::bundles_dir() const { return m_options.dir / kBundlesDir; }

std::filesystem::path BundleStore::record_path() const { return m_options.dir / kRecordFile; }

base::Result<base::url::Url> BundleStore::manifest_url() const { return engine::manifest_url(m_options.web_url); }

bool BundleStore::trusts(const Manifest& manifest) const {
  return engine::trusts(m_options.require_signature, manifest, m_options.trusted_key_hex);
}

base::Result<std::optional<Manifest>> BundleStore::fetch_manifest() const {
  auto url = manifest_url();
  if (!url) return base::fail(std::move(url.error()));
  auto body = m_options.download(*url, kManifestMaxBytes);
  if (!body) return base::fail(std::move(body.error()));
  if (!*body) return std::optional<Manifest>();
  auto manifest = read_manifest(**body);
  if (!manifest) return base::fail("Invalid desktop engine manifest: " + manifest.error());
  if (!manifest_is_valid(*manifest)) return base::fail(std::string(kNotRunnable));
  if (!trusts(*manifest)) return base::fail(std::string(kNotTrusted));
  return std::optional<Manifest>(*std::move(manifest));
}

base::Result<std::filesystem::path> BundleStore::take_bundle(const Manifest& manifest) const {
  if (manifest.bytes > m_options.max_bundle_bytes) {
    return base::fail("The web app's desktop engine is too large: its manifest names " +
                      std::to_string(manifest.bytes) + " bytes, and this app takes at most " +
                      std::to_string(m_options.max_bundle_bytes) + ".");
  }
  // `file` passed manifest_is_valid, so it is a plain name and stays inside bundles/.
  const std::filesystem::path bundle = bundles_dir() / manifest.file;
  if (!file_matches(bundle, manifest.sha256)) {
    auto base_url = manifest_url();
    if (!base_url) return base::fail(std::move(base_url.error()));
    const auto bundle_url = base::url::Url::parse(manifest.file, &*base_url);
    if (!bundle_url) return base::fail(std::string(base::url::describe(bundle_url.error())));
    // Never more than the manifest names: a server that sends more is cut
    // off there, and what it sent is as wrong as a bundle of the wrong size.
    auto body = m_options.download(*bundle_url, manifest.bytes);
    if (!body && is_oversized_body(body.error(), manifest.bytes)) return base::fail(std::string(kMismatch));
    if (!body) return base::fail(std::move(body.error()));
    if (!*body) return base::fail(std::string(kNoLongerServed));
    const std::string& bytes = **body;
    if (bytes.size() != manifest.bytes || sha256_hex(bytes) != manifest.sha256) {
      return base::fail(std::string(kMismatch));
    }
    if (auto made = base::fs::create_directories(bundles_dir()); !made) return base::fail(std::move(made.error()));
    const std::filesystem::path partial = partial_path(bundle);
    if (auto written = write_whole_file(partial, bytes); !written) return base::fail(std::move(written.error()));
    if (::rename(partial.c_str(), bundle.c_str()) != 0) return base::fail(base::fs::error_text(errno));
  }
  auto record = write_manifest(manifest);
  if (!record) return base::fail(std::move(record.error()));
  if (auto written = base::fs::write_file_atomic(record_path(), *record); !written) {
    return base::fail(std::move(written.error()));
  }
  prune(manifest.file);
  return bundle;
}

void BundleStore::prune(std::string_view keep) const {
  // The iteration reports its failures instead of throwing them: a directory
  // that cannot be read to the end leaves the rest for the next prune.
  std::error_code error;
  for (std::filesystem::directory_iterator it(bundles_dir(), error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path& path = it->path();
    // Names are compared as bytes: one with invalid UTF-8 can never equal a valid `file`.
    if (path.filename().native() == keep) continue;
    // unlink, not remove: a subdirectory is not ours to delete and stays.
    (void)::unlink(path.c_str());
  }
}

void BundleStore::remove_record() const { (void)::unlink(record_path().c_str()); }

base::Result<ChosenBundle> BundleStore::stored_bundle() const {
  auto text = base::fs::read_file(record_path());
  if (!text) return base::fail(std::move(text.error()));
  auto manifest = read_manifest(*text);
  if (!manifest) return base::fail(std::move(manifest.error()));
  if (!manifest_is_valid(*manifest) || !trusts(*manifest)) return base::fail("unusable record");
  std::filesystem::path bundle = bundles_dir() / manifest->file;
  if (!file_matches(bundle, manifest->sha256)) return base::fail("stored bundle does not match");
  return ChosenBundle{std::move(bundle), std::move(manifest->file)};
}

base::Result<ChosenBundle> BundleStore::choose_bundle(BundleLock& lock) const {
  auto guard = lock.lock();
  if (guard.poisoned()) return base::fail(std::string(kLockUnavailable));

  std::string error;
  auto fetched = fetch_manifest();
  if (fetched && !*fetched) {
    remove_record();
    return base::fail(std::string(kNotPublished));
  }
  if (fetched) {
    auto path = take_bundle(**fetched);
    if (path) return ChosenBundle{*std::move(path), (*fetched)->file};
    error = std::move(path.error());
  } else {
    error = std::move(fetched.error());
  }

  // The fallback's own failure is not reported: what the user needs is why the fetch or store failed.
  if (auto stored = stored_bundle()) return stored;
  return base::fail("No desktop engine is available yet: " + error);
}

base::Result<RefreshOutcome> BundleStore::refresh(BundleLock& lock, const RunningFile& running_file) const {
  auto running = read_running(running_file);
  if (!running) return base::fail(std::move(running.error()));
  if (!*running) return RefreshOutcome::NotRunning;

  std::optional<std::string> published;
  {
    auto guard = lock.lock();
    if (guard.poisoned()) return base::fail(std::string(kLockUnavailable));
    auto fetched = fetch_manifest();
    if (!fetched) return base::fail(std::move(fetched.error()));
    if (!*fetched) {
      remove_record();
    } else {
      const Manifest& manifest = **fetched;
      auto now = read_running(running_file);
      if (!now) return base::fail(std::move(now.error()));
      if (*now != manifest.file) {
        auto stored = take_bundle(manifest);
        if (!stored) return base::fail(std::move(stored.error()));
      }
      published = manifest.file;
    }
  }

  auto after = read_running(running_file);
  if (!after) return base::fail(std::move(after.error()));
  // No published bundle any more: the running one, if any, must go.
  if (!published) return RefreshOutcome::Reload;
  if (!*after) return RefreshOutcome::NotRunning;
  return **after == *published ? RefreshOutcome::Current : RefreshOutcome::Reload;
}

std::string refresh_failure_line(std::string_view error) {
  std::string line = "Qelora could not check the web app's desktop engine: ";
  line += error;
  line += '\n';
  return line;
}

}  // namespace engine
