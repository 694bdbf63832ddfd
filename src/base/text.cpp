/*
 * Decodes UTF-8 one unit at a time with decode_at, which every scalar-aware helper here shares: a
 * well-formed sequence is one unit, and any other byte is a one-byte invalid unit. Trimming walks
 * units from the front, or from the back through last_unit_start, and stops at the first invalid
 * or non-white-space unit. Counting, cutting and UTF-16 length step by each unit's length, so
 * malformed input still advances. The ASCII, replacement, number and stderr helpers work on bytes
 * and use no decoding.
 */
#include "base/text.h"

#include <cstdio>

#include <cstdint>

namespace base::text {

namespace {

struct Decoded {
  char32_t scalar;
  std::size_t length;  // bytes consumed; 1 for a malformed byte
  bool valid;
};

// Decodes the sequence starting at s[at] (at < s.size()).
Decoded decode_at(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length;
  char32_t scalar;
  char32_t minimum;
  // The lead byte fixes the sequence length and the smallest scalar that length may encode. 0xC0,
  // 0xC1 and bytes from 0xF5 up never lead. The minimum check below rejects overlong forms: E0 80
  // 80 decodes to 0, which is below 0x800.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, scalar = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, scalar = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, scalar = lead & 0x07, minimum = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // A sequence cut off by the end of the string counts as one invalid byte, so no read goes past
  // the end.
  if (s.size() - at < length) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1, false};
    scalar = (scalar << 6) | (next & 0x3F);
  }
  // Surrogates and values above U+10FFFF are rejected as well: F4 90 80 80 decodes to 0x110000.
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
    return {0xFFFD, 1, false};
  return {scalar, length, true};
}

// Start of the last unit of s (s not empty): a well-formed sequence ending at
// the end, or else the last byte alone.
std::size_t last_unit_start(std::string_view s) {
  const std::size_t end = s.size();
  // Looks back at most four bytes, the longest sequence. The first non-continuation byte is the
  // only possible lead, and it counts only if its sequence ends exactly at the end: for 'a' C3 A9
  // it finds C3 at back 2.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const std::size_t at = end - back;
    const auto b = static_cast<std::uint8_t>(s[at]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    const Decoded d = decode_at(s, at);
    return (d.valid && d.length == back) ? at : end - 1;
  }
  return end - 1;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const Decoded d = decode_at(s, at);
    if (!d.valid || !is_white_space(d.scalar)) break;
    at += d.length;
  }
  return s.substr(at);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    const std::size_t start = last_unit_start(s);
    const Decoded d = decode_at(s, start);
    // The length check rejects a unit that does not reach the end of s, so an invalid trailing
    // byte stops the trimming.
    if (!d.valid || d.length != s.size() - start || !is_white_space(d.scalar)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    // ASCII bytes skip the decode call.
    if (static_cast<std::uint8_t>(s[at]) < 0x80) {
      ++at;
      continue;
    }
    const Decoded d = decode_at(s, at);
    if (!d.valid) return false;
    at += d.length;
  }
  return true;
}

std::string_view cut_to_scalars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  // An invalid byte counts as one scalar, so the cut never splits a well-formed sequence.
  for (std::size_t count = 0; count < n && at < s.size(); ++count) at += decode_at(s, at).length;
  return s.substr(0, at);
}

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < s.size(); ++count) at += decode_at(s, at).length;
  return count;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < s.size();) {
    const Decoded d = decode_at(s, at);
    // Only valid scalars above U+FFFF need a surrogate pair. An invalid byte counts one unit, like
    // the U+FFFD it stands for.
    units += (d.valid && d.scalar > 0xFFFF) ? 2 : 1;
    at += d.length;
  }
  return units;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. Replacing 'a' with 'aa' in "aa" gives "aaaa" and
  // then stops.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Accumulates in 64 bits and checks after each digit, so an overflow is caught before it can
  // wrap. Leading zeros keep the value at zero, so '0004294967295' passes.
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void write_stderr_line(std::string_view text) {
  // The text and the newline go out in a single fwrite.
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace base::text
