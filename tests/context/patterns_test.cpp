#include "context/patterns.h"

#include <gtest/gtest.h>

namespace {

using base::url::Url;
using context::UrlPattern;
using context::WindowPattern;

TEST(WindowPattern, globs_match_whole_labels) {
  struct Case {
    std::string_view pattern, label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "Main", false},
      {"main", "mai", false},   {"main", "", false},      {"*", "", true},
      {"*", "anything", true},  {"m*", "main", true},     {"m*", "xmain", false},
      {"*n", "main", true},     {"ma?n", "main", true},   {"ma?n", "man", false},
      {"?", "", false},         {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyyd", false},
      {"a*b", "acbxb", true},   {"a*b", "acbx", false},   {"**", "main", true},
      // A `*` in the label is an ordinary character; the pattern's `*` stays a wildcard.
      {"*", "*a", true},        {"a*c", "a*bc", true},    {"*b", "*ab", true},
      {"*", "*", true},         {"a*", "a*", true},       {"*a", "*", false},
  };
  for (const Case& c : cases) {
    auto pattern = WindowPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

TEST(WindowPattern, glob_syntax_beyond_star_and_question_mark_is_refused) {
  for (std::string_view pattern : {"[main]", "ma[!x]n", "{main,other}", "ma\\*n"}) {
    EXPECT_FALSE(WindowPattern::compile(pattern).has_value()) << pattern;
  }
}

bool matches(const UrlPattern& pattern, std::string_view page) {
  auto url = Url::parse(page);
  EXPECT_TRUE(url.has_value()) << page;
  return url && pattern.matches(*url);
}

TEST(UrlPattern, an_origin_pattern_fixes_scheme_host_and_port_and_nothing_else) {
  auto loopback = UrlPattern::compile("http://localhost:8080");
  ASSERT_TRUE(loopback.has_value()) << loopback.error();
  EXPECT_TRUE(matches(*loopback, "http://localhost:8080/"));
  EXPECT_TRUE(matches(*loopback, "http://localhost:8080/a/b?c=d#e"));
  EXPECT_FALSE(matches(*loopback, "http://localhost:8081/"));
  EXPECT_FALSE(matches(*loopback, "http://localhost/"));
  EXPECT_FALSE(matches(*loopback, "https://localhost:8080/"));

  // The pattern is canonicalised like a URL: case folded, default port dropped.
  auto shouty = UrlPattern::compile("HTTPS://Example.COM:443");
  ASSERT_TRUE(shouty.has_value()) << shouty.error();
  EXPECT_TRUE(matches(*shouty, "https://example.com/x"));
  EXPECT_FALSE(matches(*shouty, "https://example.com:444/x"));
}

TEST(UrlPattern, patterns_other_than_a_plain_origin_are_refused) {
  for (std::string_view pattern : {
           "", "qelora.trade", "://qelora.trade", "https://", "https://qelora.trade/",
           "https://qelora.trade/*", "https://qelora.trade?x", "https://qelora.trade#x",
           "https://*.qelora.trade", "https://user@qelora.trade", "https://qelora.trade:port",
           "https://qelora.trade:99999", "http{s}?://qelora.trade", "https://(qelora).trade",
       }) {
    EXPECT_FALSE(UrlPattern::compile(pattern).has_value()) << pattern;
  }
}

}  // namespace
