#pragma once
// Host parsing and serialisation for the URL parser. Internal to qel_url.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/common.h"

namespace base::url::detail {

// Special schemes carry domains and IP addresses; every other scheme carries
// an opaque host that is only checked and percent-encoded.
enum class HostMode { Special, Opaque };

// Parses the raw host text of a URL (between the authority's '@' and its port
// or path) and appends its serialisation to out. On failure out is left as it
// was and the reason is returned.
std::expected<HostKind, ParseError> parse_host(std::string_view input, HostMode mode, std::string& out);

using Ipv6Address = std::array<std::uint16_t, 8>;

std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::optional<Ipv6Address> parse_ipv6(std::string_view input);
void serialize_ipv4(std::uint32_t address, std::string& out);
void serialize_ipv6(const Ipv6Address& address, std::string& out);
// True when the last dot-separated label would be read as an IPv4 number,
// which makes the whole host an IPv4 address (or invalid).
bool ends_in_a_number(std::string_view input);

}  // namespace base::url::detail
