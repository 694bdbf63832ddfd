#pragma once
// What the URL parser (url.h, which includes this) and its host parser
// (host.h) share: the kind of host a URL has, why an input is not a URL, and
// "domain to ASCII", which the host parser implements. Apart from url.h so
// that the host parser needs nothing of the Url class.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::url {

enum class HostKind { None, Domain, IPv4, IPv6, Opaque, Empty };

// Why an input is not a URL: the failures of the URL Standard's parser that
// callers tell apart, each with its description (describe() in url.h).
enum class ParseError : std::uint8_t {
  RelativeUrlWithoutBase,      // no scheme, and no base to resolve against
  RelativeUrlWithOpaqueBase,   // no scheme, and the base has an opaque path ("data:..."), input not "#..."
  EmptyHost,                   // a special URL, or one with a port or credentials, without a host
  InvalidPort,                 // not digits, or above 65535
  InvalidIpv4Address,          // a host ending in a number that is no IPv4 address
  InvalidIpv6Address,          // a bracketed host that is no IPv6 address
  InvalidDomainCharacter,      // a forbidden code point in the host
  InvalidInternationalDomain,  // the domain fails "domain to ASCII"
  TooLong,                     // a serialisation past 4 GiB
};

// The URL Standard's "domain to ASCII" (UTS #46 with CheckHyphens=false,
// CheckBidi, CheckJoiners, Transitional=false, VerifyDnsLength=be_strict).
// Without be_strict an ASCII name is only lowercased. ICU's mapping data is
// brought up to the current IDNA table by idna_compat.inc.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace base::url
