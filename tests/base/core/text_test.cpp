#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace base::text;

struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(Text, trim_removes_every_unicode_white_space_and_nothing_else) {
  const TrimCase cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u0085x\u0085", "x"},           // NEXT LINE
      {"\u00A0x\u00A0", "x"},           // NO-BREAK SPACE
      {"\u1680x", "x"},                 // OGHAM SPACE MARK
      {"\u2000\u2005\u200Ax", "x"},     // EN QUAD .. HAIR SPACE
      {"x\u2028\u2029", "x"},           // LINE / PARAGRAPH SEPARATOR
      {"\u202Fx\u205F", "x"},           // NARROW NBSP, MEDIUM MATHEMATICAL SPACE
      {"\u3000x\u3000", "x"},           // IDEOGRAPHIC SPACE
      {"\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},  // BOM is not White_Space
      {"\u200Bx", "\u200Bx"},           // ZERO WIDTH SPACE is not either
      {"\u180Ex", "\u180Ex"},           // MONGOLIAN VOWEL SEPARATOR left the set long ago
      {"   ", ""},
      {"", ""},
      {" \u00e9t\u00e9 ", "\u00e9t\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
}

TEST(Text, trim_stops_at_ill_formed_bytes) {
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  EXPECT_EQ(trim(" \xC2"), "\xC2");          // truncated NBSP is not a space
  EXPECT_EQ(trim("x\xA0"), "x\xA0");         // lone continuation byte
  EXPECT_EQ(trim("\xE3\x80 x"), "\xE3\x80 x");  // truncated U+3000
  EXPECT_EQ(trim_start("\t a\t"), "a\t");
  EXPECT_EQ(trim_end("\t a\t"), "\t a");
}

TEST(Text, trailing_slashes_are_all_removed) {
  EXPECT_EQ(trim_trailing_slashes("https://a.b///"), "https://a.b");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes("/a/b"), "/a/b");
}

TEST(Text, cutting_counts_scalar_values_not_bytes) {
  EXPECT_EQ(cut_to_scalars("abc", 2), "ab");
  EXPECT_EQ(cut_to_scalars("abc", 10), "abc");
  EXPECT_EQ(cut_to_scalars("\u00e9\u20ac\U0001F600z", 3), "\u00e9\u20ac\U0001F600");
  EXPECT_EQ(cut_to_scalars("\U0001F600\U0001F600", 1), "\U0001F600");
  EXPECT_EQ(cut_to_scalars("x", 0), "");
  // An ill-formed byte counts as one unit of its own and is never split off a neighbour.
  EXPECT_EQ(cut_to_scalars("\xFF\u00e9", 1), "\xFF");
  EXPECT_EQ(scalar_count("\u00e9\U0001F600a"), 3u);
  std::string long_route(300, 'a');
  EXPECT_EQ(cut_to_scalars(long_route, 240).size(), 240u);
}

TEST(Text, utf16_length_counts_astral_scalars_twice) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\u00e9\u20ac"), 2u);
  EXPECT_EQ(utf16_length("\U0001F600"), 2u);
  EXPECT_EQ(utf16_length(std::string(4 * 64, 'x')), 256u);
}

TEST(Text, utf8_validation_rejects_every_ill_formed_kind) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \u00e9 \u20ac \U0010FFFF"));
  const char* bad[] = {
      "\x80",              // lone continuation
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xED\xA0\x80",      // surrogate U+D800
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // invalid lead
      "\xE2\x82",          // truncated
      "a\xFF" "b",
  };
  for (const char* s : bad) EXPECT_FALSE(is_valid_utf8(s)) << s;
}

TEST(Text, ascii_lower_case_leaves_other_bytes_alone) {
  EXPECT_EQ(ascii_lower("Trade/\u00C9X"), "trade/\u00C9x");
  EXPECT_TRUE(ascii_iequals("QELORA.trade", "qelora.TRADE"));
  EXPECT_FALSE(ascii_iequals("qelora.trade", "qelora.trade."));
}

TEST(Text, decimal_u32_reads_only_plain_unsigned_32_bit_numbers) {
  struct Row {
    std::string_view text;
    std::optional<std::uint32_t> expected;
  } rows[] = {
      {"2", 2u},           {"+2", 2u},           {"007", 7u},
      {"0", 0u},           {"+0000", 0u},        {"4294967295", 4294967295u},
      {"04294967295", 4294967295u},
      {"4294967296", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt}, {"-0", std::nullopt}, {" 2", std::nullopt},
      {"2 ", std::nullopt}, {"", std::nullopt},   {"+", std::nullopt},
      {"++2", std::nullopt}, {"2a", std::nullopt}, {"0x10", std::nullopt},
      {"1_000", std::nullopt}, {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& row : rows) EXPECT_EQ(parse_decimal_u32(row.text), row.expected) << row.text;
}

}  // namespace
