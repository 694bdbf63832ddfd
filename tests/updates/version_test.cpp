/*
 * Tests the SemVer value type through its parser, its precedence comparison and its text form.
 * Each test turns literals into versions with SemVer::parse. It then checks one of three things:
 * compare_precedence signs across an ordered chain, build metadata ignored for ordering but kept
 * by to_string, or malformed strings refused. Precedence is checked only on values that parsed.
 */
#include "updates/version.h"

#include <gtest/gtest.h>

namespace {

using updates::SemVer;

// Throws the parser's own error text, so a mistyped literal fails its test with a message instead
// of dereferencing an empty result.
SemVer v(const char* text) {
  auto parsed = SemVer::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

TEST(SemVer, precedence_follows_the_standard_chain) {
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
  // Each adjacent pair is checked in both directions, so a comparison that returned the same sign
  // both ways would fail.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_TRUE(updates::compare_precedence(v(chain[i]), v(chain[i + 1])) < 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(updates::compare_precedence(v(chain[i + 1]), v(chain[i])) > 0) << chain[i + 1] << " > " << chain[i];
  }
}

TEST(SemVer, build_metadata_is_kept_in_the_text_but_ignored_for_precedence) {
  // Builds differ here and on the next line, yet precedence stays equal.
  EXPECT_TRUE(updates::compare_precedence(v("1.2.3+build.5"), v("1.2.3")) == 0);
  EXPECT_TRUE(updates::compare_precedence(v("1.2.3-rc.1+a"), v("1.2.3-rc.1+b")) == 0);
  // to_string keeps the build text verbatim, leading zeros of "007" included.
  EXPECT_EQ(v("1.2.3-rc.1+build.007").to_string(), "1.2.3-rc.1+build.007");
  EXPECT_EQ(v("0.1.0").to_string(), "0.1.0");
}

TEST(SemVer, malformed_versions_are_refused) {
  // The list covers missing or extra parts, leading zeros in numeric parts and numeric pre-release
  // identifiers, empty identifiers, a stray character, prefixes or spaces, and a major one past
  // the chain's last accepted value.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
        "1.2.3+a..b", "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.x", "-1.2.3", "18446744073709551616.0.0"}) {
    auto parsed = SemVer::parse(bad);
    EXPECT_FALSE(parsed) << "\"" << bad << "\" read as " << (parsed ? parsed->to_string() : "");
  }
  EXPECT_TRUE(SemVer::parse("1.2.3-0a"));  // alphanumeric: leading zero allowed
  // Build identifiers may be all digits with leading zeros, unlike the refused pre-release "01".
  EXPECT_TRUE(SemVer::parse("1.2.3+001"));
}

}  // namespace
