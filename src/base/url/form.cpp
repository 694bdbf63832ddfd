// application/x-www-form-urlencoded, as query strings and form bodies use it.
#include "base/url/percent_encode.h"
#include "base/url/url.h"

namespace base::url {
namespace {

// '+' is a space, then escapes are decoded; ill-formed UTF-8 in the result
// becomes U+FFFD, as a browser's decoder would make it.
std::string decode_form_component(std::string_view raw) {
  // '+' becomes a space before escapes are decoded, so an encoded %2B comes out as a literal '+'.
  std::string spaced(raw);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  std::string bytes = detail::percent_decode(spaced);
  // Valid UTF-8 is returned as decoded; only otherwise is a second string built with replacements.
  if (detail::is_valid_utf8(bytes)) return bytes;
  std::string text;
  text.reserve(bytes.size() + 8);
  detail::append_utf8_replacing_invalid(text, bytes);
  return text;
}

void encode_form_component(std::string& out, std::string_view text) {
  std::string cleaned;
  // Ill-formed input is replaced first, so only well-formed UTF-8 gets percent-encoded. text then
  // views the local copy, which lives until the function returns.
  if (!detail::is_valid_utf8(text)) {
    detail::append_utf8_replacing_invalid(cleaned, text);
    text = cleaned;
  }
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (c == ' ') {
      out += '+';
    } else if (detail::in_encode_set(b, detail::EncodeSet::FormUrlencoded)) {
      detail::append_percent_encoded_byte(out, b);
    } else {
      out += c;
    }
  }
}

}  // namespace

FormPairs parse_form_urlencoded(std::string_view input) {
  FormPairs pairs;
  std::size_t start = 0;
  // The <= lets the loop visit the empty piece after a trailing '&', and an empty input. Empty
  // pieces are skipped, so 'a&&b&' gives two pairs.
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view piece = input.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // A piece without '=' becomes a name with an empty value.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_form_component(name), decode_form_component(value));
  }
  return pairs;
}

std::string serialize_form_urlencoded(const FormPairs& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    encode_form_component(out, name);
    // Every pair gets its '=', even when its value is empty.
    out += '=';
    encode_form_component(out, value);
  }
  return out;
}

}  // namespace base::url
