// The web-platform-tests URL data (tests/data/wpt), run the way the browser
// harness runs it: every case, every component, and failures reported with the
// input and base so one run shows everything that is off.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/url/url.h"

namespace base::url {
namespace {

using nlohmann::json;

json load(const std::string& name) {
  std::ifstream file(std::string(QEL_TEST_DATA_DIR) + "/wpt/" + name);
  EXPECT_TRUE(file.good()) << "missing test data " << name;
  return json::parse(file);
}

std::string describe(const json& c) {
  std::ostringstream s;
  s << "input " << json(c["input"]).dump() << " base " << c["base"].dump();
  return s.str();
}

TEST(WptUrlTestData, every_case_parses_to_the_expected_components_or_fails) {
  const json data = load("urltestdata.json");
  int cases = 0;
  for (const json& c : data) {
    if (!c.is_object()) continue;
    ++cases;
    const std::string input = c["input"];
    const base::url::ParseResult url =
        c["base"].is_null() ? Url::parse(input) : Url::parse(input, std::string_view(c["base"].get<std::string>()));
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << describe(c) << " should fail, got " << url->href();
      if (c["base"].is_null()) {
        // An input that fails alone must also fail as somebody's base.
        EXPECT_FALSE(Url::parse("about:blank", std::string_view(input)).has_value()) << describe(c) << " as base";
      }
      continue;
    }
    if (!url) {
      ADD_FAILURE() << describe(c) << " failed, expected " << c["href"];
      continue;
    }
    EXPECT_EQ(url->href(), c["href"]) << describe(c);
    if (c.contains("origin")) {
      EXPECT_EQ(url->origin(), c["origin"]) << describe(c);
    }
    EXPECT_EQ(url->protocol(), c["protocol"]) << describe(c);
    EXPECT_EQ(url->username(), c["username"]) << describe(c);
    EXPECT_EQ(url->password(), c["password"]) << describe(c);
    EXPECT_EQ(url->host(), c["host"]) << describe(c);
    EXPECT_EQ(url->hostname(), c["hostname"]) << describe(c);
    EXPECT_EQ(url->port(), c["port"]) << describe(c);
    EXPECT_EQ(url->pathname(), c["pathname"]) << describe(c);
    EXPECT_EQ(url->search(), c["search"]) << describe(c);
    EXPECT_EQ(url->hash(), c["hash"]) << describe(c);
    if (c.contains("searchParams")) {
      EXPECT_EQ(serialize_form_urlencoded(parse_form_urlencoded(url->query().value_or(""))), c["searchParams"])
          << describe(c);
    }
    // The serialisation must read back as itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << describe(c) << " href " << url->href() << " does not parse again";
    EXPECT_EQ(again->href(), url->href()) << describe(c);
  }
  EXPECT_GT(cases, 800);
}

TEST(WptToAscii, every_case_gives_the_expected_host_inside_a_url) {
  const json data = load("toascii.json");
  for (const json& c : data) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    auto url = Url::parse("https://" + input + "/x");
    if (c["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << json(input).dump() << " should fail, got " << url->href();
      continue;
    }
    const std::string output = c["output"];
    if (!url) {
      ADD_FAILURE() << json(input).dump() << " failed, expected " << output;
      continue;
    }
    EXPECT_EQ(url->host(), output) << json(input).dump();
    EXPECT_EQ(url->hostname(), output) << json(input).dump();
    EXPECT_EQ(url->pathname(), "/x") << json(input).dump();
    EXPECT_EQ(url->href(), "https://" + output + "/x") << json(input).dump();
  }
}

TEST(WptToAscii, domain_to_ascii_matches_every_case_that_is_not_url_only) {
  const json data = load("toascii.json");
  for (const json& c : data) {
    // Cases tagged urlStandardOnly fail only through the URL's own host checks.
    if (!c.is_object() || c.value("urlStandardOnly", false)) continue;
    const std::string input = c["input"];
    auto ascii = domain_to_ascii(input);
    if (c["output"].is_null()) {
      EXPECT_FALSE(ascii.has_value()) << json(input).dump() << " gave " << *ascii;
    } else {
      EXPECT_EQ(ascii, std::optional<std::string>(c["output"].get<std::string>())) << json(input).dump();
    }
  }
}

}  // namespace
}  // namespace base::url
