#pragma once
// The updater: asks the update endpoint whether a newer version exists,
// downloads and verifies its package, and installs it over the installed
// application directory. Every call blocks: the check and the download wait
// on the network (run them on the runtime's network pool), the install on the
// disk (the blocking pool). Any thread.
//
// The exchange: one GET of the endpoint with its variables filled in
// ({{current_version}}, {{target}}, {{arch}}, {{bundle_type}}, each in its
// percent-encoded and its literal form), with exactly the headers Accept:
// application/json and our User-Agent. 204 means no update; another 2xx
// carries the release record; any other status fails. The record names the
// package per platform key (linux-x86_64-tar, then linux-x86_64) or once at
// the top level; the package is a minisign-signed .tar.gz. The endpoint, the
// package and every redirect on the way are https: a record naming a package
// elsewhere fails the check.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/read.h"
#include "base/result.h"
#include "context/version.h"
#include "updates/minisign.h"
#include "updates/package.h"

namespace updates {

inline constexpr std::uint64_t kMaxReplyBytes = 1ull << 20;

// What the updater works with. The program uses built_in_updater_settings();
// tests build their own, with their key, certificate authority and install
// directory.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;         // Base64 of a minisign public-key file
  std::string current_version;    // a semantic version
  std::filesystem::path ca_file;  // empty: the system's trust store
  // Empty: the directory of the running executable, which must be an
  // installed application directory.
  std::filesystem::path install_dir;
  PrivilegedSwap privileged_swap = pkexec_swap;
  std::uint64_t max_reply_bytes = kMaxReplyBytes;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // The check's and the download's limits (the HTTP client's defaults):
  // establishing a connection, TLS included, and a transfer that moves fewer
  // than low_speed_bytes a second for low_speed_time, waiting for the answer
  // included. There is no limit on the whole: a large package over a slow
  // line that keeps moving takes its time.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::uint32_t low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
};

// The key and version compiled into the program. The endpoint is the run's
// (context::RunConfig::update_endpoint), set before each check.
UpdaterSettings built_in_updater_settings();

// "qelora-updater/<version>".
std::string updater_user_agent();

// The platform keys looked up in a release record, in order.
std::vector<std::string> platform_keys();

// The newer version a check found, with everything its download and install need.
struct PendingUpdate {
  std::string version;  // as the semantic-version formatter writes it
  std::string current_version;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;       // Base64 of a minisign signature file
  base::json::Value raw_json;  // the whole reply
  UpdaterSettings settings;
  std::filesystem::path install_dir;
};

// A downloaded package whose signature verified: one file in a folder of its
// own (mode 0700, made fresh for each download), which goes with this object
// (destruction, or assigning another over it). Move-only.
class StagedPackage {
 public:
  StagedPackage() = default;
  StagedPackage(std::filesystem::path folder, std::filesystem::path file)
      : m_folder(std::move(folder)), m_file(std::move(file)) {}
  StagedPackage(StagedPackage&& other) noexcept { *this = std::move(other); }
  StagedPackage& operator=(StagedPackage&& other) noexcept;
  StagedPackage(const StagedPackage&) = delete;
  StagedPackage& operator=(const StagedPackage&) = delete;
  ~StagedPackage() { remove(); }

  // Empty once removed.
  const std::filesystem::path& file() const { return m_file; }
  // Removes the folder with the file now; failures are ignored.
  void remove() noexcept;

 private:
  std::filesystem::path m_folder;
  std::filesystem::path m_file;
};

// Fetches the package (Accept: application/octet-stream) into a file,
// bounded by the settings' cap, and gives it only once the signature
// verifies and its trusted comment names the offered version
// ("version:<semver>" among its fields): a signature says who made a package,
// the version field which release it is, so an older package cannot be
// offered as a newer one. A signature without the field is refused. The
// signature is decoded and its trusted comment judged before anything is
// fetched: a record whose signature is empty or does not decode costs no
// download.
//
// The package is written as it arrives, never held in memory, into a folder
// beside the installed directory (the install unpacks there too, so the disk
// that must hold the new version holds its package; a memory-backed /tmp
// would cost memory again), or the temporary directory when we may not write
// there. On every failure the folder is gone before this returns.
base::Result<StagedPackage> download_update(const PendingUpdate& update);
// Replaces the installed directory with the content of the package file,
// which is verified again against the update's signature and the settings'
// key as it is read (package.h); with administrator rights through the
// settings' privileged_swap when we may not write beside the directory.
base::Status install_update(const PendingUpdate& update, const std::filesystem::path& package_file);

// The version a signature's trusted comment names ("version:<semver>" among
// its fields, any leading "v" ignored), as written and as read. An error when
// it names none (kUnversionedSignature), more than one
// (kAmbiguouslyVersionedSignature) or one that does not read: every release
// is signed with its version, and a package without one, or with two to
// choose from, could be offered as any release.
struct SignedVersion {
  std::string text;
  context::Version version;
};
inline constexpr std::string_view kUnversionedSignature =
    "the update's signature names no version: its trusted comment has no \"version:\" field";
inline constexpr std::string_view kAmbiguouslyVersionedSignature =
    "the update's signature names more than one version: its trusted comment has more than one \"version:\" field";
base::Result<SignedVersion> signed_version(const minisign::Signature& signature);

class Updater;

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterSettings settings) : m_settings(std::move(settings)) {}
  // Replaces the endpoint list; an endpoint that is not an https URL is refused.
  base::Status set_endpoints(std::vector<std::string> endpoints);
  // Runs before the updater itself would end the application. This updater's
  // install never does; the caller stops what must stop before restarting.
  void set_before_exit(std::function<void()> hook) { m_before_exit = std::move(hook); }
  // Resolves the install directory.
  base::Result<Updater> build() const;

 private:
  UpdaterSettings m_settings;
  std::function<void()> m_before_exit;
};

class Updater {
 public:
  // Asks the endpoints in order; the first answer decides. No update: nullopt.
  base::Result<std::optional<PendingUpdate>> check() const;

  const UpdaterSettings& settings() const { return m_settings; }
  const std::filesystem::path& install_dir() const { return m_install_dir; }

 private:
  friend class UpdaterBuilder;
  Updater(UpdaterSettings settings, std::filesystem::path install_dir, std::function<void()> before_exit)
      : m_settings(std::move(settings)), m_install_dir(std::move(install_dir)), m_before_exit(std::move(before_exit)) {}
  base::Result<std::optional<PendingUpdate>> check_endpoint(const std::string& endpoint) const;

  UpdaterSettings m_settings;
  std::filesystem::path m_install_dir;
  std::function<void()> m_before_exit;
};

// Fills in the endpoint's variables, the percent-encoded forms first.
std::string substitute_endpoint(std::string_view endpoint, std::string_view current_version);

// Reads a release record (the reply's JSON) against the current version.
// Nullopt when it offers nothing newer; errors for a record that does not
// read, names no package for this platform, or has a bad date or version.
base::Result<std::optional<PendingUpdate>> read_release(const base::json::Value& reply,
                                                        const context::Version& current);

// RFC 3339 date-time, e.g. 2026-01-02T03:04:05Z or with an offset and fraction.
bool is_rfc3339(std::string_view text);

}  // namespace updates
