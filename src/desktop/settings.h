#pragma once
// The user's desktop preferences: start at login, start minimized, keep
// running in the tray, and the last in-app route. One live copy sits in
// DesktopState::settings; the file `desktop-settings.json` in the
// configuration directory follows every successful save.
//
// The page, the tray and the engine all change settings through
// apply_desktop_settings_patch, so every change has the same effects: login
// item, file, tray menu, and the `qel-desktop-settings-changed` page event.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/read.h"
#include "base/result.h"
#include "desktop/settings_record.h"
#include "platform/app.h"

namespace desktop {

struct DesktopState;

inline constexpr std::string_view kSettingsFileName = "desktop-settings.json";
inline constexpr std::string_view kSettingsChangedEvent = "qel-desktop-settings-changed";

// Each flag: absent (missing or null in JSON) leaves the setting as it is.
struct DesktopSettingsPatch {
  std::optional<bool> start_with_windows;
  std::optional<bool> start_minimized;
  std::optional<bool> close_to_tray;
};

// The settings as the page, the tray and the engine see them; never the route.
struct DesktopSettingsResponse {
  bool available = true;
  std::string platform;  // this build's platform name, "linux"
  bool start_with_windows = false;
  bool start_minimized = false;
  bool close_to_tray = true;

  bool operator==(const DesktopSettingsResponse&) const = default;
};

DesktopSettingsResponse settings_response(const DesktopSettings& settings);
// {"available":true,"platform":"linux","startWithWindows":false,"startMinimized":false,"closeToTray":true}
nlohmann::ordered_json to_json(const DesktopSettingsResponse& response);

// The command argument / engine request: an object with the three optional
// flags (other keys ignored) or an array of exactly three (null or boolean).
// Errors name "struct DesktopSettingsPatch".
base::Result<DesktopSettingsPatch> read_desktop_settings_patch(const base::json::Value& value);

// The file's read form: an object with the three booleans and an optional
// lastRoute string (any key order, other keys ignored), or an array of three
// or four in key order. Duplicate keys, trailing text, wrong types (lastRoute
// null included) fail. Errors name "struct DesktopSettings".
base::Result<DesktopSettings> read_desktop_settings(std::string_view text);
// The file's written form: the four keys in order, two-space indent, no final line feed.
base::Result<std::string> write_desktop_settings(const DesktopSettings& settings);

// <configuration directory>/desktop-settings.json.
// "Unable to resolve desktop settings directory: <e>". Any thread.
base::Result<std::filesystem::path> settings_path(const platform::App& app);

// The saved settings, or the defaults when the file is missing, unreadable,
// not UTF-8 or not in the read form. Reports nothing and never rewrites the
// file. Any thread.
DesktopSettings load_settings(const platform::App& app);

// Writes the settings file, creating its directory. Any thread. Errors:
// "Unable to create desktop settings directory: <e>",
// "Unable to serialize desktop settings: <e>", "Unable to write desktop settings: <e>".
base::Status save_settings(const platform::App& app, const DesktopSettings& settings);

// The current settings. "Desktop settings lock is unavailable" when poisoned. Any thread.
base::Result<DesktopSettingsResponse> desktop_settings_get(DesktopState& state);

// apply_desktop_settings_patch, answered as the response. Any thread.
base::Result<DesktopSettingsResponse> desktop_settings_set(platform::App& app, DesktopState& state,
                                                           const DesktopSettingsPatch& patch);

// Serves the engine's "desktop.settings.get" and "desktop.settings.set" (its
// params carry the patch under "patch"), answered as JSON with keys sorted.
// Errors: "Desktop settings lock is unavailable" without the model,
// "Invalid desktop settings patch: <e>", and those of desktop_settings_set.
base::Result<base::json::Value> serve_settings_request(platform::App& app, DesktopState* state,
                                                       const std::string& method, const base::json::Value& params);

// Applies the patch, in order, stopping at the first failure:
//   1. under the settings lock: the flags (start minimized only while start at
//      login; turning start at login off clears it), then a copy;
//   2. when the patch names startWithWindows: the login item follows it
//      ("Unable to enable Start at login: <e>" / "Unable to disable ...");
//   3. save_settings(copy);
//   4. when the tray "main" exists: a rebuilt menu on it, and its check items
//      in DesktopState::tray_menu_items ("Unable to build tray menu: <e>",
//      "Unable to update tray menu: <e>", "Desktop tray menu lock is unavailable");
//   5. the `qel-desktop-settings-changed` event in every window's page, errors ignored.
// Returns the patched settings. A failure after step 1 leaves memory patched.
// Any thread: tray and window work runs on the main thread (post_and_wait
// from other threads); no slot is held while waiting for it.
base::Result<DesktopSettings> apply_desktop_settings_patch(platform::App& app, DesktopState& state,
                                                           const DesktopSettingsPatch& patch);

}  // namespace desktop
