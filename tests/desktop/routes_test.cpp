#include "desktop/routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "base/json/read.h"
#include "fake_app.h"
#include "poison.h"
#include "desktop/desktop_state.h"

namespace {

using desktop::EnvLookup;

// An environment of just the given variables.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const EnvLookup kEmptyEnv = env_of({});

using fake::poison;

base::url::Url url(std::string_view text) {
  auto parsed = base::url::Url::parse(text);
  if (!parsed) throw std::invalid_argument(std::string(text));
  return *parsed;
}

struct Case {
  std::string input;
  std::string expected;
};

constexpr const char* kInvalid = "QEL_DESKTOP_WEB_URL must be a valid URL";
constexpr const char* kInsecure =
    "QEL_DESKTOP_WEB_URL must use https outside debug builds except for loopback validation";

TEST(WebUrl, overrides_resolve_or_fail_without_falling_back) {
  const Case cases[] = {
      {"  https://localhost:8443///  ", "https://localhost:8443"},
      {"HTTPS://LOCALHOST:8443/app/", "HTTPS://LOCALHOST:8443/app"},
      {"\u00A0\u3000https://qelora.trade/\u2028", "https://qelora.trade"},
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://127.0.0.2:8080", "http://127.0.0.2:8080"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"https://example.com:443/base", "https://example.com:443/base"},
      {"   ", "https://qelora.trade"},
      {"///", "https://qelora.trade"},
      {"\xFFhttps://evil.example", "https://qelora.trade"},  // not UTF-8: as if unset
      {"http://192.168.1.5", kInsecure},
      {"ftp://localhost", kInsecure},
      {"http://localhost.", kInsecure},
      {"http://app.localhost:5173", kInsecure},
      {"http://0.0.0.0:8080", kInsecure},
      {"http://[::2]", kInsecure},
      {"not a url", kInvalid},
      {"https://", kInvalid},
  };
  for (const auto& c : cases) {
    const auto r = desktop::resolve_web_url(env_of({{"QEL_DESKTOP_WEB_URL", c.input}}));
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.input;
  }
  EXPECT_EQ(desktop::resolve_web_url(kEmptyEnv).value(), "https://qelora.trade");
}

TEST(WebUrl, the_real_environment_is_read_when_nothing_is_injected) {
  ::setenv("QEL_DESKTOP_WEB_URL", " http://localhost:7777/ ", 1);
  ::setenv("QEL_DESKTOP_API_URL", "http://localhost:7778", 1);
  const auto web = desktop::resolve_web_url();
  const auto api = desktop::resolve_api_url("https://qelora.trade");
  ::unsetenv("QEL_DESKTOP_WEB_URL");
  ::unsetenv("QEL_DESKTOP_API_URL");
  EXPECT_EQ(web.value(), "http://localhost:7777");
  EXPECT_EQ(api, "http://localhost:7778");
}

TEST(ApiUrl, follows_the_override_then_the_product_domain_then_the_web_address) {
  const Case no_override[] = {
      {"https://qelora.trade", "https://api.qelora.trade"},
      {"https://QELORA.TRADE", "https://api.qelora.trade"},
      {"http://qelora.trade:8443/app", "https://api.qelora.trade"},
      {"https://app.qelora.trade", "https://app.qelora.trade"},
      {"https://qelora.trade.evil.com", "https://qelora.trade.evil.com"},
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://localhost:5173//", "http://localhost:5173"},
      {" not a url/ ", " not a url/ "},  // no trimming here, only trailing slashes
      {"not a url//", "not a url"},
  };
  for (const auto& c : no_override) EXPECT_EQ(desktop::resolve_api_url(c.input, kEmptyEnv), c.expected) << c.input;

  const Case overrides[] = {
      {"  http://127.0.0.1:9000/v1//  ", "http://127.0.0.1:9000/v1"},
      {"not a url at all", "not a url at all"},
      {"  //  ", "https://api.qelora.trade"},  // empty after trimming: unset
  };
  for (const auto& c : overrides)
    EXPECT_EQ(desktop::resolve_api_url("https://qelora.trade", env_of({{"QEL_DESKTOP_API_URL", c.input}})), c.expected)
        << c.input;
}

TEST(LoopbackCapability, is_granted_only_to_a_loopback_web_address) {
  const auto local =
      desktop::configured_loopback_web_capability(env_of({{"QEL_DESKTOP_WEB_URL", "http://localhost:5173/app/"}}));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->identifier, "loopback-web-app");
  EXPECT_EQ(local->window, "main");
  EXPECT_EQ(local->origin, "http://localhost:5173");
  EXPECT_EQ(local->permission, "desktop-commands");

  const Case origins[] = {
      {"https://localhost:8443", "https://localhost:8443"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1"},
      {"http://[::1]:3000", "http://[::1]:3000"},
  };
  for (const auto& c : origins) {
    const auto cap = desktop::configured_loopback_web_capability(env_of({{"QEL_DESKTOP_WEB_URL", c.input}}));
    ASSERT_TRUE(cap) << c.input;
    EXPECT_EQ(cap->origin, c.expected);
  }
  EXPECT_FALSE(desktop::configured_loopback_web_capability(kEmptyEnv));
  EXPECT_FALSE(desktop::configured_loopback_web_capability(env_of({{"QEL_DESKTOP_WEB_URL", "http://10.0.0.1"}})));
  EXPECT_FALSE(desktop::configured_loopback_web_capability(env_of({{"QEL_DESKTOP_WEB_URL", "https://example.com"}})));
}

TEST(Hosts, bundled_pages_are_recognised_exactly) {
  for (const char* yes : {"qelora-app://localhost/index.html", "qelora-app://localhost:9/x?y#z"})
    EXPECT_TRUE(desktop::is_bundled_app_url(url(yes))) << yes;
  // The http form of the bundled pages' host is any loopback listener, never the program.
  for (const char* no : {"qelora-app://other/", "https://qelora-app.localhost/x", "http://qelora-app.localhost:8080/",
                         "https://x.qelora-app.localhost/", "https://qelora-app.localhost.evil.com/",
                         "ws://qelora-app.localhost/", "https://qelora.trade/"})
    EXPECT_FALSE(desktop::is_bundled_app_url(url(no))) << no;
}

TEST(Routes, append_and_segments) {
  EXPECT_EQ(desktop::append_route("http://localhost:5173//", "trade"), "http://localhost:5173/trade");
  EXPECT_EQ(desktop::append_route("http://localhost:5173//", ""), "http://localhost:5173/");
  EXPECT_EQ(desktop::append_route("https://a", "/x?y#z"), "https://a/x?y#z");
  EXPECT_EQ(desktop::append_route("https://a/", "//x"), "https://a//x");

  const Case segments[] = {
      {"  //Trade/42?x#y", "trade"}, {"?a/b", ""},          {"#x/y", ""},         {"", ""},
      {"///", ""},                   {"/A%20B/c", "a%20b"}, {"/\u00C9t\u00E9", "\u00C9t\u00E9"},
      {"trade/x", "trade"},
  };
  for (const auto& c : segments) EXPECT_EQ(desktop::first_route_segment(c.input), c.expected) << c.input;

  for (const char* yes : {"/Login/x", "/login", "/register", "/cli-login#a", "/verify-email?t=1", "/desktop-login",
                          "/reset-password/", "login"})
    EXPECT_TRUE(desktop::is_sign_in_route(yes)) << yes;
  for (const char* no : {"/logins", "/auth/login", "/", "", "/trade?login"})
    EXPECT_FALSE(desktop::is_sign_in_route(no)) << no;
}

TEST(Routes, normalisation_table) {
  for (const char* none : {"/", "/?tab=1", "//x/y", "trade", "", "   ", "///", "/index.html", "/INDEX.HTML/x", "/login",
                           "/Desktop-Login/abc", "/#frag",
                           // Refused once the parser has resolved dot segments and backslashes.
                           "/x/../login", "/x/%2e%2e/index.html", "/a/..", "/a/%2E/..?tab=1", "/.//evil.com",
                           "/\\evil.com/x", "/x/..//evil.com", "/a/./../Desktop-Login"})
    EXPECT_EQ(desktop::normalize_desktop_route(none), std::nullopt) << none;

  const Case kept[] = {
      {"/trade/", "/trade/"},
      {"  /trade  ", "/trade"},
      {"/trade?desktop_watchdog=reloaded", "/trade"},
      {"/trade?desktop_watchdog=reloaded&tab=open%20orders", "/trade?tab=open+orders"},
      {"/trade/x y#a b", "/trade/x%20y#a%20b"},
      {"/a/../b", "/b"},
      {"/index.htmlx", "/index.htmlx"},
      {"/trade/../portfolio/./x", "/portfolio/x"},
      {"/trade?next=/../login#/..", "/trade?next=%2F..%2Flogin#/.."},
      {"/x%2", "/x%2"},
  };
  for (const auto& c : kept) EXPECT_EQ(desktop::normalize_desktop_route(c.input), c.expected) << c.input;
  EXPECT_EQ(desktop::default_desktop_last_route(), "/trade");
}

TEST(Routes, long_routes_are_cut_to_240_scalar_values_before_anything_else) {
  EXPECT_EQ(desktop::normalize_desktop_route("/" + std::string(299, 'a')), "/" + std::string(239, 'a'));

  // Multibyte characters count once each; the cut result is then percent-encoded.
  std::string accented = "/";
  for (int i = 0; i < 300; ++i) accented += "\u00e9";
  std::string encoded = "/";
  for (int i = 0; i < 239; ++i) encoded += "%C3%A9";
  EXPECT_EQ(desktop::normalize_desktop_route(accented), encoded);

  // The cut can fall inside the query: what is left of it is judged alone.
  EXPECT_EQ(desktop::normalize_desktop_route("/" + std::string(238, 'a') + "?desktop_watchdog=1"),
            "/" + std::string(238, 'a'));

  // A cut inside a percent escape drops what is left of it, in the path, the query or the fragment.
  const std::string a237 = "/" + std::string(237, 'a');
  const Case split[] = {
      {a237 + "b%2Fc", a237 + "b"},
      {a237 + "%2Fc", a237},
      {"/" + std::string(230, 'a') + "?q=bbbb%2F", "/" + std::string(230, 'a') + "?q=bbbb"},
      // ... and the escapes of a character the cut split, which would decode to no character at all.
      {"/" + std::string(230, 'a') + "#frag%E2%82%AC", "/" + std::string(230, 'a') + "#frag"},
      {"/" + std::string(229, 'a') + "/x%C3%A9%E2%82%AC", "/" + std::string(229, 'a') + "/x%C3%A9"},
      // Not an escape, and an escape the cut did not touch.
      {a237 + "%zz", a237 + "%z"},
      {"/" + std::string(232, 'a') + "%C3%A9bc", "/" + std::string(232, 'a') + "%C3%A9b"},
  };
  for (const auto& c : split) EXPECT_EQ(desktop::normalize_desktop_route(c.input), c.expected) << c.input;
}

TEST(Routes, stripping_the_transient_pair_reencodes_the_route) {
  const Case cases[] = {
      {"/x?Desktop_Watchdog=1", "/x?Desktop_Watchdog=1"},
      {"/x?desktop%5Fwatchdog=1", "/x"},
      {"/x?desktop_watchdog&k=v", "/x?k=v"},
      {"/x?desktop_watchdog=a&desktop_watchdog=b", "/x"},
      {"/x#a b", "/x#a%20b"},
      {"/x?q=a%20b", "/x?q=a+b"},
      {"/x?a", "/x?a="},
      {"/x?", "/x"},
      {"/x#", "/x#"},
      {"/x y", "/x%20y"},
      {"/x?q=%E2%82%AC&r=*-._~", "/x?q=%E2%82%AC&r=*-._%7E"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::strip_desktop_transient_route_params(c.input), c.expected) << c.input;
}

TEST(NavigationUpdate, reader_accepts_an_object_or_an_array_of_one_string) {
  const Case cases[] = {
      {R"({"route":"/x","other":1})", "/x"},
      {R"(["/y"])", "/y"},
      {R"([])", "invalid length 0, expected struct DesktopNavigationUpdate with 1 element"},
      {R"(["/a","/b"])", "invalid length 2, expected struct DesktopNavigationUpdate with 1 element"},
      {R"({"route":5})", "invalid type: integer 5, expected a string"},
      {R"({})", "missing field route"},
      {R"("x")", "invalid type: string \"x\", expected struct DesktopNavigationUpdate"},
      {R"({"route":"/a","route":"/b"})", "duplicate field route"},
  };
  for (const auto& c : cases) {
    const auto value = base::json::parse_strict(c.input);
    const auto r = value ? desktop::read_desktop_navigation_update(*value)
                         : base::Result<desktop::DesktopNavigationUpdate>(base::fail(value.error()));
    EXPECT_EQ(r ? r->route : r.error(), c.expected) << c.input;
  }
}

class NavigationUpdateCommand : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return app.root() / "config" / "desktop-settings.json"; }
  bool sign_in_window_set() { return state.sign_in_flow.lock()->started_at.has_value(); }
  void start_sign_in() { state.sign_in_flow.lock()->started_at = std::chrono::steady_clock::now(); }
  std::string last_route() { return state.settings.lock()->last_route; }

  fake::App app;
  desktop::DesktopState state;
};

TEST_F(NavigationUpdateCommand, a_sign_in_route_keeps_the_sign_in_window_and_saves_nothing) {
  start_sign_in();
  EXPECT_TRUE(desktop::desktop_navigation_update(app, state, {"/login"}));
  EXPECT_TRUE(sign_in_window_set());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(NavigationUpdateCommand, the_root_ends_the_sign_in_window_and_saves_nothing) {
  start_sign_in();
  EXPECT_TRUE(desktop::desktop_navigation_update(app, state, {"/"}));
  EXPECT_FALSE(sign_in_window_set());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(NavigationUpdateCommand, the_same_route_twice_is_written_once) {
  start_sign_in();
  ASSERT_TRUE(desktop::desktop_navigation_update(app, state, {"/trade/abc"}));
  EXPECT_FALSE(sign_in_window_set());
  EXPECT_EQ(last_route(), "/trade/abc");
  ASSERT_TRUE(std::filesystem::exists(file()));
  std::filesystem::remove(file());

  start_sign_in();
  ASSERT_TRUE(desktop::desktop_navigation_update(app, state, {"/trade/abc?desktop_watchdog=reloaded"}));
  EXPECT_FALSE(sign_in_window_set());
  EXPECT_FALSE(std::filesystem::exists(file()));  // unchanged: not written again
}

TEST_F(NavigationUpdateCommand, a_poisoned_settings_slot_fails_after_ending_the_sign_in_window) {
  start_sign_in();
  poison(state.settings);
  const auto r = desktop::desktop_navigation_update(app, state, {"/portfolio"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Desktop settings lock is unavailable");
  EXPECT_FALSE(sign_in_window_set());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(NavigationUpdateCommand, a_poisoned_sign_in_slot_is_used_all_the_same) {
  start_sign_in();
  poison(state.sign_in_flow);
  EXPECT_TRUE(desktop::desktop_navigation_update(app, state, {"/portfolio"}));
  EXPECT_FALSE(sign_in_window_set());
  EXPECT_EQ(last_route(), "/portfolio");
}

TEST_F(NavigationUpdateCommand, a_failed_save_is_the_error_and_the_route_stays_in_memory) {
  app.fail("config_dir", "no home directory");
  const auto r = desktop::desktop_navigation_update(app, state, {"/portfolio"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unable to resolve desktop settings directory: no home directory");
  EXPECT_EQ(last_route(), "/portfolio");
}

}  // namespace
