#include <gtest/gtest.h>

#include "base/url/url.h"

namespace base::url {
namespace {

struct ParseCase {
  const char* input;
  FormPairs expected;
};

TEST(FormUrlencoded, parsing_splits_pairs_and_decodes_names_and_values) {
  const ParseCase cases[] = {
      {"", {}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a%20b=%2B", {{"a b", "+"}}},
      {"k=%e2%82%ac", {{"k", "\xE2\x82\xAC"}}},
      {"k=%zz%4", {{"k", "%zz%4"}}},
      {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
      {"k=a%26b%3Dc", {{"k", "a&b=c"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"code=abc&completion=xyz", {{"code", "abc"}, {"completion", "xyz"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_form_urlencoded(c.input), c.expected) << c.input;
  }
}

TEST(FormUrlencoded, serialising_escapes_all_but_alphanumerics_and_star_dash_dot_underscore) {
  const std::pair<FormPairs, const char*> cases[] = {
      {{}, ""},
      {{{"a", ""}}, "a="},
      {{{"", ""}}, "="},
      {{{"a b", "c d"}}, "a+b=c+d"},
      {{{"*-._", "AZaz09"}}, "*-._=AZaz09"},
      {{{"k", "+&=%~!'()"}}, "k=%2B%26%3D%25%7E%21%27%28%29"},
      {{{"k", "/?#:@"}}, "k=%2F%3F%23%3A%40"},
      {{{"k", "\xE2\x82\xAC"}}, "k=%E2%82%AC"},
      {{{"k", "\xFF"}}, "k=%EF%BF%BD"},
      {{{"a", "1"}, {"b", "2"}, {"a", "3"}}, "a=1&b=2&a=3"},
  };
  for (const auto& [pairs, expected] : cases) {
    EXPECT_EQ(serialize_form_urlencoded(pairs), expected);
  }
}

TEST(FormUrlencoded, serialised_pairs_parse_back_unchanged) {
  const FormPairs pairs = {
      {"name with spaces", "value+with+plus"}, {"&=", "%25"}, {"\xC3\xA9t\xC3\xA9", ""}, {"", "empty name"}};
  EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), pairs);
}

}  // namespace
}  // namespace base::url
