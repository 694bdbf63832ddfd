/*
 * Exercises BundleStore against a loopback NodeServer that serves files from a temporary site
 * directory. Each test publishes a manifest and a bundle under site/app/desktop-engine, calls
 * choose_bundle, fetch_manifest or refresh, and checks the result or the error text, the files
 * left in the engine directory and the requests the server logged. A file name.status beside a
 * published file sets the status answered for name, and name.redirect sends its request to another
 * path such as /stream/N, which streams without announcing a length. Manifests are signed with a
 * key made for each test, whose public half the store trusts.
 */
#include "engine/bundle_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "failing_readdir.h"
#include "files.h"
#include "node_server.h"
#include "test_keys.h"

namespace {

namespace fs = std::filesystem;
using engine::BundleStore;
using engine::Manifest;
using engine::RefreshOutcome;
using engine::RequireSignature;

// Error texts compared word for word. When choose_bundle fails the store puts "No desktop engine
// is available yet: " before most of them, but kNotPublished comes back bare.
constexpr std::string_view kNotPublished = "The web app ships no desktop engine; its window hosts the bots.";
constexpr std::string_view kMismatch = "The downloaded desktop engine does not match its manifest.";
constexpr std::string_view kNotTrusted = "The web app's desktop engine is not signed by a key this app trusts.";
constexpr std::string_view kNotRunnable = "The web app's desktop engine manifest is not one this app runs.";

// UpperCase produces a valid signature in upper-case hex, which must be accepted. FinalLineFeed
// signs the message with a line feed added, which must fail to verify.
enum class Signing { Signed, Unsigned, UpperCase, FinalLineFeed };

// An unreadable file reads as "(missing)", so a failed comparison shows a readable value.
std::string slurp(const fs::path& path) {
  auto bytes = base::fs::read_file(path);
  return bytes ? *bytes : std::string("(missing)");
}

// Creates the parent directories and truncates the file, so publishing again replaces the old
// bytes entirely.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A missing or unreadable directory yields an empty set, because the error_code overload stops
// instead of throwing.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) names.insert(entry.path().filename().string());
  return names;
}

// A web application under /app/ on a loopback server, and an engine directory.
class BundleStoreTest : public ::testing::Test {
 protected:
  // Each test gets a fresh server over m_root; TearDown stops it before the temporary directory is
  // removed.
  void SetUp() override { m_server = std::make_unique<test_support::NodeServer>(m_root); }
  void TearDown() override { m_server.reset(); }

  fs::path published_dir() const { return m_root / "site" / "app" / "desktop-engine"; }
  fs::path engine_dir() const { return m_root / "engine"; }
  fs::path bundles_dir() const { return engine_dir() / "bundles"; }
  fs::path record() const { return engine_dir() / "bundle.json"; }
  // The URL ends in a doubled slash, yet every expected request path is /app/desktop-engine/...,
  // so the store has to resolve against the app directory either way.
  std::string web_url() const { return m_server->origin() + "/app//"; }

  // Each call builds a new store over the same directory, which is how the tests model a later
  // run. The cap defaults to the engine's own limit.
  BundleStore store(RequireSignature require = RequireSignature::Yes,
                    std::uint64_t max_bundle_bytes = engine::kBundleMaxBytes) const {
    return BundleStore({.web_url = web_url(),
                        .dir = engine_dir(),
                        .require_signature = require,
                        .trusted_key_hex = m_key.public_key_hex(),
                        .max_bundle_bytes = max_bundle_bytes});
  }

  // The file name takes the first 16 hex digits of the bundle's SHA-256, and the digest and size
  // describe exactly these bytes. Each signature covers signed_message of the manifest, computed
  // while the signature is still empty.
  Manifest manifest_for(std::string_view bundle, Signing signing = Signing::Signed) const {
    const std::string digest = engine::sha256_hex(bundle);
    Manifest manifest{.manifest_version = 1,
                      .file = "qel-desktop-host-" + digest.substr(0, 16) + ".mjs",
                      .sha256 = digest,
                      .bytes = bundle.size(),
                      .signature = std::nullopt};
    const std::string message = engine::signed_message(manifest);
    switch (signing) {
      case Signing::Unsigned:
        break;
      case Signing::Signed:
        manifest.signature = m_key.sign_hex(message);
        break;
      case Signing::UpperCase: {
        std::string hex = m_key.sign_hex(message);
        for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        manifest.signature = hex;
        break;
      }
      case Signing::FinalLineFeed:
        manifest.signature = m_key.sign_hex(message + "\n");
        break;
    }
    return manifest;
  }

  // Publishes the manifest and, under its file name, the bytes served as the bundle.
  void publish(const Manifest& manifest, std::string_view served) const {
    put(published_dir() / "manifest.json", *engine::write_manifest(manifest));
    put(published_dir() / manifest.file, served);
  }
  Manifest publish(std::string_view bundle, Signing signing = Signing::Signed) const {
    Manifest manifest = manifest_for(bundle, signing);
    publish(manifest, bundle);
    return manifest;
  }
  // Writes name.status beside the published files; the server then answers requests for name with
  // that status.
  void answer_with(const std::string& name, int status) const {
    put(published_dir() / (name + ".status"), std::to_string(status));
  }

  // Returns the server's request log, one line per request in the form manifest_request shows, and
  // deletes it so the next call sees only newer requests.
  std::vector<std::string> take_requests() const {
    std::vector<std::string> lines;
    auto text = base::fs::read_file(m_root / "requests.log");
    std::istringstream log(text ? *text : std::string());
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    fs::remove(m_root / "requests.log");
    return lines;
  }
  std::string manifest_request() const { return "GET /app/desktop-engine/manifest.json no-cache"; }
  std::string bundle_request(const Manifest& m) const { return "GET /app/desktop-engine/" + m.file + " no-cache"; }

  const test_support::TempDir m_dir;
  const fs::path m_root = m_dir.path();
  test_support::TestKey m_key;
  std::unique_ptr<test_support::NodeServer> m_server;
  // Every choose_bundle and refresh call shares this lock; one test leaves it unavailable to check
  // the errors that follow.
  engine::BundleLock m_lock;
};

engine::RunningFile running(std::optional<std::string> file) {
  // Builds the RunningFile callback that refresh queries for the file the engine runs. It always
  // answers with file, and nullopt means no engine is running.
  return [file] { return base::Result<std::optional<std::string>>(file); };
}

TEST_F(BundleStoreTest, a_signed_bundle_is_downloaded_stored_and_recorded) {
  const Manifest manifest = publish("export default 'A';\n");
  auto chosen = store().choose_bundle(m_lock);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->file, manifest.file);
  EXPECT_EQ(chosen->path, bundles_dir() / manifest.file);
  EXPECT_EQ(slurp(chosen->path), "export default 'A';\n");
  EXPECT_EQ(slurp(record()), *engine::write_manifest(manifest));
  EXPECT_EQ(names_in(bundles_dir()), std::set<std::string>{manifest.file});
  // A first choice requests the manifest and then the bundle, both without the cache.
  EXPECT_EQ(take_requests(), (std::vector{manifest_request(), bundle_request(manifest)}));
}

TEST_F(BundleStoreTest, an_upper_case_signature_is_accepted_and_kept_as_written) {
  const Manifest manifest = publish("export default 'A';\n", Signing::UpperCase);
  auto chosen = store().choose_bundle(m_lock);
  ASSERT_TRUE(chosen) << chosen.error();
  // The record keeps the upper-case signature byte for byte.
  EXPECT_EQ(slurp(record()), *engine::write_manifest(manifest));
}

TEST_F(BundleStoreTest, an_unsigned_bundle_is_stored_without_signature_only_when_signatures_are_not_required) {
  const Manifest manifest = publish("export default 'A';\n", Signing::Unsigned);
  auto refused = store(RequireSignature::Yes).choose_bundle(m_lock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No desktop engine is available yet: " + std::string(kNotTrusted));
  // A refused manifest leaves no bundles directory at all.
  EXPECT_FALSE(fs::exists(bundles_dir()));

  auto chosen = store(RequireSignature::No).choose_bundle(m_lock);
  ASSERT_TRUE(chosen) << chosen.error();
  const std::string written = slurp(record());
  // The unsigned record has no signature key at all.
  EXPECT_EQ(written.find("signature"), std::string::npos) << written;

  // A later run that requires signatures does not trust that record.
  m_server->stop();
  // Offline, a store that requires signatures does not fall back to the unsigned record, so it
  // reports the fetch error.
  auto fallback = store(RequireSignature::Yes).choose_bundle(m_lock);
  ASSERT_FALSE(fallback);
  EXPECT_TRUE(fallback.error().starts_with("No desktop engine is available yet: error sending request for url ("))
      << fallback.error();
}

TEST_F(BundleStoreTest, manifests_that_do_not_verify_or_break_the_rules_are_refused_before_any_download) {
  const std::string bundle = "export default 'A';\n";
  struct Case {
    const char* name;
    std::string manifest_json;
    std::string error;
  };
  Manifest wrong_version = manifest_for(bundle);
  wrong_version.manifest_version = 2;
  Manifest null_signature = manifest_for(bundle, Signing::Unsigned);
  // An explicit JSON null signature, spliced in just before the closing brace.
  const std::string null_json = [&] {
    std::string text = *engine::write_manifest(null_signature);
    text.insert(text.size() - 1, R"(,"signature":null)");
    return text;
  }();
  const Case cases[] = {
      {"final line feed", *engine::write_manifest(manifest_for(bundle, Signing::FinalLineFeed)),
       std::string(kNotTrusted)},
      {"unsigned", *engine::write_manifest(manifest_for(bundle, Signing::Unsigned)), std::string(kNotTrusted)},
      {"null signature", null_json, std::string(kNotTrusted)},
      {"version 2", *engine::write_manifest(wrong_version), std::string(kNotRunnable)},
      {"not JSON", "{",
       "Invalid desktop engine manifest: invalid JSON at line 1 column 2: syntax error while parsing object "
       "key - unexpected end of input; expected string literal"},
  };
  // Only fetch_manifest is called, so each case must fail on the manifest itself. Afterwards the
  // log holds nothing but manifest requests, and no engine directory exists.
  for (const Case& c : cases) {
    put(published_dir() / "manifest.json", c.manifest_json);
    auto fetched = store().fetch_manifest();
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error(), c.error) << c.name;
  }
  for (const std::string& request : take_requests()) EXPECT_EQ(request, manifest_request());
  EXPECT_FALSE(fs::exists(engine_dir()));
}

TEST_F(BundleStoreTest, a_bundle_that_does_not_match_its_manifest_is_refused_with_nothing_written) {
  const std::string bundle = "export default 'A';\n";
  // One manifest for all three cases; the served bytes differ in content, or in length against the
  // 20 the manifest names (21 and 19).
  const std::pair<const char*, std::string> served[] = {
      {"tampered", "export default 'B';\n"},
      {"one byte too long", bundle + "\n"},
      {"one byte short", bundle.substr(1)},
  };
  for (const auto& [name, bytes] : served) {
    publish(manifest_for(bundle), bytes);
    auto chosen = store().choose_bundle(m_lock);
    ASSERT_FALSE(chosen) << name;
    EXPECT_EQ(chosen.error(), "No desktop engine is available yet: " + std::string(kMismatch)) << name;
    // A mismatch writes nothing, not even the engine directory.
    EXPECT_FALSE(fs::exists(engine_dir())) << name;
  }
}

// A hostile or broken server streams far more than it should, without
// announcing a length: the download stops at the cap instead of holding it all.
TEST_F(BundleStoreTest, downloads_stop_at_their_cap_when_the_server_sends_more) {
  const std::string bundle = "export default 'A';\n";
  const Manifest manifest = publish(bundle);
  // The bundle request now leads to a stream far longer than the size in the manifest; the store
  // stops reading it and reports a mismatch.
  put(published_dir() / (manifest.file + ".redirect"), "/stream/268435456");
  auto chosen = store().choose_bundle(m_lock);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), "No desktop engine is available yet: " + std::string(kMismatch));
  EXPECT_FALSE(fs::exists(bundles_dir()));

  // With the manifest itself streamed, the error names the 1048576-byte limit on a manifest body.
  put(published_dir() / "manifest.json.redirect", "/stream/268435456");
  chosen = store().choose_bundle(m_lock);
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(chosen.error().ends_with("the body is larger than 1048576 bytes")) << chosen.error();

  // Both transfers were cut off by the host, long before their end.
  std::size_t cut = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls the log for up to 10 s until two "cut /stream/" lines appear. Each search resumes one
  // character past the previous hit.
  while (cut < 2 && std::chrono::steady_clock::now() < deadline) {
    auto text = base::fs::read_file(m_root / "requests.log");
    cut = 0;
    for (std::size_t at = 0; text && (at = text->find("cut /stream/", at)) != std::string::npos; ++at) ++cut;
    if (cut < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cut, 2u);
}

// The manifest's byte count bounds the download only as far as the manifest
// can be believed: an unsigned one (a loopback web app) may name any size.
// Signed or not, a bundle above the cap is refused before it is asked for.
TEST_F(BundleStoreTest, a_bundle_over_the_size_cap_is_refused_before_its_download_whatever_the_signature_mode) {
  // A 64 KiB cap; the bundle is four times that, 262144 bytes, the figure the error names.
  constexpr std::uint64_t cap = 64 * 1024;
  // The server streams these bytes, all 'a', without announcing a length.
  const std::string over(4 * cap, 'a');
  for (const auto& [require, signing] :
       {std::pair{RequireSignature::No, Signing::Unsigned}, std::pair{RequireSignature::Yes, Signing::Signed}}) {
    const bool signed_mode = require == RequireSignature::Yes;
    fs::remove_all(published_dir());
    const Manifest manifest = manifest_for(over, signing);
    // The stream is set up, yet only the manifest request may appear: the size the manifest names
    // is refused first.
    publish(manifest, "unused");
    put(published_dir() / (manifest.file + ".redirect"), "/stream/" + std::to_string(over.size()));
    take_requests();
    auto chosen = store(require, cap).choose_bundle(m_lock);
    ASSERT_FALSE(chosen) << signed_mode;
    EXPECT_EQ(chosen.error(),
              "No desktop engine is available yet: The web app's desktop engine is too large: its manifest names "
              "262144 bytes, and this app takes at most 65536.")
        << signed_mode;
    EXPECT_EQ(take_requests(), std::vector{manifest_request()}) << signed_mode;
    EXPECT_FALSE(fs::exists(engine_dir())) << signed_mode;

    // The watcher's check refuses it the same way.
    auto refreshed = store(require, cap).refresh(m_lock, running("qel-desktop-host-0000000000000000.mjs"));
    ASSERT_FALSE(refreshed) << signed_mode;
    EXPECT_TRUE(refreshed.error().starts_with("The web app's desktop engine is too large")) << refreshed.error();
    EXPECT_FALSE(fs::exists(engine_dir())) << signed_mode;
  }

  // A bundle of exactly the cap is taken.
  fs::remove_all(published_dir());
  // Exactly 65536 bytes is accepted, so the cap is inclusive.
  const Manifest at_cap = publish(std::string(cap, 'b'));
  auto chosen = store(RequireSignature::Yes, cap).choose_bundle(m_lock);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(names_in(bundles_dir()), std::set<std::string>{at_cap.file});
}

TEST_F(BundleStoreTest, a_missing_manifest_removes_the_record_and_leaves_the_bundles) {
  const Manifest manifest = publish("export default 'A';\n");
  ASSERT_TRUE(store().choose_bundle(m_lock));
  fs::remove(published_dir() / "manifest.json");

  auto chosen = store().choose_bundle(m_lock);
  ASSERT_FALSE(chosen);
  // This error comes back without the availability prefix; the record is removed, but the bundle
  // file stays.
  EXPECT_EQ(chosen.error(), kNotPublished);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(names_in(bundles_dir()), std::set<std::string>{manifest.file});

  // Published again: the next attempt runs it, reusing the stored bytes.
  publish("export default 'A';\n");
  take_requests();
  auto again = store().choose_bundle(m_lock);
  ASSERT_TRUE(again) << again.error();
  // Only the manifest is requested, because the stored bundle still matches it.
  EXPECT_EQ(take_requests(), std::vector{manifest_request()});
  EXPECT_TRUE(fs::exists(record()));
}

TEST_F(BundleStoreTest, an_unreachable_or_failing_web_app_falls_back_to_the_stored_bundle) {
  const Manifest manifest = publish("export default 'A';\n");
  ASSERT_TRUE(store().choose_bundle(m_lock));
  const std::string recorded = slurp(record());

  // A 500 for the manifest, and below a stopped server, both fall back to the recorded bundle and
  // leave the record untouched.
  answer_with("manifest.json", 500);
  auto on_error = store().choose_bundle(m_lock);
  ASSERT_TRUE(on_error) << on_error.error();
  EXPECT_EQ(on_error->file, manifest.file);

  m_server->stop();
  auto offline = store().choose_bundle(m_lock);
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(offline->path, bundles_dir() / manifest.file);
  EXPECT_EQ(slurp(record()), recorded);

  // Without the stored file the fetch's error is what the attempt reports.
  fs::remove(bundles_dir() / manifest.file);
  auto none = store().choose_bundle(m_lock);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("No desktop engine is available yet: error sending request for url (" +
                                       m_server->origin() + "/app/desktop-engine/manifest.json): "))
      << none.error();
}

TEST_F(BundleStoreTest, a_stored_record_naming_a_file_outside_bundles_is_never_run) {
  m_server->stop();
  const std::string bundle = "export default 'evil';\n";
  Manifest manifest = manifest_for(bundle);
  // Two correctly signed records, one naming ../file and one an absolute path in the engine
  // directory, with the real bytes placed there. With the server stopped the store reports the
  // fetch error instead of choosing that file.
  for (const std::string& file : {"../" + manifest.file, (engine_dir() / manifest.file).string()}) {
    manifest.file = file;
    manifest.signature = m_key.sign_hex(engine::signed_message(manifest));
    put(engine_dir() / manifest_for(bundle).file, bundle);
    put(record(), *engine::write_manifest(manifest));
    auto chosen = store().choose_bundle(m_lock);
    ASSERT_FALSE(chosen) << file;
    EXPECT_TRUE(chosen.error().starts_with("No desktop engine is available yet: error sending request"))
        << chosen.error();
    // Starts the next case from the plain file name again.
    manifest = manifest_for(bundle);
  }
}

TEST_F(BundleStoreTest, an_error_status_without_a_stored_bundle_is_reported_with_its_reason_phrase) {
  answer_with("manifest.json", 503);
  auto chosen = store().choose_bundle(m_lock);
  ASSERT_FALSE(chosen);
  // With no stored bundle the status error is reported in full, reason phrase included.
  EXPECT_EQ(chosen.error(),
            "No desktop engine is available yet: HTTP status server error (503 Service Unavailable) for url (" +
                m_server->origin() + "/app/desktop-engine/manifest.json)");

  fs::remove(published_dir() / "manifest.json.status");
  const Manifest manifest = publish("export default 'A';\n");
  // A 404 for the bundle gets its own message.
  answer_with(manifest.file, 404);
  auto gone = store().choose_bundle(m_lock);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No desktop engine is available yet: The web app no longer serves this desktop engine.");
}

TEST_F(BundleStoreTest, a_stored_bundle_is_reused_unless_its_bytes_changed_on_disk) {
  const Manifest manifest = publish("export default 'A';\n");
  ASSERT_TRUE(store().choose_bundle(m_lock));
  take_requests();

  ASSERT_TRUE(store().choose_bundle(m_lock));
  // A second choice asks only for the manifest.
  EXPECT_EQ(take_requests(), std::vector{manifest_request()});

  // Once the stored bytes change, the store downloads the bundle again and overwrites them.
  put(bundles_dir() / manifest.file, "export default 'evil';\n");
  auto chosen = store().choose_bundle(m_lock);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(take_requests(), (std::vector{manifest_request(), bundle_request(manifest)}));
  EXPECT_EQ(slurp(chosen->path), "export default 'A';\n");
}

TEST_F(BundleStoreTest, a_failed_download_never_removes_the_stored_bundle) {
  const Manifest a = publish("export default 'A';\n");
  ASSERT_TRUE(store().choose_bundle(m_lock));
  const std::string recorded = slurp(record());

  const Manifest b = publish("export default 'B';\n");
  answer_with(b.file, 500);
  auto refreshed = store().refresh(m_lock, running(a.file));
  ASSERT_FALSE(refreshed);
  // A failed download during refresh reports the bare HTTP error, with no availability prefix, and
  // leaves the record and the bundle as they were.
  EXPECT_EQ(refreshed.error(), "HTTP status server error (500 Internal Server Error) for url (" + m_server->origin() +
                                   "/app/desktop-engine/" + b.file + ")");
  auto chosen = store().choose_bundle(m_lock);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->file, a.file);
  EXPECT_EQ(names_in(bundles_dir()), std::set<std::string>{a.file});
  EXPECT_EQ(slurp(record()), recorded);
}

TEST_F(BundleStoreTest, a_newly_published_bundle_is_stored_pruned_and_asks_for_a_reload) {
  const Manifest a = publish("export default 'A';\n");
  ASSERT_TRUE(store().choose_bundle(m_lock));
  // A leftover .partial file and a subdirectory: pruning removes the file and keeps the directory.
  put(bundles_dir() / "qel-desktop-host-0000000000000000.partial", "half");
  fs::create_directories(bundles_dir() / "kept-folder");

  // Still A: nothing is downloaded, written or asked for.
  take_requests();
  // The record's write time shows that a Current refresh rewrites nothing.
  const auto record_time = fs::last_write_time(record());
  EXPECT_EQ(store().refresh(m_lock, running(a.file)), RefreshOutcome::Current);
  EXPECT_EQ(take_requests(), std::vector{manifest_request()});
  EXPECT_EQ(fs::last_write_time(record()), record_time);

  const Manifest b = publish("export default 'B';\n");
  // With a new manifest while A runs, B is stored and recorded, A and the partial file are pruned,
  // and a reload is requested.
  EXPECT_EQ(store().refresh(m_lock, running(a.file)), RefreshOutcome::Reload);
  EXPECT_EQ(names_in(bundles_dir()), (std::set<std::string>{b.file, "kept-folder"}));
  EXPECT_EQ(slurp(record()), *engine::write_manifest(b));

  // The relaunch finds B already stored.
  take_requests();
  auto chosen = store().choose_bundle(m_lock);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->file, b.file);
  EXPECT_EQ(take_requests(), std::vector{manifest_request()});
}

TEST_F(BundleStoreTest, a_directory_read_failing_midway_through_the_prune_keeps_the_new_bundle) {
  const Manifest a = publish("export default 'A';\n");
  ASSERT_TRUE(store().choose_bundle(m_lock));
  for (const char* name : {"old-1.mjs", "old-2.mjs", "old-3.mjs"}) put(bundles_dir() / name, "old");
  const Manifest b = publish("export default 'B';\n");

  // Three reads give at most ".", ".." and the first entry, which opening the
  // listing takes; the read that fails is one of the advances past an entry.
  test_support::fail_directory_reads_after(3);
  // The prune fails partway, yet the refresh still reports Reload with B stored and recorded.
  const auto outcome = store().refresh(m_lock, running(a.file));
  test_support::stop_failing_directory_reads();
  EXPECT_EQ(outcome, RefreshOutcome::Reload);
  EXPECT_EQ(slurp(record()), *engine::write_manifest(b));
  EXPECT_EQ(slurp(bundles_dir() / b.file), "export default 'B';\n");

  // The next prune removes what this one could not reach.
  ASSERT_TRUE(store().choose_bundle(m_lock));
  EXPECT_EQ(names_in(bundles_dir()), std::set<std::string>{b.file});
}

TEST_F(BundleStoreTest, a_check_follows_the_running_engine) {
  const Manifest a = publish("export default 'A';\n");
  ASSERT_TRUE(store().choose_bundle(m_lock));
  take_requests();

  // No engine: nothing is fetched.
  EXPECT_EQ(store().refresh(m_lock, running(std::nullopt)), RefreshOutcome::NotRunning);
  EXPECT_TRUE(take_requests().empty());

  // The engine ends during the check: the new bundle is stored, nothing is reloaded.
  const Manifest b = publish("export default 'B';\n");
  int reads = 0;
  auto ends_meanwhile = [&]() -> base::Result<std::optional<std::string>> {
    // Answers a.file on the first read and nullopt after that, so the engine seems to end during
    // the check.
    return ++reads == 1 ? std::optional<std::string>(a.file) : std::nullopt;
  };
  EXPECT_EQ(store().refresh(m_lock, ends_meanwhile), RefreshOutcome::NotRunning);
  EXPECT_EQ(slurp(record()), *engine::write_manifest(b));

  // Unpublished: the record goes, the bundles stay, the engine is reloaded.
  fs::remove(published_dir() / "manifest.json");
  // With nothing published, refresh removes the record and requests a reload even though the
  // bundle stays.
  EXPECT_EQ(store().refresh(m_lock, running(b.file)), RefreshOutcome::Reload);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(names_in(bundles_dir()), std::set<std::string>{b.file});
}

TEST_F(BundleStoreTest, unavailable_locks_stop_the_check_and_the_choice) {
  publish("export default 'A';\n");
  // A failing running-file callback is reported as unavailable state.
  auto unreadable = [] { return base::Result<std::optional<std::string>>(base::fail("poisoned")); };
  auto refreshed = store().refresh(m_lock, unreadable);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), "The desktop engine state is unavailable");

  try {
    // Throwing while the guard is held leaves m_lock unavailable; after that both calls fail
    // without making any request.
    auto guard = m_lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto chosen = store().choose_bundle(m_lock);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), "The desktop engine bundle lock is unavailable");
  auto checked = store().refresh(m_lock, running("qel-desktop-host-0000000000000000.mjs"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "The desktop engine bundle lock is unavailable");
  EXPECT_TRUE(take_requests().empty());
}

TEST(RefreshFailureLine, names_the_error_and_ends_with_a_line_feed) {
  // The line names the failure and ends in a line feed.
  EXPECT_EQ(engine::refresh_failure_line("boom"), "Qelora could not check the web app's desktop engine: boom\n");
}

}  // namespace
