#include "shell/bootstrap.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "helpers.h"
#include "desktop/desktop_state.h"

namespace {

using shell_test::env_of;

TEST(Bootstrap, crash_recovery_attempt_reads_only_plain_unsigned_32_bit_numbers) {
  struct Row {
    std::optional<std::string> value;
    std::optional<std::uint32_t> expected;
  } rows[] = {
      {"2", 2u},           {"+2", 2u},           {"007", 7u},
      {"0", 0u},           {"+0000", 0u},        {"4294967295", 4294967295u},
      {"04294967295", 4294967295u},
      {std::nullopt, std::nullopt},
      {"4294967296", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt}, {"-0", std::nullopt}, {" 2", std::nullopt},
      {"2 ", std::nullopt}, {"", std::nullopt},   {"+", std::nullopt},
      {"++2", std::nullopt}, {"2a", std::nullopt}, {"0x10", std::nullopt},
      {"1_000", std::nullopt}, {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& row : rows)
    EXPECT_EQ(shell::parse_crash_recovery_attempt(row.value), row.expected) << row.value.value_or("<unset>");
}

TEST(Bootstrap, recovered_from_crash_is_exactly_the_text_1) {
  struct Row {
    std::optional<std::string> value;
    bool expected;
  } rows[] = {
      {"1", true},   {"true", false}, {"01", false},         {"1 ", false},
      {" 1", false}, {"", false},     {std::nullopt, false}, {"yes", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(shell::parse_recovered_from_crash(row.value), row.expected) << row.value.value_or("<unset>");
}

desktop::DesktopState state_with_route(std::string route) {
  desktop::DesktopSettings settings;
  settings.last_route = std::move(route);
  return desktop::DesktopState(settings);
}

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
    auto bootstrap = shell::desktop_bootstrap(state, env_of({}));
    ASSERT_TRUE(bootstrap) << bootstrap.error();
    EXPECT_EQ(bootstrap->web_url, row.web_url) << row.last_route;
    EXPECT_EQ(bootstrap->api_url, "https://api.qelora.trade");
  }
}

TEST(Bootstrap, addresses_follow_the_environment_overrides) {
  auto state = state_with_route("/portfolio");
  auto loopback = shell::desktop_bootstrap(state, env_of({{"QEL_DESKTOP_WEB_URL", " http://localhost:5173/ "}}));
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->web_url, "http://localhost:5173/portfolio");
  EXPECT_EQ(loopback->api_url, "http://localhost:5173");

  auto api = shell::desktop_bootstrap(
      state, env_of({{"QEL_DESKTOP_WEB_URL", "https://staging.qelora.trade"},
                     {"QEL_DESKTOP_API_URL", "http://127.0.0.1:9000/v1//"}}));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->web_url, "https://staging.qelora.trade/portfolio");
  EXPECT_EQ(api->api_url, "http://127.0.0.1:9000/v1");

  auto invalid = shell::desktop_bootstrap(state, env_of({{"QEL_DESKTOP_WEB_URL", "http://192.168.1.5"}}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "QEL_DESKTOP_WEB_URL must use https outside debug builds except for loopback validation");
  auto unparsable = shell::desktop_bootstrap(state, env_of({{"QEL_DESKTOP_WEB_URL", "not a url"}}));
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error(), "QEL_DESKTOP_WEB_URL must be a valid URL");
}

TEST(Bootstrap, crash_fields_come_from_the_environment_and_the_slot) {
  auto state = state_with_route("/trade");
  auto fresh = shell::desktop_bootstrap(state, env_of({}));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->available);
  EXPECT_EQ(fresh->platform, "linux");
  EXPECT_FALSE(fresh->crash_recovery_available);
  EXPECT_FALSE(fresh->recovered_from_crash);
  EXPECT_EQ(fresh->crash_recovery_attempt, std::nullopt);

  auto recovered = shell::desktop_bootstrap(
      state, env_of({{"QEL_DESKTOP_RECOVERED_FROM_CRASH", "1"}, {"QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT", "+3"}}));
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->recovered_from_crash);
  EXPECT_EQ(recovered->crash_recovery_attempt, 3u);

  auto not_unicode = shell::desktop_bootstrap(
      state, env_of({{"QEL_DESKTOP_RECOVERED_FROM_CRASH", "1\xff"}, {"QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT", "3\xff"}}));
  ASSERT_TRUE(not_unicode);
  EXPECT_FALSE(not_unicode->recovered_from_crash);
  EXPECT_EQ(not_unicode->crash_recovery_attempt, std::nullopt);
}

TEST(Bootstrap, a_poisoned_crash_slot_reports_no_recovery_and_a_poisoned_settings_slot_fails) {
  auto state = state_with_route("/trade");
  shell_test::poison(state.crash_registration);
  auto bootstrap = shell::desktop_bootstrap(state, env_of({}));
  ASSERT_TRUE(bootstrap) << bootstrap.error();
  EXPECT_FALSE(bootstrap->crash_recovery_available);

  shell_test::poison(state.settings);
  auto failed = shell::desktop_bootstrap(state, env_of({}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Desktop settings lock is unavailable");
}

TEST(Bootstrap, json_keeps_declaration_order_and_writes_null_for_absent_values) {
  shell::DesktopBootstrap bootstrap{true, "linux", "https://qelora.trade/trade", std::nullopt, true, true, 4294967295u};
  EXPECT_EQ(shell::to_json(bootstrap),
            R"({"available":true,"platform":"linux","webUrl":"https://qelora.trade/trade","apiUrl":null,)"
            R"("crashRecoveryAvailable":true,"recoveredFromCrash":true,"crashRecoveryAttempt":4294967295})");
}

}  // namespace
