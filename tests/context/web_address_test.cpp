/*
 * Checks the address helpers. resolve_web_url trims and validates the QEL_DESKTOP_WEB_URL value,
 * and validate_web_url judges text exactly as given. resolve_api_url derives the API address from
 * the web address or from its own override. loopback_web_capability grants desktop commands only
 * to a loopback origin. Most tables compare results as text, taking the error message when the
 * result is an error, so one table holds successes and failures side by side.
 */
#include "context/web_address.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "env_lookup.h"

namespace {

using context::EnvLookup;
using test_support::env_of;

// An environment with no variables, so each resolver takes its default.
const EnvLookup kEmptyEnv = env_of({});

// Error texts that the case tables use as expected values beside plain addresses.
constexpr const char* kInvalid = "QEL_DESKTOP_WEB_URL must be a valid URL";
constexpr const char* kInsecure =
    "QEL_DESKTOP_WEB_URL must use https outside debug builds except for loopback validation";

struct Case {
  std::string input;
  std::string expected;
};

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
    const auto r = context::resolve_web_url(env_of({{"QEL_DESKTOP_WEB_URL", c.input}}));
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.input;
  }
  EXPECT_EQ(context::resolve_web_url(kEmptyEnv).value(), "https://qelora.trade");
}

// The address is used as written, so text that the URL parser only accepts
// after discarding part of it is refused where the address is judged.
TEST(WebUrl, text_the_parser_would_read_only_in_part_is_not_a_valid_address) {
  // A control character at either end of the text is refused, as is one left at the end after
  // trailing slashes are cut, and so is a tab, CR or LF anywhere. A control character in the
  // middle of a path is accepted and returned unchanged.
  const Case cases[] = {
      {"https://example.com\x01", kInvalid},
      {"https://example.com/\x01//", kInvalid},
      {"\x01https://example.com", kInvalid},
      {"\x1F https://example.com", kInvalid},
      {"https://exa\tmple.com", kInvalid},
      {"https://example.com/a\nb", kInvalid},
      {"https://example.com/a\rb", kInvalid},
      // Inside a path a control is kept, percent-encoded, so the text still
      // means what it says.
      {"https://example.com/a\x01"
       "b",
       "https://example.com/a\x01"
       "b"},
  };
  for (const auto& c : cases) {
    const auto r = context::resolve_web_url(env_of({{"QEL_DESKTOP_WEB_URL", c.input}}));
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.input;
  }
  // Handed in directly, without the trimming the variable gets.
  for (const char* given : {" https://example.com", "https://example.com\n"}) {
    // validate_web_url does no trimming, so a leading space or a trailing newline alone makes the
    // text invalid.
    const auto r = context::validate_web_url(given);
    EXPECT_EQ(r ? *r : r.error(), kInvalid) << given;
  }
}

// Without an override, only the product's own host maps to the product API address over https,
// matched without case and whatever the scheme, port or path. Any other host reuses the web
// address with only its trailing slashes cut, and that includes a subdomain or a longer name
// ending in the product host. The web text is neither trimmed nor validated here.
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
  for (const auto& c : no_override) EXPECT_EQ(context::resolve_api_url(c.input, kEmptyEnv), c.expected) << c.input;

  // An override is trimmed and slash-cut but never validated. One that is empty after that counts
  // as unset, so the default rule applies.
  const Case overrides[] = {
      {"  http://127.0.0.1:9000/v1//  ", "http://127.0.0.1:9000/v1"},
      {"not a url at all", "not a url at all"},
      {"  //  ", "https://api.qelora.trade"},  // empty after trimming: unset
  };
  for (const auto& c : overrides)
    EXPECT_EQ(context::resolve_api_url("https://qelora.trade", env_of({{"QEL_DESKTOP_API_URL", c.input}})), c.expected)
        << c.input;
}

TEST(LoopbackCapability, is_granted_only_to_a_loopback_web_address) {
  const auto local = context::loopback_web_capability("http://localhost:5173/app/");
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
    const auto cap = context::loopback_web_capability(c.input);
    ASSERT_TRUE(cap) << c.input;
    EXPECT_EQ(cap->origin, c.expected);
  }
  EXPECT_FALSE(context::loopback_web_capability("https://qelora.trade"));
  EXPECT_FALSE(context::loopback_web_capability("http://10.0.0.1"));
  EXPECT_FALSE(context::loopback_web_capability("https://example.com"));
  EXPECT_FALSE(context::loopback_web_capability("not a url"));
}

}  // namespace
