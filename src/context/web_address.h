#pragma once
// The rules for the two base addresses the program works against (the web
// application the main window shows, and its API), from the variables and the
// built-in values, and the command grant a loopback web address gets. The run's
// configuration (context/run_config.h) applies them once per run.
//
// Pure functions of what they are given; any thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace context {

inline constexpr std::string_view kWebUrlVariable = "QEL_DESKTOP_WEB_URL";
inline constexpr std::string_view kApiUrlVariable = "QEL_DESKTOP_API_URL";

// Reads one environment variable: its raw bytes, or nullopt when unset. The
// composition root hands in the process's; tests, a map.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The web address: QEL_DESKTOP_WEB_URL when set to valid UTF-8 that is not
// empty after trimming white space and trailing slashes, else the built-in
// product origin; then validate_web_url. A set but invalid override is an
// error, never a fall back.
base::Result<std::string> resolve_web_url(const EnvLookup& env);

// Accepts an absolute https URL, or http on a loopback host, and returns the
// candidate unchanged (not re-serialised). The candidate must parse as the
// text it is: a C0 control or space at either end, or a tab or newline
// anywhere, makes it invalid. Errors:
// "QEL_DESKTOP_WEB_URL must be a valid URL",
// "QEL_DESKTOP_WEB_URL must use https outside debug builds except for loopback validation".
base::Result<std::string> validate_web_url(std::string_view candidate);

// The API address: QEL_DESKTOP_API_URL (trimmed, trailing slashes removed,
// not validated) when set and not empty; else api_url_for. Never fails.
std::string resolve_api_url(std::string_view web_url, const EnvLookup& env);
// The API address of a web address: the product API address when its host is
// the product web domain (ASCII case-insensitive, whole host); else the web
// address without trailing slashes.
std::string api_url_for(std::string_view web_url);

// A run-time grant of the desktop commands to one more origin.
struct LoopbackWebCapability {
  std::string identifier;  // "loopback-web-app"
  std::string window;      // "main"
  std::string origin;      // ASCII serialisation, e.g. "http://localhost:5173"
  std::string permission;  // "desktop-commands"
};

// The grant for a web address on a loopback host (http or https); none when
// the web address does not parse or sit on a loopback host.
std::optional<LoopbackWebCapability> loopback_web_capability(std::string_view web_url);

}  // namespace context
