#pragma once
// The sign-in navigation window: while `started_at` is set and younger than
// the window's length, top-level https pages of any origin may show in the
// main window so that a sign-in with an outside identity provider can finish
// there. The navigation policy owns its rules.
#include <chrono>
#include <optional>

namespace desktop {

struct SignInNavigationWindow {
  std::optional<std::chrono::steady_clock::time_point> started_at;
};

}  // namespace desktop
