#pragma once
// What the runtime watchdog remembers of the page's pings and of its own
// reloads. The watchdog owns its rules; this is only the record, with the
// values a run starts from.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

struct RuntimeWatchdogState {
  std::vector<std::string> profile_ids;            // from the last ping, normalised
  std::string route = "/";                         // from the last ping, normalised
  std::optional<std::string> last_reload_route;    // as navigated, with the reload marker
  std::optional<std::chrono::steady_clock::time_point> last_ping;
  std::optional<std::chrono::steady_clock::time_point> last_reload;
  std::uint64_t reload_count = 0;                  // saturates
  bool visible = true;
  bool online = true;
  std::optional<bool> active;
};

}  // namespace desktop
