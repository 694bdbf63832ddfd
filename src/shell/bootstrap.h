#pragma once
// The reply of `desktop_bootstrap` and `desktop_info`: where the launcher page
// sends the window, and what the page may know about how the program started.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "context/run_config.h"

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

// The run's addresses and relaunch flags, with the settings and the
// crash-recovery slot read afresh on every call; nothing is cached or
// written. Main thread.
base::Result<DesktopBootstrap> desktop_bootstrap(desktop::DesktopState& state, const context::RunConfig& run);

}  // namespace shell
