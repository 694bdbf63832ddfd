/*
 * Checks how context::resolve_run_config turns environment variables into one RunConfig: the web
 * address, its origin, the API address, the sign-in URL, the loopback capability, the update
 * endpoint, the engine directory and the relaunch flags. Each environment comes from
 * test_support::env_of over an explicit map, so every test sets out exactly which variables exist.
 * context::run_config_for is held to the same rules. It derives the same fields from an address
 * passed in directly and fails with the same messages. context::built_in_run_config must agree
 * with resolving an empty environment.
 */
#include "context/run_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "env_lookup.h"

namespace {

using test_support::env_of;

// The update path is appended as plain text after the web address in every expectation. The
// resolver's endpoint must therefore equal the web address followed by this exact percent-encoded
// template, byte for byte.
constexpr const char* kEndpoint =
    "/api/desktop-updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D";

// With no variables, each field takes its built-in value: no loopback capability for an https
// address, no engine directory, and no crash flag or attempt. The built-in configuration must
// match this result field by field for the addresses and the endpoint, so the two ways of getting
// defaults cannot drift apart.
TEST(RunConfig, without_variables_is_the_product_with_every_derived_address) {
  auto run = context::resolve_run_config(env_of({}));
  // ASSERT rather than EXPECT: the checks below dereference run, which is only valid when it holds
  // a value, and the streamed error explains why resolution failed.
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->web_url, "https://qelora.trade");
  EXPECT_EQ(run->web_origin, "https://qelora.trade");
  EXPECT_EQ(run->api_url, "https://api.qelora.trade");
  ASSERT_TRUE(run->sign_in_url);
  EXPECT_EQ(run->sign_in_url->href(), "https://api.qelora.trade/auth/google/start");
  EXPECT_FALSE(run->loopback_capability);
  EXPECT_EQ(run->update_endpoint.href(), std::string("https://qelora.trade") + kEndpoint);
  EXPECT_EQ(run->engine_dir, std::nullopt);
  EXPECT_FALSE(run->relaunch.recovered_from_crash);
  EXPECT_EQ(run->relaunch.crash_recovery_attempt, std::nullopt);

  const context::RunConfig& built_in = context::built_in_run_config();
  EXPECT_EQ(built_in.web_url, run->web_url);
  EXPECT_EQ(built_in.api_url, run->api_url);
  EXPECT_EQ(built_in.update_endpoint, run->update_endpoint);
}

TEST(RunConfig, every_address_follows_the_overrides) {
  // Both overrides carry stray white space or extra trailing slashes. The expectations show that
  // surrounding spaces are trimmed and every trailing slash is cut, so "/v1//" becomes "/v1". The
  // web origin keeps only scheme, host and port. A localhost web address earns the loopback
  // capability with that origin.
  auto run = context::resolve_run_config(env_of({{"QEL_DESKTOP_WEB_URL", " http://localhost:5173/app/ "},
                                                 {"QEL_DESKTOP_API_URL", "http://127.0.0.1:9000/v1//"}}));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->web_url, "http://localhost:5173/app");
  EXPECT_EQ(run->web_origin, "http://localhost:5173");
  EXPECT_EQ(run->api_url, "http://127.0.0.1:9000/v1");
  ASSERT_TRUE(run->sign_in_url);
  EXPECT_EQ(run->sign_in_url->href(), "http://127.0.0.1:9000/v1/auth/google/start");
  ASSERT_TRUE(run->loopback_capability);
  EXPECT_EQ(run->loopback_capability->origin, "http://localhost:5173");
  // Text, not URL joining: the web address's path stays in front.
  EXPECT_EQ(run->update_endpoint.href(), std::string("http://localhost:5173/app") + kEndpoint);

  // All three trailing slashes go. With no API override and a host that is not the product domain,
  // the API address falls back to the trimmed web address itself.
  auto slashes = context::resolve_run_config(env_of({{"QEL_DESKTOP_WEB_URL", "https://web.test///"}}));
  ASSERT_TRUE(slashes);
  EXPECT_EQ(slashes->update_endpoint.href(), std::string("https://web.test") + kEndpoint);
  EXPECT_EQ(slashes->api_url, "https://web.test");
}

// Each bad web address fails both entry points with the same message. This happens even though an
// API override is present, and elsewhere an API value like "x" is accepted without validation, so
// the failure belongs to the web address alone.
TEST(RunConfig, a_web_address_that_does_not_validate_fails_the_whole_configuration) {
  const std::pair<std::string, std::string> cases[] = {
      {"not a url", "QEL_DESKTOP_WEB_URL must be a valid URL"},
      // Refused as an address, not later as an update endpoint that does not parse.
      {"https://web.test\x01", "QEL_DESKTOP_WEB_URL must be a valid URL"},
      {"http://192.168.1.5", "QEL_DESKTOP_WEB_URL must use https outside debug builds except for loopback validation"},
  };
  for (const auto& [web, message] : cases) {
    auto run = context::resolve_run_config(env_of({{"QEL_DESKTOP_WEB_URL", web}, {"QEL_DESKTOP_API_URL", "x"}}));
    ASSERT_FALSE(run) << web;
    EXPECT_EQ(run.error(), message);
    auto given = context::run_config_for(web);
    ASSERT_FALSE(given) << web;
    EXPECT_EQ(given.error(), message);
  }
}

// Each row gives the crash flag and attempt text with the expected reading. The flag is set only
// by exactly "1", so "true", "01" and " 1" leave it false. The attempt accepts a leading '+' and
// leading zeros ("007" gives 7) but not '-' or empty text. Values that are not UTF-8 read as
// unset.
TEST(RunConfig, relaunch_flags_are_read_once_with_the_attempt_rules) {
  struct Row {
    std::map<std::string, std::string> env;
    bool recovered;
    std::optional<std::uint32_t> attempt;
  } rows[] = {
      {{}, false, std::nullopt},
      {{{"QEL_DESKTOP_RECOVERED_FROM_CRASH", "1"}, {"QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT", "+3"}}, true, 3u},
      {{{"QEL_DESKTOP_RECOVERED_FROM_CRASH", "true"}, {"QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT", "007"}}, false, 7u},
      {{{"QEL_DESKTOP_RECOVERED_FROM_CRASH", "01"}, {"QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT", "-1"}}, false, std::nullopt},
      {{{"QEL_DESKTOP_RECOVERED_FROM_CRASH", " 1"}, {"QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT", ""}}, false, std::nullopt},
      // Not UTF-8: as if unset.
      {{{"QEL_DESKTOP_RECOVERED_FROM_CRASH", "1\xff"}, {"QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT", "3\xff"}},
       false,
       std::nullopt},
  };
  for (const auto& row : rows) {
    auto run = context::resolve_run_config(env_of(row.env));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->relaunch.recovered_from_crash, row.recovered);
    EXPECT_EQ(run->relaunch.crash_recovery_attempt, row.attempt);
  }
}

// A relative value is joined to the working directory at resolve time, so "rel/engine" becomes
// current_path()/"rel/engine". An absolute value is kept. An empty value gives nullopt rather than
// the working directory.
TEST(RunConfig, an_engine_directory_override_is_made_absolute_and_an_empty_one_is_ignored) {
  auto relative = context::resolve_run_config(env_of({{"QEL_DESKTOP_ENGINE_DIR", "rel/engine"}}));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->engine_dir, std::filesystem::current_path() / "rel/engine");
  auto absolute = context::resolve_run_config(env_of({{"QEL_DESKTOP_ENGINE_DIR", "/opt/engine"}}));
  EXPECT_EQ(absolute->engine_dir, std::filesystem::path("/opt/engine"));
  auto empty = context::resolve_run_config(env_of({{"QEL_DESKTOP_ENGINE_DIR", ""}}));
  EXPECT_EQ(empty->engine_dir, std::nullopt);
}

// The product host in capitals still maps to the product API host, so the domain match ignores
// case.
TEST(RunConfig, a_given_address_derives_the_rest_as_the_variables_would) {
  auto product = context::run_config_for("https://QELORA.trade");
  ASSERT_TRUE(product);
  EXPECT_EQ(product->api_url, "https://api.qelora.trade");

  // An API address passed in is kept as written, even a mailto: URL. The sign-in URL is that text
  // with "/auth/google/start" appended, and a loopback web address still earns its capability.
  auto given = context::run_config_for("http://127.0.0.1:9", "mailto:api@qelora.trade");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->api_url, "mailto:api@qelora.trade");
  ASSERT_TRUE(given->sign_in_url) << "mailto: takes any path";
  EXPECT_EQ(given->sign_in_url->href(), "mailto:api@qelora.trade/auth/google/start");
  ASSERT_TRUE(given->loopback_capability);
  EXPECT_EQ(given->loopback_capability->origin, "http://127.0.0.1:9");

  // An API address that does not parse is no failure: the configuration resolves and only
  // sign_in_url is left empty.
  auto unparsable_api = context::run_config_for("https://qelora.trade", "not a url");
  ASSERT_TRUE(unparsable_api);
  EXPECT_FALSE(unparsable_api->sign_in_url);
}

}  // namespace
