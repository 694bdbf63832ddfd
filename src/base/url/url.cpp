/*
 * Parses URLs with a state machine that writes the serialised href straight into one string and
 * records the offsets where each component ends; Url's accessors then slice that string by those
 * offsets. Url::parse cleans the input with prepare_input and runs Parser::run, which switches on
 * State and hands the larger states to the parse_* helpers. On success Parser::finish fills any
 * offsets left at k_unset and moves the buffer and offsets into a Url. Relative input copies
 * scheme, authority, path and query out of the base Url's href by the base's own offsets. A
 * failure leaves its reason in Parser::error, which parse returns as a ParseError.
 */
#include "base/url/url.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/url/host.h"
#include "base/url/percent_encode.h"

namespace base::url {

using detail::EncodeSet;
using detail::HostMode;
using detail::is_ascii_alpha;
using detail::is_ascii_alphanumeric;
using detail::is_ascii_digit;

namespace {

enum class SchemeType : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

// Expects the scheme already lowercased, as parse_scheme writes it. The size switch avoids most
// string comparisons.
SchemeType scheme_type(std::string_view scheme) {
  switch (scheme.size()) {
    case 2:
      if (scheme == "ws") return SchemeType::Ws;
      break;
    case 3:
      if (scheme == "wss") return SchemeType::Wss;
      if (scheme == "ftp") return SchemeType::Ftp;
      break;
    case 4:
      if (scheme == "http") return SchemeType::Http;
      if (scheme == "file") return SchemeType::File;
      break;
    case 5:
      if (scheme == "https") return SchemeType::Https;
      break;
    default:
      break;
  }
  return SchemeType::NotSpecial;
}

// File and non-special schemes have no default port. parse_port omits a port equal to this value,
// and effective_port falls back to it.
std::optional<std::uint16_t> default_port(SchemeType type) {
  switch (type) {
    case SchemeType::Http:
    case SchemeType::Ws:
      return 80;
    case SchemeType::Https:
    case SchemeType::Wss:
      return 443;
    case SchemeType::Ftp:
      return 21;
    default:
      return std::nullopt;
  }
}

// '|' is accepted as the drive separator here; the normalized form requires ':', and parse_path
// rewrites '|' to ':' in a file URL's first segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only a is case-folded; lower must already be lowercase.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (detail::ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

// Encoded dots count too, in any case mix, because path segments are compared after encoding and
// the Path set leaves '%' as it is: ".%2E", "%2e." and "%2E%2e" are all "..".
bool is_double_dot_segment(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.");
    case 6:
      return equals_ignoring_case(s, "%2e%2e");
    default:
      return false;
  }
}

// Every byte up to 0x20, space included. Bytes at or above 0x80 are not counted because of the
// unsigned cast.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// The parser works on the input as the text it decodes to: ill-formed UTF-8
// becomes U+FFFD first, then the ends are trimmed of C0 controls and spaces
// and every tab and newline is dropped. Well-formed input without tabs or
// newlines (nearly all of it) is used in place.
std::string_view prepare_input(std::string_view raw, std::string& scratch) {
  // When the input is not valid UTF-8, raw points into this local string from here on. The check
  // below therefore sends that case through scratch, so the returned view never refers to it.
  std::string decoded;
  if (!detail::is_valid_utf8(raw)) {
    decoded.reserve(raw.size() + 8);
    detail::append_utf8_replacing_invalid(decoded, raw);
    raw = decoded;
  }
  while (!raw.empty() && is_c0_control_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_control_or_space(raw.back())) raw.remove_suffix(1);
  bool has_tab_or_newline = false;
  // Accumulates without branching; the flag only chooses between returning raw as it is and
  // copying it.
  for (char c : raw) has_tab_or_newline |= (c == '\t') | (c == '\n') | (c == '\r');
  if (!has_tab_or_newline && decoded.empty()) return raw;
  scratch.clear();
  scratch.reserve(raw.size());
  for (char c : raw) {
    if (!is_tab_or_newline(c)) scratch += c;
  }
  return scratch;
}

// Marks an offset that has not been written yet; finish replaces every remaining one with a real
// position.
constexpr std::size_t k_unset = std::numeric_limits<std::size_t>::max();

}  // namespace

// The basic URL parser. It writes the serialisation directly: components are
// produced in href order, so the output buffer is the URL, and "removing the
// last path segment" is a truncation back to the previous '/'.
struct Url::Parser {
  enum class State {
    SchemeStart,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
    Done,
  };

  std::string_view in;
  // Index into in of the next unread character.
  std::size_t p = 0;
  // May be null; relative input then fails with RelativeUrlWithoutBase.
  const Url* base;
  std::string out;
  // Why run() failed; read only after it returned false.
  ParseError error = ParseError::RelativeUrlWithoutBase;

  SchemeType type = SchemeType::NotSpecial;
  bool special = false;
  bool opaque_path = false;
  HostKind host_kind = HostKind::None;
  std::optional<std::uint16_t> port;
  // Offsets into out, matching Url's fields. scheme_end is the ':' after the scheme, username_end
  // the end of the username, host_start and host_end bound the hostname, port_end follows the port
  // digits, path_end is where '?' begins and query_end where '#' begins.
  std::size_t scheme_end = k_unset, username_end = k_unset, host_start = k_unset, host_end = k_unset,
              port_end = k_unset, path_start = k_unset, path_end = k_unset, query_end = k_unset;

  Parser(std::string_view input, const Url* base_url) : in(input), base(base_url) {
    // Reserves room for the base's href too, since relative input may copy most of it.
    out.reserve(in.size() + (base ? base->m_href.size() : 0) + 8);
  }

  // Returns -1 at the end of input; real bytes are 0..255, so -1 never collides with one.
  int cur() const { return p < in.size() ? static_cast<unsigned char>(in[p]) : -1; }
  int peek(std::size_t ahead) const {
    return p + ahead < in.size() ? static_cast<unsigned char>(in[p + ahead]) : -1;
  }
  bool is_slash(int c) const { return c == '/' || (special && c == '\\'); }
  // End of an authority, host or port: '/', '?', '#', end of input, and '\' for special URLs.
  bool ends_authority(int c) const { return c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\'); }

  // The scheme is out[0, end), already lowercased.
  void set_scheme(std::size_t end) {
    scheme_end = end;
    type = scheme_type(std::string_view(out.data(), end));
    special = type != SchemeType::NotSpecial;
  }

  // Relative references take the base's scheme.
  void ensure_scheme_from_base() {
    if (scheme_end != k_unset) return;
    // m_scheme_end is the index of ':', so the copy takes the scheme together with its colon.
    out.append(base->m_href, 0, base->m_scheme_end + 1);
    set_scheme(base->m_scheme_end);
  }

  // Copies the base's "//credentials@host:port" (or nothing when it has no host).
  void copy_base_authority() {
    const Url& b = *base;
    out.append(b.m_href, b.m_scheme_end + 1, b.m_port_end - b.m_scheme_end - 1);
    host_kind = b.m_host_kind;
    port = b.m_port;
    if (host_kind != HostKind::None) {
      username_end = b.m_username_end;
      host_start = b.m_host_start;
      host_end = b.m_host_end;
      port_end = b.m_port_end;
    }
    // The path always starts right after the copied authority.
    path_start = out.size();
  }

  void copy_base_path() { out.append(base->m_href, base->m_path_start, base->m_path_end - base->m_path_start); }
  // The copied text includes the leading '?', because m_path_end points at it.
  void copy_base_query() { out.append(base->m_href, base->m_path_end, base->m_query_end - base->m_path_end); }

  // Username, host and port are all empty, so the five offsets coincide just after "//".
  void write_empty_host() {
    out += "//";
    username_end = host_start = host_end = port_end = path_start = out.size();
    host_kind = HostKind::Empty;
  }

  void begin_query() {
    path_end = out.size();
    out += '?';
  }

  void begin_fragment() {
    // When a query has already begun, path_end is kept where begin_query put it.
    if (path_end == k_unset) path_end = out.size();
    query_end = out.size();
    out += '#';
  }

  std::string_view path_view() const { return std::string_view(out).substr(path_start); }

  // Truncates at the last '/', so "/a/b" becomes "/a" and "/a/" also becomes "/a". An empty path
  // is left alone. In a file URL a lone drive segment such as "/C:" is kept.
  void shorten_path() {
    std::string_view path = path_view();
    if (path.empty()) return;
    std::size_t last = path.rfind('/');
    if (type == SchemeType::File && last == 0 && is_normalized_windows_drive_letter(path.substr(1))) return;
    out.resize(path_start + last);
  }

  // Appends in[p, end) percent-encoded with set.
  void append_encoded(std::size_t end, EncodeSet set) {
    detail::append_percent_encoded(out, in.substr(p, end - p), set);
    // Advances p past the consumed input.
    p = end;
  }

  bool run();
  State parse_scheme();
  State parse_authority();
  State parse_host();
  State parse_port();
  State parse_file_host();
  State parse_path();
  State parse_opaque_path();
  Url finish();
};

Url::Parser::State Url::Parser::parse_scheme() {
  // Scans from 0; SchemeStart has already checked that the first character is a letter. If no ':'
  // follows the scheme characters, nothing has been written and run restarts in NoScheme.
  std::size_t q = 0;
  while (q < in.size() && (is_ascii_alphanumeric(in[q]) || in[q] == '+' || in[q] == '-' || in[q] == '.')) ++q;
  if (q == in.size() || in[q] != ':') return State::NoScheme;
  for (std::size_t i = 0; i < q; ++i) out += detail::ascii_lower(in[i]);
  out += ':';
  set_scheme(q);
  p = q + 1;
  if (type == SchemeType::File) return State::File;
  if (special) {
    // A special scheme equal to the base's may still be relative, as in "http:foo" against an http
    // base.
    if (base && base->scheme() == std::string_view(out.data(), q)) return State::SpecialRelativeOrAuthority;
    // "http:foo", "http:/foo" and "http://foo" all reach the authority.
    return State::SpecialAuthorityIgnoreSlashes;
  }
  // "foo:/x" may still have an authority; "foo:x" gets an opaque path starting right after ':'.
  if (cur() == '/') {
    ++p;
    return State::PathOrAuthority;
  }
  opaque_path = true;
  path_start = out.size();
  return State::OpaquePath;
}

Url::Parser::State Url::Parser::parse_authority() {
  out += "//";
  std::size_t end = p;
  while (!ends_authority(end < in.size() ? static_cast<unsigned char>(in[end]) : -1)) ++end;
  std::string_view authority = in.substr(p, end - p);
  std::size_t at = authority.rfind('@');
  std::size_t username_start = out.size();
  if (at != std::string_view::npos) {
    // Everything before the last '@' is credentials; earlier '@'s are encoded
    // into them. The first ':' separates username from password.
    std::string_view credentials = authority.substr(0, at);
    std::size_t colon = credentials.find(':');
    detail::append_percent_encoded(out, credentials.substr(0, colon), EncodeSet::Userinfo);
    username_end = out.size();
    // An empty password is dropped together with its ':': "a:@h" serialises as "a@h". Example of
    // the split: credentials "a:b@c" give username "a" and password "b%40c", since Userinfo
    // encodes '@'.
    if (colon != std::string_view::npos && colon + 1 < credentials.size()) {
      out += ':';
      detail::append_percent_encoded(out, credentials.substr(colon + 1), EncodeSet::Userinfo);
    }
    // With an empty username and no password, "@h" serialises as just "h".
    if (out.size() != username_start) out += '@';
    host_start = out.size();
    p += at + 1;
    if (p == end) {  // credentials without a host
      error = ParseError::EmptyHost;
      return State::Done;
    }
  } else {
    username_end = host_start = out.size();
  }
  return State::Host;
}

Url::Parser::State Url::Parser::parse_host() {
  std::size_t q = p;
  bool inside_brackets = false;
  // A ':' inside brackets belongs to an IPv6 address, so "[::1]:8" ends the host at the ']' and
  // continues with the port.
  for (; q < in.size(); ++q) {
    char c = in[q];
    if (c == ':' && !inside_brackets) break;
    if (ends_authority(static_cast<unsigned char>(c))) break;
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  std::string_view buffer = in.substr(p, q - p);
  bool port_follows = q < in.size() && in[q] == ':';
  if (buffer.empty() && (port_follows || special)) {
    error = ParseError::EmptyHost;
    return State::Done;
  }
  // On failure parse_host leaves out unchanged, and the error is handed on to Url::parse.
  auto kind = detail::parse_host(buffer, special ? HostMode::Special : HostMode::Opaque, out);
  if (!kind) {
    error = kind.error();
    return State::Done;
  }
  host_kind = *kind;
  host_end = out.size();
  p = q;
  if (port_follows) {
    ++p;
    return State::Port;
  }
  port_end = host_end;
  return State::PathStart;
}

Url::Parser::State Url::Parser::parse_port() {
  std::size_t q = p;
  std::uint32_t value = 0;
  for (; q < in.size() && is_ascii_digit(in[q]); ++q) {
    // The value stops growing once it exceeds 0xFFFF, so it cannot overflow but still fails below.
    // "99999" stops at 99999 and is rejected.
    if (value <= 0xFFFF) value = value * 10 + static_cast<std::uint32_t>(in[q] - '0');
  }
  // Set before the checks so that each early return carries it; on success the value is never
  // read.
  error = ParseError::InvalidPort;
  if (!ends_authority(q < in.size() ? static_cast<unsigned char>(in[q]) : -1)) return State::Done;
  if (q > p) {
    if (value > 0xFFFF) return State::Done;
    // Comparing with nullopt is never equal, so schemes without a default keep any port.
    // Re-serialising removes leading zeros: "0080" becomes ":80", and for http it is dropped
    // entirely.
    if (value != default_port(type)) {
      port = static_cast<std::uint16_t>(value);
      char buf[8];
      buf[0] = ':';
      // buf holds ':' and at most five digits.
      auto end = std::to_chars(buf + 1, buf + sizeof buf, value).ptr;
      out.append(buf, static_cast<std::size_t>(end - buf));
    }
  }
  // An empty port, as in "h:/", writes nothing, and port stays unset.
  port_end = out.size();
  p = q;
  return State::PathStart;
}

Url::Parser::State Url::Parser::parse_file_host() {
  std::size_t q = p;
  while (q < in.size() && in[q] != '/' && in[q] != '\\' && in[q] != '?' && in[q] != '#') ++q;
  std::string_view buffer = in.substr(p, q - p);
  // p is not advanced, so Path reads "C:" as its first segment.
  if (is_windows_drive_letter(buffer)) {
    // "file://C:/x": the drive letter is the first path segment, not a host.
    // The path state reads it again from here.
    write_empty_host();
    return State::Path;
  }
  if (buffer.empty()) {
    write_empty_host();
    p = q;
    return State::PathStart;
  }
  out += "//";
  username_end = host_start = out.size();
  auto kind = detail::parse_host(buffer, HostMode::Special, out);
  if (!kind) {
    error = kind.error();
    return State::Done;
  }
  host_kind = *kind;
  if (std::string_view(out).substr(host_start) == "localhost") {
    out.resize(host_start);
    host_kind = HostKind::Empty;
  }
  // File URLs carry no port, so port_end equals host_end.
  host_end = port_end = out.size();
  p = q;
  return State::PathStart;
}

Url::Parser::State Url::Parser::parse_path() {
  if (path_start == k_unset) path_start = out.size();
  // The loop writes each segment after its own '/', with segment marking where that text begins.
  out += '/';
  std::size_t segment = out.size();
  const EncodeSet set = EncodeSet::Path;
  for (;;) {
    // Copy the run up to the next delimiter, encoding as we go.
    std::size_t q = p;
    while (q < in.size()) {
      char c = in[q];
      if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
      ++q;
    }
    append_encoded(q, set);
    int c = cur();
    bool slash = is_slash(c);
    std::string_view text = std::string_view(out).substr(segment);
    // The ".." segment and its '/' are removed, then shorten_path drops the previous segment. At
    // the end of input a '/' is put back: "/a/b/.." gives "/a/b", then "/a", then "/a/". With more
    // input, "/a/b/../c" becomes "/a/" followed by "c".
    if (is_double_dot_segment(text)) {
      out.resize(segment - 1);
      shorten_path();
      if (!slash) out += '/';
    } else if (is_single_dot_segment(text)) {
      // "/a/./b" cuts back to "/a", and the following slash restores "/a/". A final "." leaves
      // "/a/".
      out.resize(slash ? segment - 1 : segment);
    } else if (type == SchemeType::File && segment - 1 == path_start && is_windows_drive_letter(text)) {
      // Only the first segment of a file path is affected; the '|' in "C|" becomes ':'.
      out[segment + 1] = ':';
    }
    if (slash) {
      ++p;
      out += '/';
      segment = out.size();
      continue;
    }
    if (c == '?') {
      ++p;
      begin_query();
      return State::Query;
    }
    if (c == '#') {
      ++p;
      begin_fragment();
      return State::Fragment;
    }
    return State::Done;
  }
}

Url::Parser::State Url::Parser::parse_opaque_path() {
  std::size_t q = p;
  // Only C0 controls and non-ASCII bytes are encoded. Example: "foo:a ?q" serialises as
  // "foo:a%20?q".
  for (; q < in.size(); ++q) {
    char c = in[q];
    if (c == '?' || c == '#') break;
    if (c == ' ' && q + 1 < in.size() && (in[q + 1] == '?' || in[q + 1] == '#')) {
      // A space right before the query or fragment is encoded so that it
      // cannot become trailing (and vanish) when those are removed.
      append_encoded(q, EncodeSet::C0Control);
      out += "%20";
      p = q + 1;
    }
  }
  append_encoded(q, EncodeSet::C0Control);
  int c = cur();
  if (c == -1) return State::Done;
  ++p;
  if (c == '?') {
    begin_query();
    return State::Query;
  }
  begin_fragment();
  return State::Fragment;
}

bool Url::Parser::run() {
  State state = State::SchemeStart;
  for (;;) {
    switch (state) {
      case State::SchemeStart:
        // If parse_scheme fails it writes nothing. The reset and p = 0 reread the whole input as a
        // relative reference.
        state = (cur() != -1 && is_ascii_alpha(static_cast<char>(cur()))) ? parse_scheme() : State::NoScheme;
        if (state == State::NoScheme) {
          out.clear();
          scheme_end = k_unset;
          type = SchemeType::NotSpecial;
          special = false;
          p = 0;
        }
        break;

      case State::NoScheme: {
        if (base == nullptr) {
          error = ParseError::RelativeUrlWithoutBase;
          return false;
        }
        // A base with an opaque path accepts only a fragment-only reference.
        if (base->m_opaque_path) {
          if (cur() != '#') {
            error = ParseError::RelativeUrlWithOpaqueBase;
            return false;
          }
          // "#frag" against "data:..." keeps the base's path and query.
          ensure_scheme_from_base();
          copy_base_authority();
          copy_base_path();
          opaque_path = true;
          path_end = out.size();
          copy_base_query();
          ++p;
          begin_fragment();
          state = State::Fragment;
        } else {
          // Scheme-less input against a file base goes through the file states.
          state = base->scheme() == "file" ? State::File : State::Relative;
        }
        break;
      }

      case State::SpecialRelativeOrAuthority:
        if (cur() == '/' && peek(1) == '/') {
          p += 2;
          state = State::SpecialAuthorityIgnoreSlashes;
        } else {
          state = State::Relative;
        }
        break;

      case State::PathOrAuthority:
        if (cur() == '/') {
          ++p;
          state = State::Authority;
        } else {
          path_start = out.size();
          state = State::Path;
        }
        break;

      case State::Relative: {
        ensure_scheme_from_base();
        int c = cur();
        // A leading slash means a new authority or an absolute path; anything else is resolved
        // against the base's path.
        if (is_slash(c)) {
          ++p;
          state = State::RelativeSlash;
          break;
        }
        copy_base_authority();
        copy_base_path();
        if (c == '?') {
          ++p;
          begin_query();
          state = State::Query;
        } else if (c == '#') {
          ++p;
          path_end = out.size();
          copy_base_query();
          begin_fragment();
          state = State::Fragment;
        } else if (c == -1) {
          path_end = out.size();
          copy_base_query();
          state = State::Done;
        } else {
          shorten_path();
          state = State::Path;
        }
        break;
      }

      case State::RelativeSlash: {
        int c = cur();
        if (special && (c == '/' || c == '\\')) {
          ++p;
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          ++p;
          state = State::Authority;
        } else {
          // p is past the single slash, and parse_path writes its own '/'.
          copy_base_authority();
          state = State::Path;
        }
        break;
      }

      case State::SpecialAuthorityIgnoreSlashes:
        while (cur() == '/' || cur() == '\\') ++p;
        state = State::Authority;
        break;

      case State::Authority:
        state = parse_authority();
        if (state == State::Done) return false;
        break;

      case State::Host:
        state = parse_host();
        if (state == State::Done) return false;
        break;

      case State::Port:
        state = parse_port();
        if (state == State::Done) return false;
        break;

      case State::File: {
        if (scheme_end == k_unset) {
          // Reached from NoScheme with a file base, where no scheme has been written yet.
          out = "file:";
          set_scheme(4);
        }
        int c = cur();
        if (c == '/' || c == '\\') {
          ++p;
          state = State::FileSlash;
        } else if (base && base->scheme() == "file") {
          copy_base_authority();
          copy_base_path();
          if (c == '?') {
            ++p;
            begin_query();
            state = State::Query;
          } else if (c == '#') {
            ++p;
            path_end = out.size();
            copy_base_query();
            begin_fragment();
            state = State::Fragment;
          } else if (c == -1) {
            path_end = out.size();
            copy_base_query();
            state = State::Done;
          } else {
            if (starts_with_windows_drive_letter(in.substr(p))) {
              // A reference that starts with a drive letter replaces the base's whole path instead
              // of resolving against it.
              out.resize(path_start);
            } else {
              shorten_path();
            }
            state = State::Path;
          }
        } else {
          write_empty_host();
          state = State::Path;
        }
        break;
      }

      case State::FileSlash: {
        int c = cur();
        if (c == '/' || c == '\\') {
          ++p;
          state = State::FileHost;
          break;
        }
        if (base && base->scheme() == "file") {
          copy_base_authority();
          if (!starts_with_windows_drive_letter(in.substr(p))) {
            // "/x" against "file:///C:/a" stays on drive C:.
            std::string_view base_path(base->m_href.data() + base->m_path_start,
                                       base->m_path_end - base->m_path_start);
            if (base_path.size() > 1) {
              // With a single base segment, find returns npos and the subtraction wraps, so substr
              // takes the rest of the path: "/C:" gives "C:".
              std::string_view first = base_path.substr(1, base_path.find('/', 1) - 1);
              if (is_normalized_windows_drive_letter(first)) {
                out += '/';
                out += first;
              }
            }
          }
        } else {
          write_empty_host();
        }
        state = State::Path;
        break;
      }

      case State::FileHost:
        state = parse_file_host();
        if (state == State::Done) return false;
        break;

      case State::PathStart: {
        path_start = out.size();
        int c = cur();
        if (special) {
          if (c == '/' || c == '\\') ++p;
          state = State::Path;
        } else if (c == '?') {
          ++p;
          begin_query();
          state = State::Query;
        } else if (c == '#') {
          ++p;
          begin_fragment();
          state = State::Fragment;
        } else if (c != -1) {
          if (c == '/') ++p;
          state = State::Path;
        } else {
          state = State::Done;
        }
        break;
      }

      case State::Path:
        state = parse_path();
        break;

      case State::OpaquePath:
        state = parse_opaque_path();
        break;

      case State::Query: {
        std::size_t end = in.find('#', p);
        if (end == std::string_view::npos) end = in.size();
        // SpecialQuery also encodes '\'', which plain Query leaves as it is.
        append_encoded(end, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        if (p < in.size()) {
          ++p;
          begin_fragment();
          state = State::Fragment;
        } else {
          state = State::Done;
        }
        break;
      }

      case State::Fragment:
        append_encoded(in.size(), EncodeSet::Fragment);
        state = State::Done;
        break;

      case State::Done:
        return true;
    }
  }
}

Url Url::Parser::finish() {
  // Offsets never written, such as a path_end with no query, collapse to the end of the href.
  if (path_start == k_unset) path_start = out.size();
  if (path_end == k_unset) path_end = out.size();
  if (query_end == k_unset) query_end = out.size();
  if (host_kind == HostKind::None) {
    // Pointing the authority offsets just past ':' makes every authority slice empty.
    username_end = host_start = host_end = port_end = scheme_end + 1;
    // "web+x:/.//p": without the "/." the path would read back as a host.
    if (!opaque_path && path_end - path_start >= 2 && out[path_start] == '/' && out[path_start + 1] == '/') {
      // The three later offsets move by the two inserted bytes.
      out.insert(path_start, "/.");
      path_start += 2;
      path_end += 2;
      query_end += 2;
    }
  }
  Url url;
  url.m_href = std::move(out);
  url.m_scheme_end = static_cast<std::uint32_t>(scheme_end);
  url.m_username_end = static_cast<std::uint32_t>(username_end);
  url.m_host_start = static_cast<std::uint32_t>(host_start);
  url.m_host_end = static_cast<std::uint32_t>(host_end);
  url.m_port_end = static_cast<std::uint32_t>(port_end);
  url.m_path_start = static_cast<std::uint32_t>(path_start);
  url.m_path_end = static_cast<std::uint32_t>(path_end);
  url.m_query_end = static_cast<std::uint32_t>(query_end);
  url.m_host_kind = host_kind;
  url.m_opaque_path = opaque_path;
  url.m_special = special;
  url.m_port = port;
  return url;
}

ParseResult Url::parse(std::string_view input, const Url* base) {
  std::string scratch;
  Parser parser(prepare_input(input, scratch), base);
  if (!parser.run()) return std::unexpected(parser.error);
  // Offsets are 32-bit; a URL that does not fit them is refused rather than truncated.
  if (parser.out.size() + 2 > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ParseError::TooLong);
  return parser.finish();
}

ParseResult Url::parse(std::string_view input, std::string_view base) {
  // The base string is parsed on its own, and its error is returned as it is.
  auto base_url = parse(base, nullptr);
  if (!base_url) return std::unexpected(base_url.error());
  return parse(input, &*base_url);
}

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case ParseError::RelativeUrlWithOpaqueBase:
      return "relative URL with a cannot-be-a-base base";
    case ParseError::EmptyHost:
      return "empty host";
    case ParseError::InvalidPort:
      return "invalid port number";
    case ParseError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter:
      return "invalid domain character";
    case ParseError::InvalidInternationalDomain:
      return "invalid international domain name";
    case ParseError::TooLong:
      return "URLs more than 4 GB are not supported";
  }
  // Reached only for values outside the listed enumerators.
  return "invalid URL";
}

const std::string& Url::href() const { return m_href; }

std::string_view Url::scheme() const { return std::string_view(m_href).substr(0, m_scheme_end); }

std::string Url::protocol() const { return m_href.substr(0, m_scheme_end + 1); }

std::string Url::username() const {
  if (m_host_kind == HostKind::None) return {};
  std::size_t start = m_scheme_end + 3;
  return m_href.substr(start, m_username_end - start);
}

std::string Url::password() const {
  if (m_username_end < m_host_start && m_href[m_username_end] == ':') {
    return m_href.substr(m_username_end + 1, m_host_start - m_username_end - 2);
  }
  return {};
}

std::string Url::host() const {
  if (m_host_kind == HostKind::None) return {};
  // Includes the port; hostname stops at host_end.
  return m_href.substr(m_host_start, m_port_end - m_host_start);
}

std::string Url::hostname() const {
  if (m_host_kind == HostKind::None) return {};
  return m_href.substr(m_host_start, m_host_end - m_host_start);
}

std::string Url::port() const {
  if (!m_port) return {};
  return m_href.substr(m_host_end + 1, m_port_end - m_host_end - 1);
}

std::string Url::pathname() const { return m_href.substr(m_path_start, m_path_end - m_path_start); }

std::string Url::search() const {
  // A query consisting of only "?" gives an empty string here, while query() returns an engaged
  // empty optional for it and nullopt only when there is no '?'.
  if (m_query_end - m_path_end <= 1) return {};
  return m_href.substr(m_path_end, m_query_end - m_path_end);
}

std::string Url::hash() const {
  if (m_href.size() - m_query_end <= 1) return {};
  return m_href.substr(m_query_end);
}

bool Url::is_special() const { return m_special; }
bool Url::has_opaque_path() const { return m_opaque_path; }
HostKind Url::host_kind() const { return m_host_kind; }

std::optional<std::string> Url::host_string() const {
  if (m_host_kind == HostKind::None) return std::nullopt;
  return hostname();
}

std::optional<std::uint16_t> Url::port_number() const { return m_port; }

std::optional<std::uint16_t> Url::effective_port() const {
  if (m_port) return m_port;
  return default_port(scheme_type(scheme()));
}

bool Url::is_loopback() const {
  const std::string_view host = std::string_view(m_href).substr(m_host_start, m_host_end - m_host_start);
  switch (m_host_kind) {
    case HostKind::Domain:
      return host == "localhost";
    case HostKind::IPv4:
      return host.starts_with("127.");
    case HostKind::IPv6:
      return host == "[::1]";
    default:
      return false;
  }
}

std::optional<std::string> Url::query() const {
  if (m_query_end == m_path_end) return std::nullopt;
  return m_href.substr(m_path_end + 1, m_query_end - m_path_end - 1);
}

std::optional<std::string> Url::fragment() const {
  if (m_query_end == m_href.size()) return std::nullopt;
  return m_href.substr(m_query_end + 1);
}

std::string Url::origin() const {
  switch (scheme_type(scheme())) {
    case SchemeType::Http:
    case SchemeType::Https:
    case SchemeType::Ws:
    case SchemeType::Wss:
    case SchemeType::Ftp:
      // The tuple origin serialises as scheme "://" host [":" port], which is
      // exactly the href with the credentials cut out.
      return m_href.substr(0, m_scheme_end + 1) + "//" + m_href.substr(m_host_start, m_port_end - m_host_start);
    case SchemeType::NotSpecial:
      if (scheme() == "blob") {
        // A blob URL belongs to the origin of the http(s) URL it wraps.
        auto inner = Url::parse(pathname(), nullptr);
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
      }
      return "null";
    default:
      return "null";
  }
}

bool has_bad_port(const Url& url) {
  // binary_search below requires this list to stay sorted in ascending order.
  static constexpr std::uint16_t kBadPorts[] = {
      0,    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,
      53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,
      123,  135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,
      532,  540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049,
      3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
  if (url.scheme() != "http" && url.scheme() != "https") return false;
  // Only an explicit port is checked; a URL relying on its default port is never reported.
  const auto port = url.port_number();
  return port && std::ranges::binary_search(kBadPorts, *port);
}

}  // namespace base::url
