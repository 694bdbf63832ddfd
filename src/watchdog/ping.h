#pragma once
// The page's liveness report: which profiles it runs, where it is, whether it
// is visible and online. Each ping arms (or disarms) the watchdog task and
// ends the sign-in navigation window once the page is off the sign-in pages.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/read.h"
#include "base/result.h"

namespace desktop {
struct DesktopState;
}

namespace watchdog {

// The argument `ping` of command `desktop_runtime_watchdog_ping`.
struct DesktopRuntimeWatchdogPing {
  std::optional<bool> active;  // missing or null: absent
  std::vector<std::string> profile_ids;
  std::string route;
  bool visible = true;
  bool online = true;
};

// An object with the keys active (optional boolean), profileIds, route,
// visible and online (other keys ignored), or an array of exactly those five
// in that order. Errors name "struct DesktopRuntimeWatchdogPing".
base::Result<DesktopRuntimeWatchdogPing> read_desktop_runtime_watchdog_ping(const base::json::Value& value);

// The reply: what the watchdog now holds.
struct DesktopRuntimeWatchdogStatus {
  bool available = true;
  bool active = false;  // true only for a stored true
  std::vector<std::string> profile_ids;
  std::string route;
  std::uint64_t reload_count = 0;
  std::optional<std::string> last_reload_route;
};

// Compact JSON, keys in declaration order:
// {"available":true,"active":..,"profileIds":[..],"route":..,"reloadCount":..,"lastReloadRoute":..|null}
base::Result<std::string> to_json(const DesktopRuntimeWatchdogStatus& status);

// Longest route a ping may store, in Unicode scalar values.
inline constexpr std::size_t kPingRouteLimit = 160;

// The ping with its identifiers trimmed, emptied ones dropped, sorted by byte
// and made unique; its route trimmed and cut to kPingRouteLimit when it
// begins with '/', else "/"; and a claim of activity without identifiers
// turned into false.
DesktopRuntimeWatchdogPing normalize_runtime_watchdog_ping(DesktopRuntimeWatchdogPing ping);

// Command `desktop_runtime_watchdog_ping`: stores the normalised ping with its
// arrival time `now` and answers the stored values. A ping that is not armed
// (activity absent or false) forgets the last reload, so the next stall
// reloads without waiting for the gap. A route outside the sign-in pages ends
// the sign-in navigation window first, even when the ping then fails with
// "Desktop runtime watchdog lock is unavailable". Main thread (any thread is safe).
base::Result<DesktopRuntimeWatchdogStatus> desktop_runtime_watchdog_ping(
    desktop::DesktopState& state, const DesktopRuntimeWatchdogPing& ping,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace watchdog
