#pragma once
// The reply of `desktop_bootstrap` and `desktop_info`: where the launcher page
// sends the window, and what the page may know about how the program started.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/routes.h"

namespace desktop {
struct DesktopState;
}

namespace shell {

struct DesktopBootstrap {
  bool available = true;
  std::string platform;
  std::string web_url;
  std::optional<std::string> api_url;
  bool crash_recovery_available = false;
  bool recovered_from_crash = false;
  std::optional<std::uint32_t> crash_recovery_attempt;
};

// Compact JSON, keys in declaration order.
base::Result<std::string> to_json(const DesktopBootstrap& bootstrap);

// QEL_DESKTOP_RECOVERED_FROM_CRASH: exactly "1".
bool parse_recovered_from_crash(std::optional<std::string_view> value);
// QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT: an optional single "+", then one or more
// decimal digits and nothing else, at most 4294967295; leading zeros allowed.
std::optional<std::uint32_t> parse_crash_recovery_attempt(std::optional<std::string_view> value);

// Reads the settings, the environment and the crash-recovery slot afresh on
// every call; nothing is cached or written. Main thread.
base::Result<DesktopBootstrap> desktop_bootstrap(desktop::DesktopState& state,
                                                 const context::EnvLookup& env = context::process_environment);

}  // namespace shell
