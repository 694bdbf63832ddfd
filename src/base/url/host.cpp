/*
 * Parses and serialises URL hosts. parse_host sends a bracketed input to the IPv6 parser, and an
 * opaque-mode input to a byte check and percent-encoding. It sends any other input through
 * lowercasing, or through percent-decoding and domain_to_ascii, then re-parses the result as IPv4
 * when its last label looks numeric. A byte-class table built at compile time lets one pass over
 * the input pick the path. domain_to_ascii lowercases ASCII names itself; it passes others through
 * a sorted compatibility table and then ICU's UTS #46 conversion, using two shared ICU instances
 * opened on first use.
 */
#include "base/url/host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>

#include "base/url/percent_encode.h"

namespace base::url {
namespace detail {
namespace {

// Bit flags that combine in one byte per input byte. classes_of ORs them over a whole string, so a
// single test tells whether any byte has a class.
enum HostByteClass : std::uint8_t {
  k_forbidden_host = 1,    // never in any host
  k_forbidden_domain = 2,  // never in a domain (a superset of the above)
  k_needs_decoding = 4,    // '%' or non-ASCII: the domain goes through percent-decoding and IDNA
};

constexpr std::array<std::uint8_t, 256> make_host_classes() {
  std::array<std::uint8_t, 256> classes{};
  // The explicit length of 17 keeps the leading NUL, where a plain string literal would end.
  for (unsigned char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) {
    classes[c] |= k_forbidden_host | k_forbidden_domain;
  }
  // C0 controls, '%' and DEL may appear in opaque hosts but not in domains.
  for (unsigned c = 0; c <= 0x1F; ++c) classes[c] |= k_forbidden_domain;
  classes['%'] |= k_forbidden_domain | k_needs_decoding;
  classes[0x7F] |= k_forbidden_domain;
  // Any byte at or above 0x80 sends a domain through percent-decoding and IDNA.
  for (unsigned c = 0x80; c < 256; ++c) classes[c] |= k_needs_decoding;
  return classes;
}

constexpr std::array<std::uint8_t, 256> k_host_classes = make_host_classes();

std::uint8_t classes_of(std::string_view s) {
  std::uint8_t seen = 0;
  for (char c : s) seen |= k_host_classes[static_cast<unsigned char>(c)];
  return seen;
}

// An IPv4 "number": decimal, 0x-prefixed hex or 0-prefixed octal. Values are
// saturated so that absurdly long parts still fail the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // A '0x' prefix selects hex and any other leading zero selects octal. '0x' alone leaves no
  // digits and parses as zero.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Once the value reaches 2^40, later digits are still checked but no longer multiplied in. This
  // prevents 64-bit overflow and keeps the value above any allowed part.
  constexpr std::uint64_t k_saturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit;
    // Hex digits are accepted only in radix 16. In octal, '8' and '9' fail the digit < radix test,
    // so '09' is rejected.
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    if (value < k_saturated) value = value * radix + digit;
  }
  return value;
}

bool contains_non_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

bool ends_in_a_number(std::string_view input) {
  // One trailing dot is ignored, so '1.2.3.4.' still ends in a number.
  if (!input.empty() && input.back() == '.') {
    input.remove_suffix(1);
    // A lone "." has a single (empty) label, which is not a number.
    if (input.empty()) return false;
  }
  std::size_t dot = input.rfind('.');
  std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // A last label made only of digits counts without parsing, so even a huge decimal goes to
  // parse_ipv4 and fails there as an address. Hex and octal forms such as '0x1F' count through
  // parse_ipv4_number.
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  // One trailing dot is dropped, unless it is the whole input.
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = input.find('.', start);
    std::string_view part = input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part fails before it is parsed.
    if (count == 4) return std::nullopt;
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t last = numbers[count - 1];
  // The last part fills every byte the earlier parts left. With two parts, the second must be
  // below 2^24, so '127.1' gives 127<<24 | 1, that is 127.0.0.1.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  // A leading ':' must begin '::'. compress records the piece index where the run of zeros goes.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits form a piece. A fifth leaves p on a hex digit, and the final branch
    // rejects it.
    while (length < 4 && at(p) != -1 && is_ascii_hex_digit(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      // The IPv4 part needs two free pieces, so piece_index may be at most 6.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' at the very end is rejected. A '::' is handled at the top of the loop.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // The pieces after the compress point move to the end of the eight, and the zeros they leave
    // fill the gap. '1::2' ends as 1,0,0,0,0,0,0,2.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without '::', all eight pieces must be given.
    return std::nullopt;
  }
  return address;
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int i = 3; i >= 0; --i) {
    char part[3];
    // Each byte fits the three-character buffer; the highest byte is written first.
    const char* end = std::to_chars(part, part + sizeof part, (address >> (8 * i)) & 0xFF).ptr;
    out.append(part, static_cast<std::size_t>(end - part));
    if (i != 0) out += '.';
  }
}

void serialize_ipv6(const Ipv6Address& address, std::string& out) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // At index 0 the run needs both colons. Elsewhere the previous piece already wrote one ':',
      // so 1,0,0,2,... serialises as '1::2...'.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    char buf[4];
    // Lowercase hex without leading zeros, at most four digits for a 16-bit piece.
    auto end = std::to_chars(buf, buf + 4, address[static_cast<std::size_t>(i)], 16).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
    if (i != 7) out += ':';
  }
}

namespace {

struct IdnaDeleter {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using IdnaHandle = std::unique_ptr<UIDNA, IdnaDeleter>;

IdnaHandle open_idna(bool be_strict) {
  std::uint32_t options =
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
  // STD3 rules are added only for strict conversion.
  if (be_strict) options |= UIDNA_USE_STD3_RULES;
  UErrorCode status = U_ZERO_ERROR;
  IdnaHandle idna(uidna_openUTS46(options, &status));
  if (U_FAILURE(status)) return nullptr;
  return idna;
}

// A UTS #46 instance is immutable once opened and safe to share between threads.
const UIDNA* idna_instance(bool be_strict) {
  // Each static is opened once, on first call, and C++ makes that initialisation thread-safe. A
  // failed open leaves a null handle, which domain_to_ascii treats as failure.
  static const IdnaHandle lenient = open_idna(false);
  static const IdnaHandle strict = open_idna(true);
  return be_strict ? strict.get() : lenient.get();
}

struct CompatMapping {
  char32_t code_point;
  const char* replacement;  // UTF-8; "" for ignored, nullptr for disallowed
};

// ICU's IDNA data is a few Unicode revisions behind the mapping table the web
// uses; these code points changed since (capital letters that gained a
// lowercase form, default-ignorable format characters). Sorted by code point.
constexpr CompatMapping k_idna_compat[] = {
#include "base/url/idna_compat.inc"
};

const CompatMapping* find_compat(char32_t cp) {
  const CompatMapping* end = std::end(k_idna_compat);
  const CompatMapping* it = std::lower_bound(std::begin(k_idna_compat), end, cp,
                                             [](const CompatMapping& m, char32_t c) { return m.code_point < c; });
  // The binary search needs k_idna_compat sorted by code point. nullptr means the code point has
  // no override.
  return (it != end && it->code_point == cp) ? it : nullptr;
}

// Decodes the code point at s[i] (valid UTF-8) and its length.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& length) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  // Only for UTF-8 already checked as valid. The lead byte alone decides the length, and 0x7F >>
  // length masks its payload bits: 0x1F for two bytes.
  length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

enum class CompatResult { Unchanged, Mapped, Disallowed };

// Applies k_idna_compat to a valid UTF-8 domain; out receives the mapped name.
CompatResult apply_idna_compat(std::string_view domain, std::string& out) {
  bool changed = false;
  for (std::size_t i = 0; i < domain.size();) {
    std::size_t length;
    char32_t cp = decode_utf8(domain, i, length);
    // ASCII is never looked up.
    const CompatMapping* mapping = cp >= 0x80 ? find_compat(cp) : nullptr;
    if (mapping != nullptr) {
      if (mapping->replacement == nullptr) return CompatResult::Disallowed;
      // out is started lazily: the unchanged prefix is copied only at the first mapping, so a name
      // with no mapping is never copied.
      if (!changed) out.assign(domain.substr(0, i));
      changed = true;
      out += mapping->replacement;
    } else if (changed) {
      out.append(domain.substr(i, length));
    }
    i += length;
  }
  return changed ? CompatResult::Mapped : CompatResult::Unchanged;
}

}  // namespace

std::expected<HostKind, ParseError> parse_host(std::string_view input, HostMode mode, std::string& out) {
  const std::size_t start = out.size();
  // A bracketed host is IPv6 in every mode and is serialised in its compressed form.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(ParseError::InvalidIpv6Address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(ParseError::InvalidIpv6Address);
    out += '[';
    serialize_ipv6(*address, out);
    out += ']';
    return HostKind::IPv6;
  }
  const std::uint8_t classes = classes_of(input);
  if (mode == HostMode::Opaque) {
    // An opaque host is only checked for forbidden host bytes and then percent-encoded. It is
    // neither lowercased nor decoded.
    if (input.empty()) return HostKind::Empty;
    if (classes & k_forbidden_host) return std::unexpected(ParseError::InvalidDomainCharacter);
    append_percent_encoded(out, input, EncodeSet::C0Control);
    return HostKind::Opaque;
  }

  if (!(classes & k_needs_decoding)) {
    // Plain ASCII, by far the common case: it only needs lowercasing.
    if (classes & k_forbidden_domain) return std::unexpected(ParseError::InvalidDomainCharacter);
    // Lowercased straight into the new tail of out, with no temporary string.
    out.resize(start + input.size());
    char* dest = out.data() + start;
    for (std::size_t i = 0; i < input.size(); ++i) dest[i] = ascii_lower(input[i]);
  } else {
    // Decoding first means '%41' reaches IDNA as 'A'. Bytes that decode to ill-formed UTF-8 become
    // U+FFFD.
    std::string decoded = percent_decode(input);
    std::string domain;
    if (is_valid_utf8(decoded)) {
      domain = std::move(decoded);
    } else {
      append_utf8_replacing_invalid(domain, decoded);
    }
    auto ascii = domain_to_ascii(domain, false);
    if (!ascii) return std::unexpected(ParseError::InvalidInternationalDomain);
    // The result is checked again, because decoding can produce forbidden ASCII: '%2F' becomes
    // '/'.
    if (classes_of(*ascii) & k_forbidden_domain) return std::unexpected(ParseError::InvalidDomainCharacter);
    out += *ascii;
  }
  // host views the tail just appended to out, so it must not be used after out is resized.
  std::string_view host(out.data() + start, out.size() - start);
  if (ends_in_a_number(host)) {
    auto address = parse_ipv4(host);
    // The domain text is dropped whether or not the address parses. On success, dotted decimal
    // replaces it, so '0x7f.1' becomes 127.0.0.1.
    out.resize(start);
    if (!address) return std::unexpected(ParseError::InvalidIpv4Address);
    serialize_ipv4(*address, out);
    return HostKind::IPv4;
  }
  return HostKind::Domain;
}

}  // namespace detail

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  if (domain.empty()) return std::nullopt;
  // An ASCII name needs no mapping beyond lowercasing, and its labels are
  // taken as written: "xn--" labels are not decoded to be checked.
  if (!be_strict && !detail::contains_non_ascii(domain)) {
    std::string out(domain.size(), '\0');
    for (std::size_t i = 0; i < domain.size(); ++i) out[i] = detail::ascii_lower(domain[i]);
    return out;
  }
  const UIDNA* idna = detail::idna_instance(be_strict);
  if (idna == nullptr) return std::nullopt;
  // Ill-formed UTF-8 would decode to U+FFFD, which no domain may contain.
  if (!detail::is_valid_utf8(domain)) return std::nullopt;
  std::string mapped;
  switch (detail::apply_idna_compat(domain, mapped)) {
    case detail::CompatResult::Disallowed:
      return std::nullopt;
    case detail::CompatResult::Mapped:
      // Everything ignored: the name is empty, which no host may be.
      if (mapped.empty()) return std::nullopt;
      domain = mapped;
      break;
    case detail::CompatResult::Unchanged:
      break;
  }
  // This bound keeps the buffer size, domain.size() * 2 + 16, within int32_t for ICU's length
  // arguments.
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;

  // The first guess of twice the input plus 16 bytes is tried first. On overflow, ICU returns the
  // length it needs, and the second attempt uses exactly that.
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Hyphen placement is never checked for URLs; label and name lengths only
    // when the caller asks for DNS-strict names.
    std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (!be_strict) {
      ignored |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    }
    // Any other error bit, such as a bidi or joiner failure, rejects the name.
    if ((info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    // An empty result is rejected, since a host cannot be empty.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace base::url
