/*
 * Builds the tray's five-item menu through the shell from one DesktopSettings snapshot and returns
 * it with handles to its three check items, which are looked up by identifier after the menu is
 * created. A failure to create the menu, or a check item that the created menu cannot find, comes
 * back as an error, so a caller that gets a value always holds three non-null check handles.
 */
#include "tray/tray_menu.h"

#include <string>
#include <vector>

namespace tray {

base::Result<DesktopTrayMenu> build_tray_menu(platform::App& app, const desktop::DesktopSettings& settings) {
  using Kind = platform::MenuItemSpec::Kind;
  std::vector<platform::MenuItemSpec> specs = {
      {std::string(kTrayItemOpen), "Open Qelora", Kind::Plain, true, false},
      {std::string(kTrayItemStartWithWindows), "Start at login", Kind::Check, true, settings.start_with_windows},
      {std::string(kTrayItemStartMinimized), "Start minimized", Kind::Check, settings.start_with_windows,
       settings.start_minimized},
      {std::string(kTrayItemCloseToTray), "Keep running in tray when closed", Kind::Check, true,
       settings.close_to_tray},
      {std::string(kTrayItemQuit), "Quit", Kind::Plain, true, false},
  };
  base::Result<std::shared_ptr<platform::Menu>> menu = app.create_menu(std::move(specs));
  // The shell's error is passed on unchanged.
  if (!menu) return base::fail(std::move(menu.error()));

  DesktopTrayMenu built{.menu = *menu, .items = {}};
  const auto handle = [&](std::string_view id) { return built.menu->item(std::string(id)); };
  built.items.start_with_windows = handle(kTrayItemStartWithWindows);
  built.items.start_minimized = handle(kTrayItemStartMinimized);
  built.items.close_to_tray = handle(kTrayItemCloseToTray);
  // Tested only after all three lookups; the first missing item, in menu order, names the error.
  for (auto [item, id] : {std::pair{built.items.start_with_windows, kTrayItemStartWithWindows},
                          std::pair{built.items.start_minimized, kTrayItemStartMinimized},
                          std::pair{built.items.close_to_tray, kTrayItemCloseToTray}}) {
    if (!item) return base::fail("the tray menu has no item " + std::string(id));
  }
  return built;
}

}  // namespace tray
