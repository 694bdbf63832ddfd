#include "context/web_address.h"

#include "base/text.h"
#include "base/url/url.h"
#include "context/values.h"

namespace context {

namespace {

using base::url::Url;
namespace text = base::text;

constexpr std::string_view kInvalidWebUrl = "QEL_DESKTOP_WEB_URL must be a valid URL";
constexpr std::string_view kInsecureWebUrl =
    "QEL_DESKTOP_WEB_URL must use https outside debug builds except for loopback validation";

// The variable's value trimmed and without trailing slashes; none when unset,
// not UTF-8, or nothing is left.
std::optional<std::string> override_value(const EnvLookup& env, std::string_view name) {
  const std::optional<std::string> raw = env(name);
  if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view value = text::trim_trailing_slashes(text::trim(*raw));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// The address is used as the text it is, not as what the URL parser makes of
// it, so text the parser only reads after discarding part of it (C0 controls
// and spaces at either end, tabs and newlines anywhere) is not a usable
// address: appended to, it no longer parses, or it means something else.
bool parser_discards_part_of(std::string_view candidate) {
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  if (!candidate.empty() && (c0_or_space(candidate.front()) || c0_or_space(candidate.back()))) return true;
  return candidate.find_first_of("\t\n\r") != std::string_view::npos;
}

}  // namespace

base::Result<std::string> resolve_web_url(const EnvLookup& env) {
  if (auto candidate = override_value(env, kWebUrlVariable)) return validate_web_url(*candidate);
  return validate_web_url(text::trim_trailing_slashes(text::trim(kProductWebOrigin)));
}

base::Result<std::string> validate_web_url(std::string_view candidate) {
  if (parser_discards_part_of(candidate)) return base::fail(std::string(kInvalidWebUrl));
  const auto url = Url::parse(candidate);
  if (!url) return base::fail(std::string(kInvalidWebUrl));
  if (url->scheme() == "https" || (url->scheme() == "http" && url->is_loopback())) return std::string(candidate);
  return base::fail(std::string(kInsecureWebUrl));
}

std::string resolve_api_url(std::string_view web_url, const EnvLookup& env) {
  if (auto api = override_value(env, kApiUrlVariable)) return *api;
  return api_url_for(web_url);
}

std::string api_url_for(std::string_view web_url) {
  if (const auto url = Url::parse(web_url)) {
    const std::optional<std::string> host = url->host_string();
    if (host && text::ascii_iequals(*host, kProductWebDomain)) return std::string(kProductApiUrl);
  }
  return std::string(text::trim_trailing_slashes(web_url));
}

std::optional<LoopbackWebCapability> loopback_web_capability(std::string_view web_url) {
  const auto url = Url::parse(web_url);
  if (!url) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
  if (!url->is_loopback()) return std::nullopt;
  return LoopbackWebCapability{
      .identifier = std::string(kLoopbackCapabilityIdentifier),
      .window = std::string(kMainWindowLabel),
      .origin = url->origin(),
      .permission = std::string(kDesktopCommandsPermission),
  };
}

}  // namespace context
