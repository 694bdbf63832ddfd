/*
 * Builds at compile time a 128-entry table giving, for each ASCII byte, a bitmask of the encode
 * sets that contain it, by walking each set's parent chain in k_sets. in_encode_set and
 * append_percent_encoded read that table and treat every byte at or above 0x80 as a member of
 * every set. percent_decode undoes only well-formed %XY triples. utf8_sequence checks a single
 * UTF-8 sequence. is_valid_utf8 uses it after skipping ASCII runs, and
 * append_utf8_replacing_invalid uses its consumed count to emit one replacement per ill-formed
 * subpart.
 */
#include "base/url/percent_encode.h"

#include <array>
#include <cstring>

namespace base::url::detail {
namespace {

// Each set owns one bit of a uint8_t, so at most eight sets fit; EncodeSet has exactly eight, with
// shifts 0 to 7.
constexpr std::uint8_t bit(EncodeSet set) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(set)); }

struct SetDefinition {
  EncodeSet set;
  // The chain of parents must end at -1, otherwise defined_in never stops. Table order need not
  // match the enum, because the bit comes from set and not from the index.
  int parent;  // index into k_sets, or -1
  std::string_view adds;
};

// Each set is its parent plus a few characters; Fragment and SpecialQuery are
// side branches that nothing builds on.
constexpr SetDefinition k_sets[] = {
    {EncodeSet::C0Control, -1, ""},
    {EncodeSet::Fragment, 0, " \"<>`"},
    {EncodeSet::Query, 0, " \"#<>"},
    {EncodeSet::SpecialQuery, 2, "'"},
    {EncodeSet::Path, 2, "?^`{}"},
    {EncodeSet::Userinfo, 4, "/:;=@[\\]|"},
    {EncodeSet::Component, 5, "$%&+,"},
    {EncodeSet::FormUrlencoded, 6, "!'()~"},
};

// C0 controls and 0x7F belong to every set. Any other byte is searched for in the adds of this set
// and of each ancestor. For example, '#' at Path (index 4) is not in "?^`{}" but is found one step
// up, in Query's " \"#<>".
constexpr bool defined_in(int index, unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  for (; index >= 0; index = k_sets[index].parent) {
    if (k_sets[index].adds.find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

// For every ASCII byte, one bit per encode set that contains it.
constexpr std::array<std::uint8_t, 128> make_table() {
  std::array<std::uint8_t, 128> table{};
  for (unsigned c = 0; c < 128; ++c) {
    for (int i = 0; i < static_cast<int>(std::size(k_sets)); ++i) {
      if (defined_in(i, static_cast<unsigned char>(c))) table[c] |= bit(k_sets[i].set);
    }
  }
  return table;
}

constexpr std::array<std::uint8_t, 128> k_table = make_table();
constexpr char k_hex_upper[] = "0123456789ABCDEF";

}  // namespace

// Bytes at or above 0x80 return before the 128-entry table is indexed.
bool in_encode_set(unsigned char byte, EncodeSet set) {
  return byte >= 0x80 || (k_table[byte] & bit(set)) != 0;
}

void append_percent_encoded_byte(std::string& out, unsigned char byte) {
  // High nibble first, upper-case hex: 0x2F gives 2 and F, so "%2F".
  char buf[3] = {'%', k_hex_upper[byte >> 4], k_hex_upper[byte & 0xF]};
  out.append(buf, 3);
}

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  const std::uint8_t mask = bit(set);
  // Bytes that need no encoding are not copied one at a time; each pending run is flushed in a
  // single append when an encoded byte or the end is reached. Example: "a b" with Query skips 'a',
  // flushes "a" at the space, writes "%20", sets run to 2, and the final append adds "b", giving
  // "a%20b".
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80 && (k_table[b] & mask) == 0) continue;
    out.append(bytes.data() + run, i - run);
    append_percent_encoded_byte(out, b);
    run = i + 1;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    char c = input[i];
    // Both hex digits must be present: "%4" at the end and "%zz" stay literal. "%41" gives 4*16+1
    // = 65.
    if (c == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) && is_ascii_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at bytes[i], or 0 when ill-formed;
// `consumed` then tells how many bytes form the maximal ill-formed subpart.
std::size_t utf8_sequence(std::string_view bytes, std::size_t i, std::size_t& consumed) {
  // consumed grows by one for each accepted continuation byte. On failure it therefore counts the
  // lead byte plus the continuations that were valid so far. Example: a trailing "\xE2\x82"
  // accepts 0x82 (consumed 2), then runs out of input and returns 0, so one replacement covers
  // both bytes.
  auto b0 = static_cast<unsigned char>(bytes[i]);
  consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t needed;
  unsigned char lower = 0x80, upper = 0xBF;
  // Leads 0x80 to 0xC1 (continuations and overlong two-byte forms) and 0xF5 and above fall through
  // to the final else and are ill-formed on their own.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    needed = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Narrowed second-byte ranges reject overlong three- and four-byte forms (0xE0, 0xF0),
    // surrogates (0xED) and values past U+10FFFF (0xF4). They apply only to the first continuation
    // and are reset to 0x80..0xBF below.
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
    needed = 2;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
    needed = 3;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= needed; ++k) {
    if (i + k >= bytes.size()) return 0;
    auto b = static_cast<unsigned char>(bytes[i + k]);
    if (b < lower || b > upper) return 0;
    lower = 0x80;
    upper = 0xBF;
    consumed = k + 1;
  }
  return needed + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs dominate; skip them eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // The mask tests the top bit of all eight bytes at once; byte order does not matter. Any set
      // bit drops to the per-sequence check starting at the first of these eight bytes.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    std::size_t consumed;
    std::size_t len = utf8_sequence(bytes, i, consumed);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_utf8_replacing_invalid(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed;
    std::size_t len = utf8_sequence(bytes, i, consumed);
    if (len == 0) {
      // The UTF-8 encoding of U+FFFD.
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
}

}  // namespace base::url::detail
