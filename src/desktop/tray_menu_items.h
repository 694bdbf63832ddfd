#pragma once
// The tray menu's check items as DesktopState::tray_menu_items keeps them.
#include <memory>

#include "platform/app.h"

namespace desktop {

// Handles of the three check items of the current menu. The plain items live
// on inside the menu itself.
struct DesktopTrayMenuItems {
  std::shared_ptr<platform::MenuItem> start_with_windows;
  std::shared_ptr<platform::MenuItem> start_minimized;
  std::shared_ptr<platform::MenuItem> close_to_tray;
};

}  // namespace desktop
