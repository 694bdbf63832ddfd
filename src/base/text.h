#pragma once
// Text helpers over UTF-8 strings. Pure functions, any thread, never throw.
//
// Strings are treated as UTF-8. Where input may be ill-formed, each byte that
// does not start a well-formed sequence counts as one unit of its own and is
// never white space, so a malformed string is handled, not rejected.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// U+200B and U+FEFF are not white space.
bool is_white_space(char32_t c);

// Removes leading / trailing / both runs of White_Space scalar values.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// Removes every '/' at the end, however many ("a///" -> "a", "///" -> "").
std::string_view trim_trailing_slashes(std::string_view s);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The longest prefix holding at most `n` Unicode scalar values.
std::string_view cut_to_scalars(std::string_view s, std::size_t n);

// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view s);

// Length in UTF-16 code units: scalar values above U+FFFF count 2.
std::size_t utf16_length(std::string_view s);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Every occurrence of `from` in `text` replaced by `to`, left to right; a
// replacement is never searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// An optional single '+', then one or more ASCII decimal digits and nothing
// else, at most 4294967295; leading zeros are allowed. None for anything else.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view s);

// One line on standard error, flushed at once: the text and a newline.
void write_stderr_line(std::string_view text);

}  // namespace base::text
