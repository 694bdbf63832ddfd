#pragma once
// WHATWG URL Standard parser (https://url.spec.whatwg.org/).
// Parsing never throws; failure is std::nullopt. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::url {

enum class HostKind { None, Domain, IPv4, IPv6, Opaque, Empty };

class Url {
 public:
  // The basic URL parser with an optional base URL.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  // Parses base first; a base that fails to parse makes the whole parse fail.
  static std::optional<Url> parse(std::string_view input, std::string_view base);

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
  std::optional<std::uint16_t> port_number() const;
  // Query and fragment without their '?' / '#'; nullopt when null.
  std::optional<std::string> query() const;
  std::optional<std::string> fragment() const;

  // The ASCII serialization of the URL's origin: "https://a.b:8080", or "null" for an opaque origin.
  std::string origin() const;

  bool operator==(const Url& other) const { return href() == other.href(); }

  struct Parts;  // implementation record

 private:
  explicit Url(std::string href);
  std::string m_href;
  // Offsets into m_href; see url.cpp.
  std::uint32_t m_scheme_end = 0, m_username_end = 0, m_host_start = 0, m_host_end = 0,
                m_port_end = 0, m_path_end = 0, m_query_end = 0;
  HostKind m_host_kind = HostKind::None;
  bool m_opaque_path = false;
  std::optional<std::uint16_t> m_port;
  friend struct Parts;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parsing: split at '&', empty pieces skipped,
// name/value split at the first '=', '+' read as space, percent-escapes decoded.
FormPairs parse_form_urlencoded(std::string_view input);
// The application/x-www-form-urlencoded serializer (space as '+').
std::string serialize_form_urlencoded(const FormPairs& pairs);

// The URL Standard's "domain to ASCII" (UTS #46 with CheckHyphens=false,
// CheckBidi, CheckJoiners, Transitional=false, VerifyDnsLength=be_strict).
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace base::url
