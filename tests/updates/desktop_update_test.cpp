// The update operations on the fake platform, against a real HTTPS update
// server, real signed packages and real crash-recovery supervisors.
#include "updates/desktop_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <mutex>
#include <thread>

#include "app/services.h"
#include "base/json/write.h"
#include "base/runtime/runtime.h"
#include "context/run_config.h"
#include "crash_recovery/delays.h"
#include "crash_recovery/registration.h"
#include "desktop/desktop_state.h"
#include "fake_app.h"
#include "helpers.h"
#include "poison.h"
#include "timing.h"

namespace {

using namespace update_test;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using updates::DesktopUpdateStatus;

constexpr const char* kEndpointPath = "/api/desktop-updates/linux/x86_64/1.9.0";

// The supervisors' waits of these tests: a supervisor that will not leave is
// given up on sooner.
crash_recovery::Delays short_supervisor_waits() {
  crash_recovery::Delays shorter;
  shorter.stop_wait = 1500ms;
  shorter.stop_poll = 50ms;
  return shorter;
}

// Each test gets a fresh temporary directory holding the TLS certificates, a running HTTPS update
// server, a key pair and an install directory with two old files. Members are built in declaration
// order, so dir must come before everything that takes a path under it, and server before web,
// which copies its origin.
class DesktopUpdate : public testing::Test {
 protected:
  DesktopUpdate()
      : certs(dir / "tls"),
        server(dir / "server", certs),
        keys(dir / "keys"),
        web(server.origin()),
        settings(std::make_shared<updates::UpdaterSettings>()),
        state(std::make_shared<desktop::DesktopState>()) {
    // These two files are what kOld describes; a test compares tree(install) with kOld to show
    // that nothing was installed.
    write_text(install / "qelora-desktop", "old program");
    write_text(install / "qel-node", "old node");
    settings->public_key = keys.public_key_base64();
    settings->current_version = "1.9.0";
    settings->ca_file = certs.ca;
    settings->install_dir = install;
    app.set_executable_path(QEL_TEST_SUPERVISOR);
    app.set_args({"/opt/qelora-desktop/qelora-desktop"});
  }
  // A supervisor still registered in the state is marked clean, killed and waited for, so no child
  // process outlives the test. The results are cast away so that cleanup never fails a test.
  ~DesktopUpdate() override {
    // Supervisors still watching end with the test.
    auto slot = state->crash_registration.lock();
    if (*slot) {
      (void)(*slot)->mark(crash_recovery::RecoveryIntent::CleanExit);
      (void)(*slot)->supervisor().kill();
      (void)(*slot)->supervisor().wait();
    }
  }

  // Publishes 2.0.0 with this package and signature.
  void publish(const std::string& package, const std::string& signature) {
    // The check reply names 2.0.0 under the linux-x86_64-tar platform, with the package on this
    // same server. route overwrites the path's entry, so the last publish or route call for a path
    // is the one served.
    server.route(kEndpointPath, 200,
                 R"({"version":"2.0.0","platforms":{"linux-x86_64-tar":{"url":")" + server.origin() +
                     R"(/pkg.tar.gz","signature":")" + signature + R"("}}})");
    server.route_file("/pkg.tar.gz", package);
  }
  std::string good_package() const {
    // The top folder plus the program and node as mode 0755 executables and a library; the
    // successful install test expects exactly these three files in the install directory.
    return tar_gz({folder("qelora-desktop/"), file("qelora-desktop/qelora-desktop", "new program", 0755),
                   file("qelora-desktop/libqelora-desktop-app.so", "new library"),
                   file("qelora-desktop/qel-node", "new node", 0755)});
  }
  void publish_good() {
    auto package = good_package();
    // Signed with the fixture's own key for 2.0.0, the version publish announces, so the version
    // check on the signature passes.
    publish(package, keys.sign_base64(package, "2.0.0"));
  }

  // What the composition root hands the operations: the test's updater
  // settings, no engine, and the endpoint of the run's web address.
  updates::UpdateServices services() const {
    // Built anew on every call, so a change to settings or web made earlier in a test is picked up
    // by the next check or install.
    return {*settings, {}, short_supervisor_waits(), context::run_config_for(web).value().update_endpoint};
  }
  // block_on holds the test thread until the operation's result is ready; install_now therefore
  // cannot be used for an install that succeeds, since that never answers.
  base::Result<DesktopUpdateStatus> check() {
    return app.runtime().block_on(updates::desktop_update_check(app, *state, services()));
  }
  base::Result<DesktopUpdateStatus> install_now() {
    return app.runtime().block_on(updates::desktop_update_install(app, *state, services()));
  }
  bool claimed() { return *state->update_install_in_progress.lock(); }
  std::shared_ptr<updates::PendingUpdate> pending() { return *state->pending_update.lock(); }
  std::shared_ptr<crash_recovery::Registration> registration() { return *state->crash_registration.lock(); }
  // A failed start ends only this helper, because ASSERT returns from it. The test then goes on
  // with no registration in the state.
  void register_supervisor() {
    auto started = crash_recovery::start(app, short_supervisor_waits());
    ASSERT_TRUE(started) << started.error();
    *state->crash_registration.lock() = std::make_shared<crash_recovery::Registration>(std::move(*started));
  }
  // The names beside the install directory, where downloads are staged.
  std::vector<std::string> beside_install() const {
    std::vector<std::string> names;
    // Staged downloads appear in the install directory's parent. Sorting makes two listings
    // comparable whatever order the directory gives, so equal listings before and after mean no
    // staging folder was left.
    for (const auto& entry : fs::directory_iterator(install.parent_path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  int package_downloads() const {
    int n = 0;
    // The comparison gives a bool, so each logged request for the package path adds one.
    for (const auto& request : server.requests()) n += request["url"] == "/pkg.tar.gz";
    return n;
  }

  TempDir dir;
  TestCertificates certs;
  UpdateServer server;
  Minisign keys;
  // The run's web address; a test may change it before it checks.
  std::string web;
  fs::path install = dir / "qelora-desktop";
  fake::App app;
  // Read at every check: a test may change them before it checks.
  std::shared_ptr<updates::UpdaterSettings> settings;
  std::shared_ptr<desktop::DesktopState> state;
};

// Opened once, by whoever comes first.
class Gate {
 public:
  void open() {
    // call_once makes every open after the first do nothing; setting a promise's value twice would
    // throw.
    std::call_once(m_once, [this] { m_promise.set_value(); });
  }
  // All waiters share one shared_future, so any number of threads may wait, before or after the
  // gate opens.
  void wait() const { m_opened.wait(); }

 private:
  std::promise<void> m_promise;
  // This initializer depends on m_promise, which is declared above it and therefore constructed
  // first.
  std::shared_future<void> m_opened = m_promise.get_future().share();
  std::once_flag m_once;
};

// The fixture's install directory in tree()'s sorted form.
const std::vector<std::string> kOld = {"f qel-node=old node", "f qelora-desktop=old program"};
// What a check and an install report while another install holds the claim.
const DesktopUpdateStatus kInstalling{true, true, true, "Update available."};

TEST(DesktopUpdateStatusJson, is_compact_with_keys_in_order) {
  // The keys come out in the order available, checked, installing, message, with no whitespace.
  EXPECT_EQ(base::json::compact(updates::to_json({true, true, false, "Update available."})).value(),
            R"({"available":true,"checked":true,"installing":false,"message":"Update available."})");
}

TEST_F(DesktopUpdate,
       a_successful_install_replaces_the_version_hands_the_supervisor_over_and_restarts_without_answering) {
  publish_good();
  register_supervisor();
  // Kept so the old supervisor's exit can still be checked after the state has dropped it.
  auto old_registration = registration();
  const auto before = beside_install();
  auto found = check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (DesktopUpdateStatus{true, true, false, "Update available."}));
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->version, "2.0.0");

  std::atomic<bool> answered = false;
  // The install is spawned rather than blocked on, because a successful install restarts instead
  // of answering. answered stays false unless the task does return.
  app.runtime().spawn([this, &answered]() -> asio::awaitable<void> {
    auto task = updates::desktop_update_install(app, *state, services());
    (void)co_await std::move(task);
    answered = true;
  });
  // The fake app's recorded calls are polled every 10ms for up to 20s, until one restart is
  // recorded.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (app.recorder().calls_starting_with("restart").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(app.recorder().calls_starting_with("restart").size(), 1u);

  EXPECT_THAT(tree(install), ElementsAre("f libqelora-desktop-app.so=new library", "f qel-node=new node",
                                         "f qelora-desktop=new program"));
  EXPECT_EQ(beside_install(), before) << "the downloaded package went with the install step";
  EXPECT_EQ(old_registration->supervisor().try_wait().value(),
            (base::process::ExitStatus{base::process::ExitStatus::Kind::Exited, 0}))
      << "the old supervisor left for the hand-off";
  EXPECT_EQ(registration(), nullptr) << "the restarted program registers its own";
  EXPECT_TRUE(claimed()) << "the claim is held until the process ends";
  EXPECT_EQ(pending(), nullptr);
  EXPECT_FALSE(answered) << "a successful install never answers";
  // Meanwhile every check and install tells of the install under way, asking nobody.
  const auto requests = server.requests().size();
  EXPECT_EQ(check(), kInstalling);
  EXPECT_EQ(install_now(), kInstalling);
  EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(DesktopUpdate, nothing_to_install_without_a_check_or_after_a_check_that_found_nothing) {
  // There has been no check yet, so no record is pending.
  auto none = install_now();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No desktop update is ready to install.");
  EXPECT_FALSE(claimed());

  publish_good();
  ASSERT_TRUE(check());
  ASSERT_TRUE(pending());
  // A 204 with an empty body makes the next check find nothing.
  server.route(kEndpointPath, 204, "");
  EXPECT_EQ(check(), (DesktopUpdateStatus{false, true, false, "Qelora is up to date."}));
  EXPECT_EQ(pending(), nullptr) << "a check that finds nothing discards the earlier find";
  EXPECT_EQ(install_now().error(), "No desktop update is ready to install.");
  EXPECT_FALSE(claimed());
  EXPECT_EQ(tree(install), kOld);
}

TEST_F(DesktopUpdate, a_failed_download_puts_the_record_back_for_a_retry_and_installs_nothing) {
  register_supervisor();
  auto supervisor = registration();
  auto package = good_package();
  std::string altered = package;
  // Flipping the lowest bit of the middle byte changes the package without changing its size, so
  // it no longer matches the signature made over the original.
  altered[altered.size() / 2] ^= 1;
  struct Case {
    std::string served;
    std::string signature;
    std::string message;
  };
  // A second key pair; the fixture's public key must reject its signatures.
  Minisign stranger(dir / "stranger");
  // The cases are altered bytes, another key's signature, a legacy signature with its first four
  // Base64 characters cut off (only the common prefix of its message is expected), and a trusted
  // comment with no version field.
  const Case cases[] = {
      {altered, keys.sign_base64(package, "2.0.0"),
       "Unable to download desktop update: the package's signature does not verify: "
       "the signature does not match the package"},
      {package, stranger.sign_base64(package, "2.0.0"),
       "Unable to download desktop update: the package's signature does not "
       "verify: the signature was made with key"},
      {package, keys.sign_base64(package, "2.0.0", Minisign::Form::Legacy).substr(4),
       "Unable to download desktop update: "},
      {package, keys.sign_base64_with_comment(package, "timestamp:1\tfile:pkg.tar.gz\thashed"),
       "Unable to download desktop update: the update's signature names no version"},
  };
  for (const auto& c : cases) {
    // Each case publishes and checks again, so a fresh record is pending before its install.
    publish(c.served, c.signature);
    ASSERT_TRUE(check());
    auto record = pending();
    auto failed = install_now();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith(c.message));
    // Pointer equality: the very record taken by the install was put back.
    EXPECT_EQ(pending(), record) << "the record is back";
    EXPECT_FALSE(claimed());
    EXPECT_EQ(tree(install), kOld);
    EXPECT_EQ(registration(), supervisor) << "the supervisor was never stopped";
  }
  // A missing package: the second install downloads again, without a new check.
  publish(package, keys.sign_base64(package, "2.0.0"));
  ASSERT_TRUE(check());
  // Overwritten after the check, so the pending record now points at a missing package.
  server.route("/pkg.tar.gz", 404, "");
  const int before = package_downloads();
  EXPECT_THAT(install_now().error(), StartsWith("Unable to download desktop update: the package download answered "
                                                "404 Not Found"));
  EXPECT_THAT(install_now().error(), StartsWith("Unable to download desktop update: "));
  // Both installs asked for the package, so the first failure left the record usable for a second
  // download without a new check.
  EXPECT_EQ(package_downloads(), before + 2);

  // A record whose signature is empty or does not decode: refused before
  // the package is asked for.
  const int downloads = package_downloads();
  // Each literal is turned into a std::string by value: an empty signature and one that is not
  // Base64.
  for (const std::string signature : {"", "%%%"}) {
    publish(package, signature);
    ASSERT_TRUE(check());
    EXPECT_THAT(install_now().error(),
                StartsWith("Unable to download desktop update: the package's signature does not verify: "));
    EXPECT_FALSE(claimed());
  }
  // The count is unchanged, so neither install asked the server for the package.
  EXPECT_EQ(package_downloads(), downloads);
}

TEST_F(DesktopUpdate, a_package_host_that_never_answers_fails_the_download_and_releases_the_claim) {
  // One-second connect and low-speed limits make the stalled download fail long before the
  // deadline below.
  settings->connect_timeout = 1s;
  settings->low_speed_time = 1s;
  publish_good();
  ASSERT_TRUE(check());
  auto record = pending();
  server.stall("/pkg.tar.gz");
  // If the install has not finished in time, the server is stopped to free it, and failed comes
  // back empty. An empty result is what the ASSERT below reports.
  auto failed = finishes_within(
      test_timing::scaled(10s), [this] { return install_now(); }, [this] { server.stop(); });
  ASSERT_TRUE(failed) << "the install was still waiting for the package";
  ASSERT_FALSE(*failed);
  EXPECT_THAT(failed->error(), StartsWith("Unable to download desktop update: error sending request for url (" +
                                          server.origin() + "/pkg.tar.gz): "));
  EXPECT_FALSE(claimed());
  EXPECT_EQ(pending(), record);
  // The next install downloads again instead of being told one is under way.
  server.route("/pkg.tar.gz", 404, "");
  EXPECT_THAT(install_now().error(), StartsWith("Unable to download desktop update: the package download answered "
                                                "404 Not Found"));
  EXPECT_EQ(tree(install), kOld);
}

TEST_F(DesktopUpdate, checks_and_downloads_go_through_while_every_blocking_thread_is_taken) {
  publish_good();
  // Every thread of the blocking pool held by a job that waits for the test.
  const unsigned threads = base::runtime::Runtime::Options{}.max_blocking_threads;
  Gate release, all_holding, all_done;
  std::atomic<unsigned> holding = 0, done = 0;
  for (unsigned i = 0; i < threads; ++i)
    app.runtime().spawn([&]() -> asio::awaitable<void> {
      // The job that reaches the count last opens all_holding; every job then sits on a blocking
      // thread until release opens.
      auto hold = [&] {
        if (++holding == threads) all_holding.open();
        release.wait();
      };
      (void)co_await app.runtime().blocking(std::move(hold));
      if (++done == threads) all_done.open();
    });
  // The check starts only after every blocking thread is taken.
  all_holding.wait();
  auto found = finishes_within(
      test_timing::scaled(10s), [this] { return check(); }, [&] { release.open(); });
  EXPECT_TRUE(found) << "the check waited for a blocking thread";
  // The install fails at the download, yet it still has to reach the server while the blocking
  // threads are held.
  server.route("/pkg.tar.gz", 404, "");
  auto downloaded = finishes_within(
      test_timing::scaled(10s), [this] { return install_now(); }, [&] { release.open(); });
  EXPECT_TRUE(downloaded) << "the download waited for a blocking thread";
  // Opening release again does nothing if it is already open. all_done waits for every job, so
  // none still refers to this test's locals when they go.
  release.open();
  all_done.wait();
  ASSERT_TRUE(found && *found) << (found ? found->error() : "");
  EXPECT_EQ(**found, (DesktopUpdateStatus{true, true, false, "Update available."}));
  ASSERT_TRUE(downloaded && !*downloaded);
  EXPECT_THAT(downloaded->error(), StartsWith("Unable to download desktop update: the package download answered"));
}

TEST_F(DesktopUpdate, a_failed_install_step_rearms_crash_recovery_even_without_an_earlier_supervisor) {
  // An entry whose path climbs out of the package's folder with "..".
  auto hostile = tar_gz({file("qelora-desktop/../escape", "x")});
  // Signed, but libarchive cannot decode it and says nothing of why.
  auto cut = good_package();
  // The last 8 bytes of the gzip stream are dropped. The signature is made over the cut bytes, so
  // it verifies and the failure comes only at unpacking.
  cut.resize(cut.size() - 8);
  struct Case {
    std::string package;
    std::string message;
  };
  const Case cases[] = {
      {hostile,
       "Unable to install desktop update: the package entry \"qelora-desktop/../escape\" leads out of the new "
       "directory"},
      {cut, "Unable to install desktop update: the package is not a gzip-compressed tar archive: "},
  };
  for (const auto& c : cases) {
    publish(c.package, keys.sign_base64(c.package, "2.0.0"));
    ASSERT_TRUE(check());
    auto record = pending();
    // No supervisor watches before the install, so any registration afterwards was made by the
    // failed install step.
    ASSERT_EQ(registration(), nullptr);
    const auto before = beside_install();
    auto failed = install_now();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith(c.message));
    ASSERT_NE(registration(), nullptr) << "a new supervisor watches now";
    EXPECT_EQ(pending(), record);
    EXPECT_FALSE(claimed());
    EXPECT_EQ(tree(install), kOld);
    EXPECT_EQ(beside_install(), before);
    EXPECT_FALSE(fs::exists(dir / "escape"));
    // The new supervisor is ended and the slot cleared, so the next case starts with no
    // registration, as its ASSERT requires.
    auto slot = state->crash_registration.lock();
    (void)(*slot)->mark(crash_recovery::RecoveryIntent::CleanExit);
    (void)(*slot)->supervisor().kill();
    (void)(*slot)->supervisor().wait();
    *slot = nullptr;
  }

  // The re-arm failing too: both messages.
  publish(hostile, keys.sign_base64(hostile, "2.0.0"));
  ASSERT_TRUE(check());
  auto record = pending();
  // Makes the fake app's local_data_dir fail, so re-arming crash recovery fails as well. The error
  // then joins both messages with "; ".
  app.fail("local_data_dir", "no data directory");
  auto both = install_now();
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error(), StartsWith("Unable to install desktop update: the package entry"));
  EXPECT_THAT(both.error(), HasSubstr("; desktop crash recovery could not be rearmed: Unable to resolve desktop "
                                      "crash recovery storage: no data directory"));
  EXPECT_EQ(registration(), nullptr);
  EXPECT_EQ(pending(), record);
  EXPECT_FALSE(claimed());
}

TEST_F(DesktopUpdate, a_supervisor_that_cannot_be_told_of_the_hand_off_stays_and_nothing_is_installed) {
  publish_good();
  register_supervisor();
  auto supervisor = registration();
  ASSERT_TRUE(check());
  auto record = pending();
  const auto before = beside_install();
  // The intent file can no longer be written (a directory stands in its place).
  fs::remove(supervisor->intent_path());
  fs::create_directory(supervisor->intent_path());
  auto failed = install_now();
  // Removed again right after the install, so the destructor does not meet the directory.
  fs::remove(supervisor->intent_path());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("Unable to update desktop crash recovery intent: "));
  EXPECT_EQ(beside_install(), before) << "the downloaded package was dropped";
  EXPECT_EQ(registration(), supervisor);
  // try_wait gives no exit status, so the supervisor process is still running.
  EXPECT_EQ(supervisor->supervisor().try_wait().value(), std::nullopt) << "still watching";
  EXPECT_EQ(pending(), record);
  EXPECT_FALSE(claimed());
  EXPECT_EQ(tree(install), kOld);
}

TEST_F(DesktopUpdate, a_loopback_http_web_address_fails_every_check_at_configuration) {
  // A plain-http loopback web address; the check must fail before any request is sent.
  web = "http://127.0.0.1:1420";
  auto failed = check();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("Unable to configure desktop update check: "));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DesktopUpdate, failed_checks_keep_the_record_and_poisoned_locks_give_their_messages) {
  publish_good();
  ASSERT_TRUE(check());
  auto record = pending();
  // A 500 from the endpoint fails the check but must not discard the stored record.
  server.route(kEndpointPath, 500, "");
  EXPECT_THAT(check().error(), StartsWith("Unable to check for desktop updates: could not fetch a release"));
  EXPECT_EQ(pending(), record);
  const std::string http_package = "http://127.0.0.1:1/pkg.tar.gz";
  // The package address is at the top level of this reply and is plain http, so the reply is
  // refused as a release record.
  server.route(kEndpointPath, 200, R"({"version":"2.0.0","url":")" + http_package + R"(","signature":"s"})");
  auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Unable to check for desktop updates: the update endpoint's reply is not a release record: the package "
            "address is not https: " +
                http_package);
  EXPECT_EQ(pending(), record);

  publish_good();
  // With the pending-update lock poisoned, both operations report it; the install must also give
  // up its claim.
  fake::poison(state->pending_update);
  EXPECT_EQ(check().error(), "Desktop update state lock is unavailable");
  EXPECT_EQ(install_now().error(), "Desktop update state lock is unavailable");
  EXPECT_FALSE(claimed()) << "the claim was released";
  fake::poison(state->update_install_in_progress);
  EXPECT_EQ(check().error(), "Desktop update install state lock is unavailable");
  EXPECT_EQ(install_now().error(), "Desktop update install state lock is unavailable");
}

TEST(InstallClaim, of_many_installs_started_together_exactly_one_claims) {
  desktop::DesktopState state;
  constexpr int kThreads = 8;
  *state.pending_update.lock() = std::make_shared<updates::PendingUpdate>();
  // Every thread arrives here before any calls begin_desktop_update_install, so the claims race.
  std::barrier start(kThreads);
  std::atomic<int> claims = 0, installing = 0;
  // The winning InstallStart is kept here, so the flag stays set until the vector is cleared.
  std::vector<std::optional<updates::InstallStart>> held(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto begun = updates::begin_desktop_update_install(state);
      // The outer result must succeed. Its inner value is set only for the thread that claimed;
      // the others find an install under way.
      ASSERT_TRUE(begun);
      if (*begun) {
        ++claims;
        held[i].emplace(std::move(**begun));
      } else {
        ++installing;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(claims, 1);
  EXPECT_EQ(installing, kThreads - 1);
  EXPECT_TRUE(*state.update_install_in_progress.lock());
  // Destroying the held InstallStart clears the flag.
  held.clear();
  EXPECT_FALSE(*state.update_install_in_progress.lock()) << "released with the claim";
}

TEST(RestorePendingUpdate, keeps_a_record_a_check_stored_meanwhile_and_survives_a_poisoned_slot) {
  desktop::DesktopState state;
  auto mine = std::make_shared<updates::PendingUpdate>();
  auto newer = std::make_shared<updates::PendingUpdate>();
  // The slot is empty, so the record is stored.
  updates::restore_pending_update(state, mine);
  EXPECT_EQ(*state.pending_update.lock(), mine);
  *state.pending_update.lock() = newer;
  // The slot already holds a newer record from a check, which is kept.
  updates::restore_pending_update(state, mine);
  EXPECT_EQ(*state.pending_update.lock(), newer);

  fake::poison(state.pending_update);
  // With the slot poisoned, restore does not fail; it writes one line to stderr, captured here.
  testing::internal::CaptureStderr();
  updates::restore_pending_update(state, mine);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Qelora could not keep the desktop update for a retry: Desktop update state lock is unavailable\n");
}

}  // namespace

namespace {

TEST_F(DesktopUpdate, a_restart_asked_while_a_supervisor_watches_sends_it_away_before_the_image_is_replaced) {
  register_supervisor();
  auto watching = registration();
  ::app::mark_exit_requested(*state, platform::kRestartExitCode);
  EXPECT_EQ(registration(), nullptr);
  EXPECT_EQ(watching->supervisor().try_wait().value(),
            (base::process::ExitStatus{base::process::ExitStatus::Kind::Exited, 0}));
  // An ordinary exit keeps the supervisor, which sees this process end.
  register_supervisor();
  ::app::mark_exit_requested(*state, 0);
  EXPECT_NE(registration(), nullptr);
  EXPECT_EQ(read_text(registration()->intent_path()), "clean_exit\n");
}

}  // namespace
