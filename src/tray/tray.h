#pragma once
// The tray icon "main": its setup, its two handlers and the three tray
// commands. The icon holds no settings of its own; every mark is computed from
// DesktopSettings and every change goes through the settings patch the shell
// hands in.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json/read.h"
#include "base/result.h"
#include "desktop/settings.h"
#include "platform/app.h"
#include "tray/tray_menu.h"

namespace desktop {
struct DesktopState;
}

namespace tray {

// Applies a settings patch with all its effects (the shell's settings
// service, which also rebuilds this menu), giving the patched settings.
using ApplySettingsPatch = std::function<base::Result<desktop::DesktopSettings>(platform::App&, desktop::DesktopState&,
                                                                                const desktop::DesktopSettingsPatch&)>;

// What the tray's items do to the main window, the application and the
// settings. The window's code and the settings service build on this
// module, so they hand these in.
struct TrayActions {
  // Shows the main window, unminimized and focused. Main thread.
  std::function<void(platform::App&)> show_main_window;
  // The orderly quit. Main thread.
  std::function<void(platform::App&)> quit;
  // What a check item does to the settings. Any thread.
  ApplySettingsPatch apply_settings_patch;
  // The desktop's word on whether a status area shows the icon
  // (TrayIcon::on_host_change). Main thread.
  std::function<void(platform::App&, bool has_host)> host_changed;
};

// One check item as the menu shows it. JSON: {"checked":…,"enabled":…}.
struct DesktopTrayCheckState {
  bool checked = false;
  bool enabled = false;
  bool operator==(const DesktopTrayCheckState&) const = default;
};

// Reply of desktop_tray_menu_state: the three check items in menu order.
struct DesktopTrayMenuState {
  DesktopTrayCheckState start_with_windows;
  DesktopTrayCheckState start_minimized;
  DesktopTrayCheckState close_to_tray;
};
nlohmann::ordered_json to_json(const DesktopTrayMenuState& state);

// Argument `toggle` of desktop_tray_menu_toggle: {"itemId": "..."} or ["..."].
struct DesktopTrayMenuToggle {
  std::string item_id;
};
base::Result<DesktopTrayMenuToggle> read_desktop_tray_menu_toggle(const base::json::Value& value);

inline constexpr std::string_view kTrayTooltipInvalid =
    "Tray tooltip must be at most 127 UTF-16 units without null characters";
inline constexpr std::size_t kTrayTooltipMaxUtf16 = 127;

// The setup step's tray, after the main window: the menu from the current settings (the defaults
// when the state is absent or its lock poisoned), its check items kept in
// DesktopState::tray_menu_items when that slot can be had, then the tray icon
// "main" with both handlers, which keep `state`, and its host listener. The
// shell's error ends start-up. Main thread.
base::Status setup_tray(platform::App& app, std::shared_ptr<desktop::DesktopState> state, TrayActions actions);

// Every menu event of the application: "open" shows the main window, "quit"
// quits, a check item patches its one flag to the opposite of the settings'
// value (failures dropped; nothing without the state); anything else is
// ignored. Main thread.
void handle_tray_menu_event(platform::App& app, desktop::DesktopState* state, const TrayActions& actions,
                            const std::string& item_id);

// A released left click shows the main window; every other pointer event is
// ignored. Main thread.
void handle_tray_click_event(platform::App& app, const TrayActions& actions, const platform::TrayIconEvent& event);

// The live marks of one check item. `id` names it in the error texts.
base::Result<DesktopTrayCheckState> tray_check_state(const platform::MenuItem& item, std::string_view id);

// Commands. Main thread.
base::Result<DesktopTrayMenuState> desktop_tray_menu_state(desktop::DesktopState& state);
// The toggle's patch goes through `apply`.
base::Result<desktop::DesktopSettingsResponse> desktop_tray_menu_toggle(platform::App& app,
                                                                        desktop::DesktopState& state,
                                                                        const ApplySettingsPatch& apply,
                                                                        const DesktopTrayMenuToggle& toggle);
base::Status desktop_tray_set_tooltip(platform::App& app, const std::optional<std::string>& text);

}  // namespace tray
