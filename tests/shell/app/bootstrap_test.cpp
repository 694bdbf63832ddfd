/*
 * Tests shell::desktop_bootstrap, which builds the startup record for the page from a DesktopState
 * and a RunConfig, and shell::to_json, which writes that record out. The saved route sets only the
 * path of web_url. The run's addresses set both URLs, and its relaunch flags set the crash fields.
 * A crash-registration slot that cannot be read only turns recovery off, while a settings slot
 * that cannot be locked makes the whole call fail.
 */
#include "shell/bootstrap.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "helpers.h"
#include "desktop/desktop_state.h"

namespace {

const context::RunConfig& kBuiltIn = context::built_in_run_config();

using shell_test::run_for;

desktop::DesktopState state_with_route(std::string route) {
  desktop::DesktopSettings settings;
  settings.last_route = std::move(route);
  return desktop::DesktopState(settings);
}

// Routes that do not normalise fall back to /trade: the login pages, "/", an empty route, a
// protocol-relative host and /index.html. The desktop_watchdog query is stripped, %20 is rewritten
// as +, and trailing slashes and fragments are kept.
TEST(Bootstrap, web_url_is_the_saved_route_or_trade_when_it_does_not_normalise) {
  struct Row {
    std::string last_route;
    std::string web_url;
  } rows[] = {
      {"/portfolio", "https://qelora.trade/portfolio"},
      {"/trade/", "https://qelora.trade/trade/"},
      {"/markets?tab=open%20orders#x", "https://qelora.trade/markets?tab=open+orders#x"},
      {"/trade?desktop_watchdog=reloaded", "https://qelora.trade/trade"},
      {"/login", "https://qelora.trade/trade"},
      {"/Desktop-Login/abc", "https://qelora.trade/trade"},
      {"/", "https://qelora.trade/trade"},
      {"", "https://qelora.trade/trade"},
      {"//evil.example/x", "https://qelora.trade/trade"},
      {"/index.html", "https://qelora.trade/trade"},
  };
  for (const auto& row : rows) {
    auto state = state_with_route(row.last_route);
    auto bootstrap = shell::desktop_bootstrap(state, kBuiltIn);
    ASSERT_TRUE(bootstrap) << bootstrap.error();
    EXPECT_EQ(bootstrap->web_url, row.web_url) << row.last_route;
    EXPECT_EQ(bootstrap->api_url, "https://api.qelora.trade");
  }
}

TEST(Bootstrap, addresses_are_the_runs) {
  auto state = state_with_route("/portfolio");
  // With only a web origin given, api_url is that same origin. The saved route is joined onto the
  // run's origin.
  auto loopback = shell::desktop_bootstrap(state, run_for("http://localhost:5173"));
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->web_url, "http://localhost:5173/portfolio");
  EXPECT_EQ(loopback->api_url, "http://localhost:5173");

  // A separately given API address is kept as it is, including its /v1 path.
  auto api = shell::desktop_bootstrap(state, run_for("https://staging.qelora.trade", "http://127.0.0.1:9000/v1"));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->web_url, "https://staging.qelora.trade/portfolio");
  EXPECT_EQ(api->api_url, "http://127.0.0.1:9000/v1");
}

TEST(Bootstrap, crash_fields_come_from_the_runs_relaunch_flags_and_the_slot) {
  auto state = state_with_route("/trade");
  auto fresh = shell::desktop_bootstrap(state, kBuiltIn);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->available);
  EXPECT_EQ(fresh->platform, "linux");
  EXPECT_FALSE(fresh->crash_recovery_available);
  EXPECT_FALSE(fresh->recovered_from_crash);
  EXPECT_EQ(fresh->crash_recovery_attempt, std::nullopt);

  // Only the relaunch flags change here. Both crash fields come straight from them, with attempt 3
  // passed through.
  context::RunConfig relaunched = kBuiltIn;
  relaunched.relaunch = {.recovered_from_crash = true, .crash_recovery_attempt = 3u};
  auto recovered = shell::desktop_bootstrap(state, relaunched);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->recovered_from_crash);
  EXPECT_EQ(recovered->crash_recovery_attempt, 3u);
}

TEST(Bootstrap, a_poisoned_crash_slot_reports_no_recovery_and_a_poisoned_settings_slot_fails) {
  auto state = state_with_route("/trade");
  // The crash slot is poisoned first: the bootstrap still succeeds, with recovery marked
  // unavailable. Poisoning settings afterwards makes it fail with a fixed text.
  shell_test::poison(state.crash_registration);
  auto bootstrap = shell::desktop_bootstrap(state, kBuiltIn);
  ASSERT_TRUE(bootstrap) << bootstrap.error();
  EXPECT_FALSE(bootstrap->crash_recovery_available);

  shell_test::poison(state.settings);
  auto failed = shell::desktop_bootstrap(state, kBuiltIn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Desktop settings lock is unavailable");
}

TEST(Bootstrap, json_keeps_declaration_order_and_writes_null_for_absent_values) {
  // Aggregate order follows the declared fields: available, platform, web_url, api_url,
  // crash_recovery_available, recovered_from_crash, crash_recovery_attempt. The JSON keys come out
  // in the same order, and std::nullopt is written as null.
  shell::DesktopBootstrap bootstrap{true, "linux", "https://qelora.trade/trade", std::nullopt, true, true, 4294967295u};
  EXPECT_EQ(shell::to_json(bootstrap),
            R"({"available":true,"platform":"linux","webUrl":"https://qelora.trade/trade","apiUrl":null,)"
            R"("crashRecoveryAvailable":true,"recoveredFromCrash":true,"crashRecoveryAttempt":4294967295})");
}

}  // namespace
