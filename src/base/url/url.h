#pragma once
// WHATWG URL Standard parser (https://url.spec.whatwg.org/).
// Parsing never throws; a failure names its reason. Any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url/common.h"

namespace base::url {

// The lower-case description a message quotes: "empty host", "invalid port number", ...
std::string_view describe(ParseError error);

class Url;
using ParseResult = std::expected<Url, ParseError>;

class Url {
 public:
  // The basic URL parser with an optional base URL. Input is UTF-8; an
  // ill-formed sequence reads as U+FFFD (one per maximal ill-formed part, as
  // browsers decode), so it becomes %EF%BF%BD in a path, query or fragment and
  // makes a domain invalid.
  static ParseResult parse(std::string_view input, const Url* base = nullptr);
  // Parses base first; a base that fails to parse makes the whole parse fail with its error.
  static ParseResult parse(std::string_view input, std::string_view base);

  // The URL serializer (the "href" getter).
  const std::string& href() const;

  // Getters of the URL Standard's API, in its exact forms:
  // protocol "https:", host "a.b:8080", port "" or "8080", search "" or "?q", hash "" or "#f".
  std::string protocol() const;
  std::string username() const;
  std::string password() const;
  std::string host() const;
  std::string hostname() const;
  std::string port() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

  // The scheme without ':' (always lower case).
  std::string_view scheme() const;
  bool is_special() const;
  bool has_opaque_path() const;
  HostKind host_kind() const;
  // The serialised host (domain, "[v6]", dotted IPv4, opaque or empty); nullopt when null.
  std::optional<std::string> host_string() const;
  // The port written in the URL; nullopt when absent or the scheme's default.
  std::optional<std::uint16_t> port_number() const;
  // The port a connection uses: the written port, else the scheme's default
  // (http/ws 80, https/wss 443, ftp 21); nullopt for schemes without one.
  std::optional<std::uint16_t> effective_port() const;
  // Whether the host is this machine's loopback: the domain "localhost"
  // exactly (no trailing dot, no subdomain), an IPv4 address in 127.0.0.0/8,
  // or [::1]. Names are not resolved: a domain that points at 127.0.0.1 is
  // not loopback, and neither is 0.0.0.0.
  bool is_loopback() const;
  // Query and fragment without their '?' / '#'; nullopt when null.
  std::optional<std::string> query() const;
  std::optional<std::string> fragment() const;

  // The ASCII serialization of the URL's origin: "https://a.b:8080", or "null" for an opaque origin.
  std::string origin() const;

  bool operator==(const Url& other) const { return href() == other.href(); }

  struct Parser;  // the basic URL parser, which builds a Url

 private:
  Url() = default;
  // The URL is kept as its serialisation plus offsets into it:
  //   scheme ":" ["//" username [":" password] "@" host [":" port]] ["/."] path ["?" query] ["#" fragment]
  // m_scheme_end is the ':' after the scheme; m_username_end is the end of the
  // username (a ':' there starts the password); m_host_start follows the '@'
  // (or equals m_username_end without credentials); m_path_start skips the
  // "/." that keeps a host-less path starting with "//" from reading as an
  // authority. Query and fragment include their '?' / '#' when present.
  std::string m_href;
  std::uint32_t m_scheme_end = 0, m_username_end = 0, m_host_start = 0, m_host_end = 0, m_port_end = 0,
                m_path_start = 0, m_path_end = 0, m_query_end = 0;
  HostKind m_host_kind = HostKind::None;
  bool m_opaque_path = false;
  bool m_special = false;
  std::optional<std::uint16_t> m_port;
  friend struct Parser;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parsing: split at '&', empty pieces skipped,
// name/value split at the first '=', '+' read as space, percent-escapes decoded
// (ill-formed UTF-8 in the result becomes U+FFFD).
FormPairs parse_form_urlencoded(std::string_view input);
// The application/x-www-form-urlencoded serializer (space as '+').
std::string serialize_form_urlencoded(const FormPairs& pairs);

// Whether fetching the URL is refused because of its port: an http(s) URL
// with a port that browsers never connect to (the Fetch Standard's bad ports,
// which WebKit drops without any load event).
bool has_bad_port(const Url& url);

}  // namespace base::url
