/*
 * Table tests for the desktop route helpers in routes.h, each row printing its input when an
 * expectation fails. Inputs run from bundled-page URLs and raw routes to JSON for a navigation
 * update. The tests fix several rules: normalisation either returns a canonical route or nullopt;
 * long routes are cut to 240 scalar values before being judged; and removing the desktop_watchdog
 * parameter re-encodes the rest of the route.
 */
#include "desktop/routes.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "base/json/read.h"

namespace {

// Throws invalid_argument carrying the text when parsing fails, so a malformed literal stops the
// test instead of reaching the function under test.
base::url::Url url(std::string_view text) {
  auto parsed = base::url::Url::parse(text);
  if (!parsed) throw std::invalid_argument(std::string(text));
  return *parsed;
}

// One input together with the output expected for it, or with the exact error text expected when
// the call fails.
struct Case {
  std::string input;
  std::string expected;
};

TEST(Hosts, bundled_pages_are_recognised_exactly) {
  // Only the qelora-app scheme with host localhost counts; any port, path, query or fragment is
  // accepted.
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

  // Leading spaces and slashes are skipped, and the segment ends at "/", "?" or "#". Only ASCII
  // letters are lowercased (É stays as it is), and percent escapes are kept undecoded, so
  // "/A%20B/c" gives "a%20b".
  const Case segments[] = {
      {"  //Trade/42?x#y", "trade"},
      {"?a/b", ""},
      {"#x/y", ""},
      {"", ""},
      {"///", ""},
      {"/A%20B/c", "a%20b"},
      {"/\u00C9t\u00E9", "\u00C9t\u00E9"},
      {"trade/x", "trade"},
  };
  for (const auto& c : segments) EXPECT_EQ(desktop::first_route_segment(c.input), c.expected) << c.input;

  // Only the whole first segment counts, with case ignored and with or without a leading slash:
  // "/Login/x" matches, while "/logins" and "/auth/login" do not.
  for (const char* yes : {"/Login/x", "/login", "/register", "/cli-login#a", "/verify-email?t=1", "/desktop-login",
                          "/reset-password/", "login"})
    EXPECT_TRUE(desktop::is_sign_in_route(yes)) << yes;
  for (const char* no : {"/logins", "/auth/login", "/", "", "/trade?login"})
    EXPECT_FALSE(desktop::is_sign_in_route(no)) << no;
}

TEST(Routes, normalisation_table) {
  // Refused routes include the root, blank or relative routes, protocol-relative ones, index.html
  // as the first segment in any case, sign-in routes, and a bare fragment. They are also refused
  // when dot segments or backslashes only reach one of these after resolving.
  for (const char* none : {"/", "/?tab=1", "//x/y", "trade", "", "   ", "///", "/index.html", "/INDEX.HTML/x", "/login",
                           "/Desktop-Login/abc", "/#frag",
                           // Refused once the parser has resolved dot segments and backslashes.
                           "/x/../login", "/x/%2e%2e/index.html", "/a/..", "/a/%2E/..?tab=1", "/.//evil.com",
                           "/\\evil.com/x", "/x/..//evil.com", "/a/./../Desktop-Login"})
    EXPECT_EQ(desktop::normalize_desktop_route(none), std::nullopt) << none;

  // Kept routes are trimmed and their path dot segments are resolved. desktop_watchdog is removed
  // from the query, and spaces become "+" in the query but "%20" in the path and the fragment. A
  // slash in the query is escaped, and the fragment "/.." is left unresolved.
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
  // The route used when none is stored.
  EXPECT_EQ(desktop::default_desktop_last_route(), "/trade");
}

TEST(Routes, long_routes_are_cut_to_240_scalar_values_before_anything_else) {
  // "/" plus 299 letters is 300 scalar values, which are cut to 240: "/" plus 239 letters.
  EXPECT_EQ(desktop::normalize_desktop_route("/" + std::string(299, 'a')), "/" + std::string(239, 'a'));

  // Multibyte characters count once each; the cut result is then percent-encoded.
  std::string accented = "/";
  // 301 scalar values but 601 bytes; the cut keeps "/" and 239 é, and each é is then written as
  // %C3%A9.
  for (int i = 0; i < 300; ++i) accented += "\u00e9";
  std::string encoded = "/";
  for (int i = 0; i < 239; ++i) encoded += "%C3%A9";
  EXPECT_EQ(desktop::normalize_desktop_route(accented), encoded);

  // The cut can fall inside the query: what is left of it is judged alone.
  EXPECT_EQ(desktop::normalize_desktop_route("/" + std::string(238, 'a') + "?desktop_watchdog=1"),
            "/" + std::string(238, 'a'));

  // A cut inside a percent escape drops what is left of it, in the path, the query or the fragment.
  const std::string a237 = "/" + std::string(237, 'a');
  // a237 is 238 scalar values, so the cut keeps two more. From "b%2Fc" it keeps "b%", and the lone
  // "%" is dropped; from "%2Fc" it keeps "%2", which is dropped whole. In the "#frag%E2%82%AC" row
  // the cut leaves "%E2%", so both the broken "%" and the lead byte with nothing after it go.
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
  // The key is matched after percent-decoding but with case kept, so "desktop%5Fwatchdog" is
  // removed and "Desktop_Watchdog" stays. Every occurrence is removed, with or without a value.
  // The query is rewritten form-style: spaces become "+", a bare key gains "=", an empty query
  // vanishes and "~" becomes %7E. An empty fragment "#" stays.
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
  // An object is read by its route field, ignoring other fields, and an array must hold exactly
  // one element; each error text is matched exactly.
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
    // A parse failure becomes a failed Result carrying the parser's message, so a duplicate key is
    // checked in the same table whichever side refuses it.
    const auto r = value ? desktop::read_desktop_navigation_update(*value)
                         : base::Result<desktop::DesktopNavigationUpdate>(base::fail(value.error()));
    // The route is compared on success and the error text on failure.
    EXPECT_EQ(r ? r->route : r.error(), c.expected) << c.input;
  }
}

}  // namespace
