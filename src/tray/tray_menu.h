#pragma once
// The tray icon's menu: "Open Qelora", three check items for the desktop
// settings, "Quit". The marks always come from DesktopSettings; the tray has
// no state of its own.
#include <memory>
#include <string_view>

#include "base/result.h"
#include "desktop/settings_record.h"
#include "platform/app.h"

namespace tray {

// The tray icon's identifier in the shell's tray registry.
inline constexpr std::string_view kMainTrayId = "main";

// Menu item identifiers (also the menu-event identifiers).
inline constexpr std::string_view kTrayItemOpen = "open";
inline constexpr std::string_view kTrayItemStartWithWindows = "start_with_windows";
inline constexpr std::string_view kTrayItemStartMinimized = "start_minimized";
inline constexpr std::string_view kTrayItemCloseToTray = "close_to_tray";
inline constexpr std::string_view kTrayItemQuit = "quit";

// Handles of the three check items of a menu, as DesktopState::tray_menu_items
// keeps them for the current one. The plain items live on inside the menu itself.
struct DesktopTrayMenuItems {
  std::shared_ptr<platform::MenuItem> start_with_windows;
  std::shared_ptr<platform::MenuItem> start_minimized;
  std::shared_ptr<platform::MenuItem> close_to_tray;
};

struct DesktopTrayMenu {
  std::shared_ptr<platform::Menu> menu;
  DesktopTrayMenuItems items;
};

// The five items in order, checked and enabled from `settings` ("Start
// minimized" is enabled only while start at login is on). Returns the shell's
// error when the menu cannot be made. Main thread.
base::Result<DesktopTrayMenu> build_tray_menu(platform::App& app, const desktop::DesktopSettings& settings);

}  // namespace tray
