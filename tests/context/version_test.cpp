/*
 * Checks context::Version. parse accepts full semantic versions with prerelease and build parts,
 * compare_precedence orders them, and to_string returns the text as it was parsed. parse_release
 * accepts only three plain numbers. The helper v throws the parser's message on failure, so a bad
 * fixture string stops the test with a readable reason rather than dereferencing an empty result.
 */
#include "context/version.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using context::Version;

Version v(const char* text) {
  auto parsed = Version::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

// Each adjacent pair is compared in both directions. In the chain, numeric identifiers compare as
// numbers (2 < 10) and rank below alphanumeric ones. A prerelease with fewer fields ranks lower
// when the shared fields match, and any prerelease ranks below its release. The last entry is the
// largest unsigned 64-bit value, so a component must hold a full 64-bit number.
TEST(Version, precedence_follows_the_standard_chain) {
  // Each is lower than the next (the standard's own example, and a few more).
  const char* chain[] = {"0.9.99",
                         "1.0.0-0",
                         "1.0.0-2",
                         "1.0.0-10",
                         "1.0.0-alpha",
                         "1.0.0-alpha.1",
                         "1.0.0-alpha.beta",
                         "1.0.0-beta",
                         "1.0.0-beta.2",
                         "1.0.0-beta.11",
                         "1.0.0-rc.1",
                         "1.0.0",
                         "1.0.1",
                         "1.2.0",
                         "1.10.0",
                         "2.0.0",
                         "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_TRUE(context::compare_precedence(v(chain[i]), v(chain[i + 1])) < 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(context::compare_precedence(v(chain[i + 1]), v(chain[i])) > 0) << chain[i + 1] << " > " << chain[i];
  }
}

TEST(Version, build_metadata_is_kept_in_the_text_but_ignored_for_precedence) {
  // Precedence ignores everything after '+', while to_string keeps it, leading zeros included.
  EXPECT_TRUE(context::compare_precedence(v("1.2.3+build.5"), v("1.2.3")) == 0);
  EXPECT_TRUE(context::compare_precedence(v("1.2.3-rc.1+a"), v("1.2.3-rc.1+b")) == 0);
  EXPECT_EQ(v("1.2.3-rc.1+build.007").to_string(), "1.2.3-rc.1+build.007");
  EXPECT_EQ(v("0.1.0").to_string(), "0.1.0");
}

// Refused forms include leading zeros in numeric components and numeric prerelease identifiers,
// empty identifiers, '_', a 'v' prefix and surrounding space. 18446744073709551616 is one past the
// 64-bit maximum, so it must fail rather than wrap.
TEST(Version, malformed_versions_are_refused) {
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
        "1.2.3+a..b", "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.x", "-1.2.3", "18446744073709551616.0.0"}) {
    auto parsed = Version::parse(bad);
    EXPECT_FALSE(parsed) << "\"" << bad << "\" read as " << (parsed ? parsed->to_string() : "");
  }
  EXPECT_TRUE(Version::parse("1.2.3-0a"));  // alphanumeric: leading zero allowed
  EXPECT_TRUE(Version::parse("1.2.3+001"));
}

// The application's own version: a release, and only a release.
TEST(Version, releases_are_three_plain_numbers_only) {
  // parse_release refuses prerelease and build parts as well as malformed numbers. Every failure
  // carries one message, "Invalid version: " followed by the input, and an oversized number is
  // refused like the rest.
  auto version = Version::parse_release("12.0.345");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, (Version{12, 0, 345}));
  for (std::string_view text : {"", "1", "1.2", "1.2.3.4", "1.2.3-beta.1", "1.2.3+build", "01.2.3", "1.02.3", "v1.2.3",
                                "1..3", "1.2.", " 1.2.3", "1.2.x", "99999999999999999999.0.0"}) {
    auto parsed = Version::parse_release(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), "Invalid version: " + std::string(text));
  }
}

}  // namespace
