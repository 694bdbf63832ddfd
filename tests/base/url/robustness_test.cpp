// Mutated and random inputs: nothing may crash, and every URL that parses must
// be internally consistent and read back as itself.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/url/url.h"
#include "url_rebuild.h"

namespace base::url {
namespace {

std::vector<std::string> wpt_inputs() {
  std::ifstream file(std::string(QEL_TEST_DATA_DIR) + "/wpt/urltestdata.json");
  std::vector<std::string> inputs;
  for (const auto& c : nlohmann::json::parse(file)) {
    if (c.is_object()) inputs.push_back(c["input"]);
  }
  return inputs;
}

void check_consistent(const Url& url, const std::string& input) {
  const std::string& href = url.href();
  for (char c : href) {
    ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "non-ASCII href for input " << testing::PrintToString(input);
  }
  EXPECT_EQ(test_url::rebuild(url), href) << testing::PrintToString(input);
  (void)url.origin();
  (void)url.port_number();
  auto again = Url::parse(href);
  ASSERT_TRUE(again.has_value()) << "href " << href << " of " << testing::PrintToString(input) << " does not parse";
  EXPECT_EQ(again->href(), href) << testing::PrintToString(input);
}

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : m_rng(seed) {}

  std::string mutate(std::string s) {
    int edits = 1 + static_cast<int>(next(4));
    for (int i = 0; i < edits; ++i) {
      std::size_t at = s.empty() ? 0 : next(s.size() + 1);
      switch (next(5)) {
        case 0:
          s.insert(at, 1, interesting());
          break;
        case 1:
          if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1 + next(3));
          break;
        case 2:
          if (!s.empty()) s[std::min(at, s.size() - 1)] = interesting();
          break;
        case 3:
          if (!s.empty()) {
            std::size_t from = next(s.size());
            s.insert(at, s.substr(from, 1 + next(8)));
          }
          break;
        default:
          s.insert(at, random_bytes(1 + next(6)));
          break;
      }
    }
    return s;
  }

  std::string random_bytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += next(2) ? interesting() : static_cast<char>(next(256));
    return s;
  }

  std::size_t next(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(m_rng); }

 private:
  char interesting() {
    static constexpr char k_chars[] = ":/\\?#@[].%0x9aAF|^ \t\n\x01\x7f\xc3\xa9\xe2\x80\x8d\xff\xef\xbf\xbd";
    return k_chars[next(sizeof k_chars - 1)];
  }

  std::mt19937 m_rng;
};

TEST(UrlRobustness, mutated_conformance_inputs_parse_consistently_or_fail_cleanly) {
  const std::vector<std::string> inputs = wpt_inputs();
  const auto bases = {Url::parse("https://route.invalid/a/b?q#f"), Url::parse("file:///C:/dir/file"),
                      Url::parse("sc://host/p/q"), Url::parse("data:text/plain,x")};
  Mutator mutator(20240611);
  for (const std::string& input : inputs) {
    for (int round = 0; round < 24; ++round) {
      std::string mutated = mutator.mutate(input);
      if (auto url = Url::parse(mutated)) check_consistent(*url, mutated);
      for (const auto& base : bases) {
        if (auto url = Url::parse(mutated, &*base)) check_consistent(*url, mutated);
      }
      if (HasFatalFailure()) return;
    }
  }
}

TEST(UrlRobustness, random_byte_strings_parse_consistently_or_fail_cleanly) {
  Mutator mutator(7);
  const auto base = Url::parse("https://route.invalid/x/y");
  const char* prefixes[] = {"", "http://", "https://[", "file:", "file://", "sc://", "sc:", "blob:https://"};
  for (int round = 0; round < 20000; ++round) {
    std::string input = prefixes[mutator.next(std::size(prefixes))] + mutator.random_bytes(mutator.next(40));
    if (auto url = Url::parse(input)) check_consistent(*url, input);
    if (auto url = Url::parse(input, &*base)) check_consistent(*url, input);
    (void)domain_to_ascii(input);
    (void)parse_form_urlencoded(input);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace base::url
