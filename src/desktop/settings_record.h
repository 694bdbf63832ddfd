#pragma once
// The user's desktop preferences as one record: the live copy in
// DesktopState::settings and what desktop-settings.json holds. Its reading,
// writing and changing are in settings.h.
#include <string>

namespace desktop {

// JSON keys: startWithWindows, startMinimized, closeToTray, lastRoute.
struct DesktopSettings {
  bool start_with_windows = false;
  bool start_minimized = false;  // true only while start_with_windows is
  bool close_to_tray = true;
  std::string last_route = "/trade";  // already normalised when the page reported it

  bool operator==(const DesktopSettings&) const = default;
};

}  // namespace desktop
