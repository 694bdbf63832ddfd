/*
 * Finds, fetches and installs updates. UpdaterBuilder checks the endpoints and resolves the
 * install directory. Updater::check asks each endpoint in turn until one answers, and read_release
 * turns the JSON reply into a PendingUpdate only when it offers a newer version; the update
 * carries the settings and install directory along. download_update verifies the signature's
 * trusted comment before fetching, streams the package into a fresh staging folder owned by a
 * StagedPackage, and then verifies the written file. install_update passes that file to
 * install_package. Every fetch goes through updater_client, which follows redirects to https
 * addresses only.
 */
#include "updates/updater.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/json/write.h"
#include "base/process/process.h"
#include "base/text.h"
#include "base/url/url.h"
#include "context/updater_key.h"
#include "context/values.h"
#include "updates/minisign.h"
#include "updates/swap.h"

namespace updates {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// Control characters, "+" and every byte outside ASCII percent-encoded.
std::string encode_version(std::string_view version) {
  // Example: "1.2.0+build" becomes "1.2.0%2Bbuild", because a bare "+" in a query string reads as
  // a space. Each byte of UTF-8 text beyond ASCII becomes its own %XX.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Chooses how optional_string reads a JSON null: as a type error, or as a field that was not
// given.
enum class NullMeans { Invalid, Absent };

// `null` is read as absent only for the optional fields that servers writing
// every field fill with it (the notes and the date); anywhere else it fails.
base::Result<std::optional<std::string>> optional_string(const Value& record, const char* key,
                                                         NullMeans null = NullMeans::Invalid) {
  auto it = record.find(key);
  // A missing key is not an error here; the caller decides whether the field is required, as
  // read_package_ref and read_release do.
  if (it == record.end() || (null == NullMeans::Absent && it->is_null())) return std::optional<std::string>();
  // Any value that is not a string, a number included, fails with a message naming the key.
  if (!it->is_string()) return base::fail(base::json::invalid_type(*it, "a string") + " for `" + key + "`");
  return std::optional<std::string>(it->get<std::string>());
}

base::Status absolute_url(const std::string& url, std::string_view where) {
  if (!base::url::Url::parse(url)) return base::fail("the " + std::string(where) + " is not an absolute URL: " + url);
  return base::ok();
}

struct PackageRef {
  std::string url;
  std::string signature;
};

// Both fields are read before either is required, so a field of the wrong type is reported before
// a missing one. The signature is only required here; download_update decodes and verifies it.
base::Result<PackageRef> read_package_ref(const Value& entry, const std::string& key) {
  if (!entry.is_object()) return base::fail("the platform entry `" + key + "` is not an object");
  auto url = optional_string(entry, "url");
  if (!url) return base::fail(url.error());
  auto signature = optional_string(entry, "signature");
  if (!signature) return base::fail(signature.error());
  if (!*url) return base::fail("the platform entry `" + key + "` has no `url`");
  if (!*signature) return base::fail("the platform entry `" + key + "` has no `signature`");
  if (auto valid = absolute_url(**url, "package address"); !valid) return base::fail(valid.error());
  return PackageRef{**url, **signature};
}

bool digits(std::string_view s, std::size_t at, std::size_t n) {
  // The bounds check comes first, so a caller may test digits before it knows the length, as
  // is_rfc3339 does.
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}
int number(std::string_view s, std::size_t at, std::size_t n) {
  // Reads digits the caller has already checked; with n at most four, the value never overflows.
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The check's and the download's client: https only, redirects included, and
// the settings' limits against a peer that stops answering.
base::Result<base::http::Client> updater_client(const UpdaterSettings& settings, std::uint64_t max_body_bytes) {
  base::http::Options options;
  options.total_timeout = std::chrono::milliseconds(0);
  options.connect_timeout = settings.connect_timeout;
  options.low_speed_bytes = settings.low_speed_bytes;
  options.low_speed_time = settings.low_speed_time;
  // The check passes max_reply_bytes and the download passes max_package_bytes, so each kind of
  // request has its own cap on the body.
  options.max_body_bytes = max_body_bytes;
  options.ca_file = settings.ca_file;
  options.redirects = base::http::Redirects::HttpsOnly;
  return base::http::Client::create(options);
}

// A fresh folder of our own for one download: beside the installed
// directory, else in the temporary directory. The folders of downloads cut
// short by a kill go first.
base::Result<fs::path> make_staging_folder(const fs::path& install_dir) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) about
  // `"." + std::string` once inlined in a Release build.
  std::string stem(".");
  // For an install directory named D, the stem is ".D.download", a hidden name; make_temporary_dir
  // then appends "-<pid>-XXXXXX".
  stem += install_dir.filename().string();
  stem += ".download";
  std::error_code ec;
  // On failure, the error_code overload returns an empty path, which the loop below skips.
  const fs::path temporary = fs::temp_directory_path(ec);
  std::string first_error;
  // The folder goes beside the installed directory first and into the temporary directory second.
  // The first error is the one kept, since it names the preferred place.
  for (const fs::path& root : {install_dir.parent_path(), temporary}) {
    if (root.empty()) continue;
    remove_stale_temporary_dirs(root, stem);
    // Mode 0700 lets only our user reach the package before it has been verified.
    auto folder = make_temporary_dir(root, stem, 0700);
    if (folder) return *folder;
    if (first_error.empty())
      first_error = "cannot make a folder for the package in " + root.string() + ": " +
                    base::fs::error_text(folder.error().error);
  }
  return base::fail(first_error.empty() ? "no folder for the package" : first_error);
}

// The version a verified signature's trusted comment names must be the one
// offered.
base::Status check_signed_version(const minisign::Signature& signature, const std::string& offered) {
  // Both sides are the to_string of a parsed version, because update.version is set from
  // offered->to_string(); a leading "v" in the comment therefore does not matter.
  auto named = signed_version(signature);
  if (!named) return base::fail(named.error());
  if (named->version.to_string() != offered)
    return base::fail("the package is signed for version " + named->text + ", not for the offered " + offered);
  return base::ok();
}

}  // namespace

base::Result<SignedVersion> signed_version(const minisign::Signature& signature) {
  // Every "version" field of the trusted comment is collected. None, and more than one, are each
  // refused, so the comment must name exactly one.
  const std::vector<std::string> fields = minisign::trusted_comment_fields(signature.trusted_comment, "version");
  if (fields.empty()) return base::fail(std::string(kUnversionedSignature));
  if (fields.size() > 1) return base::fail(std::string(kAmbiguouslyVersionedSignature));
  const std::string& field = fields.front();
  std::string_view text = field;
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // All leading "v"s are stripped first, so "v2.1.0" and "vv2.1.0" are both parsed from "2.1.0".
  // read_release strips the reply's version the same way.
  auto version = context::Version::parse(text);
  if (!version) return base::fail("the package is signed for version \"" + field + "\", which does not read");
  // The text as signed is kept for messages, and the parsed version for comparisons.
  return SignedVersion{field, std::move(*version)};
}

StagedPackage& StagedPackage::operator=(StagedPackage&& other) noexcept {
  if (this != &other) {
    // The folder this object already owns is removed before it takes the other's, so no staging
    // folder is left behind without an owner.
    remove();
    // exchange leaves other empty, so other's remove() returns at once and the moved folder
    // survives.
    m_folder = std::exchange(other.m_folder, {});
    m_file = std::exchange(other.m_file, {});
  }
  return *this;
}

void StagedPackage::remove() noexcept {
  if (m_folder.empty()) return;
  std::error_code ignored;
  // Errors are ignored through the error_code overload, which keeps the method noexcept. Clearing
  // both paths makes a second call a no-op.
  fs::remove_all(m_folder, ignored);
  m_folder.clear();
  m_file.clear();
}

// The shortest accepted form has twenty characters, "YYYY-MM-DDThh:mm:ssZ". digits guards its own
// bounds, so it can run before the size test.
bool is_rfc3339(std::string_view s) {
  // YYYY-MM-DD[Tt ]hh:mm:ss[.frac](Z|z|+hh:mm|-hh:mm)
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
    return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: a year divisible by 4 is a leap year unless it is divisible by 100; a year
  // divisible by 400 is a leap year again.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // A second of 60 is accepted, for a leap second.
  if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) return false;
  std::size_t at = 19;
  // An optional fraction must have at least one digit after the dot.
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at == s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  // A numeric offset is exactly six characters, "+hh:mm" or "-hh:mm", with hours up to 23 and
  // minutes up to 59.
  return at + 6 == s.size() && digits(s, at + 1, 2) && s[at + 3] == ':' && digits(s, at + 4, 2) &&
         number(s, at + 1, 2) <= 23 && number(s, at + 4, 2) <= 59;
}

UpdaterSettings built_in_updater_settings() {
  UpdaterSettings settings;
  settings.public_key = context::updater_public_key();
  settings.current_version = std::string(context::kAppVersion);
  return settings;
}

std::string updater_user_agent() { return "qelora-updater/" + std::string(context::kAppVersion); }

std::vector<std::string> platform_keys() {
  const std::string base = std::string(context::kUpdateTarget) + "-" + std::string(context::kUpdateArch);
  // The most specific key comes first, "<target>-<arch>-<bundle_type>", then "<target>-<arch>".
  return {base + "-" + std::string(context::kUpdateBundleType), base};
}

std::string substitute_endpoint(std::string_view endpoint, std::string_view current_version) {
  // Only current_version is encoded; the other values come from the build.
  const std::pair<std::string_view, std::string> variables[] = {
      {"current_version", encode_version(current_version)},
      {"target", std::string(context::kUpdateTarget)},
      {"arch", std::string(context::kUpdateArch)},
      {"bundle_type", std::string(context::kUpdateBundleType)},
  };
  std::string text(endpoint);
  for (const auto& [name, value] : variables) {
    // Braces may arrive percent-encoded ("%7B%7B" is "{{") if the endpoint went through URL
    // handling, so both spellings are replaced.
    base::text::replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
    base::text::replace_all(text, "{{" + std::string(name) + "}}", value);
  }
  return text;
}

base::Result<std::optional<PendingUpdate>> read_release(const Value& reply, const context::Version& current) {
  if (!reply.is_object()) return base::fail(base::json::invalid_type(reply, "a release record object"));
  auto version_text = optional_string(reply, "version");
  if (!version_text) return base::fail(version_text.error());
  // A record without a "version" may give the version as "name". A "version" of the wrong type
  // fails without that fallback.
  if (!*version_text) {
    version_text = optional_string(reply, "name");
    if (!version_text) return base::fail(version_text.error());
  }
  if (!*version_text) return base::fail("the release record has no `version`");
  std::string_view offered_text = **version_text;
  while (!offered_text.empty() && offered_text.front() == 'v') offered_text.remove_prefix(1);
  auto offered = context::Version::parse(offered_text);
  if (!offered) return base::fail(offered.error());

  auto notes = optional_string(reply, "notes", NullMeans::Absent);
  if (!notes) return base::fail(notes.error());
  auto pub_date = optional_string(reply, "pub_date", NullMeans::Absent);
  if (!pub_date) return base::fail(pub_date.error());
  // A date that does not read fails the whole record, even though the date is only carried along.
  if (*pub_date && !is_rfc3339(**pub_date))
    return base::fail("the release date \"" + **pub_date + "\" is not an RFC 3339 date-time");

  // The package is chosen before the versions are compared, so a record that
  // names nothing for this platform fails whatever it offers.
  std::optional<PackageRef> package;
  if (auto platforms = reply.find("platforms"); platforms != reply.end()) {
    if (!platforms->is_object()) return base::fail(base::json::invalid_type(*platforms, "an object for `platforms`"));
    // Every platform entry is validated, including other platforms' entries, so a record with any
    // malformed entry is refused.
    for (const auto& [key, entry] : platforms->items()) {
      auto ref = read_package_ref(entry, key);
      if (!ref) return base::fail(ref.error());
    }
    for (const auto& key : platform_keys()) {
      // The first key the record has wins. Its entry is read a second time; dereferencing that
      // result is sound because the loop above already read it without error.
      if (auto entry = platforms->find(key); entry != platforms->end()) {
        package = *read_package_ref(*entry, key);
        break;
      }
    }
    if (!package)
      return base::fail("the release names no package for platform " + platform_keys().front() + " or " +
                        platform_keys().back());
  } else {
    auto ref = read_package_ref(reply, "top level");
    if (!ref) return base::fail(ref.error());
    package = *ref;
  }
  // A signature says who made a package, not over which channel the record
  // came: a package fetched over plain http could be swapped by anyone on the
  // way for another signed package, an older one included.
  if (base::url::Url::parse(package->url)->scheme() != "https")
    return base::fail("the package address is not https: " + package->url);

  // An offered version that is equal to or older than the current one is no update, and it is
  // returned as a success holding nothing.
  if (context::compare_precedence(*offered, current) <= 0) return std::optional<PendingUpdate>();
  PendingUpdate update;
  update.version = offered->to_string();
  update.current_version = current.to_string();
  update.pub_date = *pub_date;
  update.notes = *notes;
  update.download_url = package->url;
  update.signature = package->signature;
  update.raw_json = reply;
  return std::optional<PendingUpdate>(std::move(update));
}

base::Status UpdaterBuilder::set_endpoints(std::vector<std::string> endpoints) {
  // Every endpoint is checked before any is stored, so one bad endpoint leaves the earlier list
  // unchanged.
  for (const auto& endpoint : endpoints) {
    // Named as it would be asked, its variables filled in.
    const auto named = [&] { return substitute_endpoint(endpoint, m_settings.current_version); };
    auto url = base::url::Url::parse(endpoint);
    if (!url) return base::fail("the update endpoint is not a URL: " + named());
    if (url->scheme() != "https") return base::fail("the update endpoint must use https: " + named());
  }
  m_settings.endpoints = std::move(endpoints);
  return base::ok();
}

base::Result<Updater> UpdaterBuilder::build() const {
  // Checking here means check_endpoint's later parse of the same text cannot fail.
  if (auto current = context::Version::parse(m_settings.current_version); !current)
    return base::fail("the current version does not read: " + current.error());
  fs::path install_dir = m_settings.install_dir;
  // An install directory set in the settings is taken as given; only one derived from the running
  // program is checked.
  if (install_dir.empty()) {
    auto executable = base::process::current_executable();
    if (!executable) return base::fail("cannot find the running program: " + executable.error());
    install_dir = executable->parent_path();
    // Only an installed application directory is ever replaced, never a
    // build tree or a folder the program was merely copied into.
    std::error_code ec;
    // Example: a program run from ".../build/bin" fails, because the directory must be named
    // kPackageName and must hold kEngineRuntimeName.
    if (install_dir.filename() != context::kPackageName || !fs::exists(install_dir / context::kEngineRuntimeName, ec))
      return base::fail("the running program is not an installed application: " + install_dir.string() +
                        " is not an install directory");
  }
  return Updater(m_settings, std::move(install_dir), m_before_exit);
}

base::Result<std::optional<PendingUpdate>> Updater::check() const {
  if (m_settings.endpoints.empty()) return base::fail("no update endpoint is configured");
  std::string errors;
  // The first endpoint that answers with a record, or with no update, ends the search, and the
  // errors of earlier endpoints are dropped. If every endpoint fails, their errors are joined with
  // "; " in order.
  for (const auto& endpoint : m_settings.endpoints) {
    auto found = check_endpoint(endpoint);
    if (found) return found;
    if (!errors.empty()) errors += "; ";
    errors += found.error();
  }
  return base::fail(errors);
}

base::Result<std::optional<PendingUpdate>> Updater::check_endpoint(const std::string& endpoint) const {
  auto current = context::Version::parse(m_settings.current_version);
  if (!current) return base::fail(current.error());
  auto client = updater_client(m_settings, m_settings.max_reply_bytes);
  if (!client) return base::fail(client.error());
  const std::string url = substitute_endpoint(endpoint, m_settings.current_version);
  auto response = client->get(url, {{"Accept", "application/json"}, {"User-Agent", updater_user_agent()}});
  if (!response) return base::fail(response.error());
  // A 204 No Content answer is taken to mean there is no update.
  if (response->status == 204) return std::optional<PendingUpdate>();
  if (response->status < 200 || response->status > 299)
    return base::fail("could not fetch a release from the update endpoint: " +
                      base::http::status_text(response->status) + " for url (" + url + ")");
  auto reply = base::json::parse_strict(response->body);
  if (!reply) return base::fail("the update endpoint's reply is not JSON: " + reply.error());
  auto release = read_release(*reply, *current);
  if (!release) return base::fail("the update endpoint's reply is not a release record: " + release.error());
  // The update carries the settings and the install directory, so download_update and
  // install_update need nothing but the update.
  if (*release) {
    (*release)->settings = m_settings;
    (*release)->install_dir = m_install_dir;
  }
  return release;
}

base::Result<StagedPackage> download_update(const PendingUpdate& update) {
  // The signature first: one that does not decode, was made with another
  // key or names another release refuses the package before a byte of it
  // is fetched. What the trusted comment says counts once its signature
  // verifies.
  auto trusted = minisign::decode(update.settings.public_key, update.signature);
  if (!trusted) return base::fail("the package's signature does not verify: " + trusted.error());
  if (auto comment = minisign::verify_trusted_comment(trusted->key, trusted->signature); !comment)
    return base::fail("the package's signature does not verify: " + comment.error());
  // The trusted comment's version must equal the offered one, so a record cannot offer one release
  // with another release's signature.
  if (auto same = check_signed_version(trusted->signature, update.version); !same) return base::fail(same.error());

  auto client = updater_client(update.settings, update.settings.max_package_bytes);
  if (!client) return base::fail(client.error());
  auto folder = make_staging_folder(update.install_dir);
  if (!folder) return base::fail(folder.error());
  StagedPackage staged(*folder, *folder / "package.tar.gz");

  // O_EXCL and O_NOFOLLOW require that the file does not already exist and is not a link placed in
  // the folder. Mode 0600 keeps the file to our user.
  base::Fd out(::open(staged.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out)
    return base::fail("cannot write the package to " + staged.file().string() + ": " + base::fs::error_text(errno));
  const base::http::BodyWriter writer = [&out](std::string_view chunk) -> base::Status {
    if (auto written = base::write_all(out.get(), chunk); !written)
      return base::fail("cannot write the package: " + written.error());
    return base::ok();
  };
  auto response = client->get(update.download_url,
                              {{"Accept", "application/octet-stream"}, {"User-Agent", updater_user_agent()}}, writer);
  if (!response) return base::fail(response.error());
  if (response->status < 200 || response->status > 299)
    return base::fail("the package download answered " + base::http::status_text(response->status) + " for url (" +
                      update.download_url + ")");
  // The result of closing is checked, because a write error may only show up when the file is
  // closed.
  if (auto closed = out.close(); !closed) return base::fail("cannot write the package: " + closed.error());

  // What is verified is the file the install will read.
  if (auto verified =
          minisign::verify_file(trusted->key, trusted->signature, staged.file(), update.settings.max_package_bytes);
      !verified)
    return base::fail("the package's signature does not verify: " + verified.error());
  return staged;
}

base::Status install_update(const PendingUpdate& update, const fs::path& package_file) {
  // The limits other than the package size are the PackageLimits defaults. The privileged step,
  // which install_package uses when permission is refused, comes from the settings.
  InstallOptions options{update.settings.public_key, update.settings.privileged_swap, {}};
  options.limits.max_package_bytes = update.settings.max_package_bytes;
  return install_package(package_file, update.signature, update.install_dir, options);
}

}  // namespace updates
