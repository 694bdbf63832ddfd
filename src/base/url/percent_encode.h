#pragma once
// Percent-encoding, percent-decoding and UTF-8 clean-up shared by the URL
// parser and the form codec. Internal to qel_url.
#include <cstdint>
#include <string>
#include <string_view>

namespace base::url::detail {

// The encode sets of the URL grammar, each a parent set plus the characters
// listed. Bytes >= 0x80 are in every set.
enum class EncodeSet : std::uint8_t {
  C0Control,     // C0 controls and everything above '~'
  Fragment,      // C0Control + space " < > `
  Query,         // C0Control + space " # < >
  SpecialQuery,  // Query + '
  Path,          // Query + ? ^ ` { }
  Userinfo,      // Path + / : ; = @ [ \ ] |
  Component,     // Userinfo + $ % & + ,
  FormUrlencoded,  // Component + ! ' ( ) ~  (everything but alphanumerics and *-._)
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends bytes, percent-encoding every byte in set. Input is expected to be
// UTF-8 already; non-ASCII bytes are always encoded, so the output is ASCII.
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set);
void append_percent_encoded_byte(std::string& out, unsigned char byte);

// "%XY" with hex digits becomes the byte; any other '%' stays as it is.
std::string percent_decode(std::string_view input);

bool is_valid_utf8(std::string_view bytes);
// Appends bytes with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the way browsers decode UTF-8).
void append_utf8_replacing_invalid(std::string& out, std::string_view bytes);

inline bool is_ascii_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline bool is_ascii_alphanumeric(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; }
inline int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

}  // namespace base::url::detail
