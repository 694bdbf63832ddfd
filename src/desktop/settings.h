#pragma once
// The user's desktop preferences: start at login, start minimized, keep
// running in the tray, and the last in-app route. One live copy sits in
// DesktopState::settings; the file `desktop-settings.json` in the
// configuration directory follows every successful save.
//
// This is the model's part: the records, the patch rule and the JSON forms.
// Applying a patch with its effects (login item, file, tray menu, page event)
// and reading and writing the file is the shell's settings service.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/read.h"
#include "base/result.h"
#include "desktop/settings_record.h"

namespace desktop {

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

// The patch rule: the flags the patch names, start minimized only while start
// at login (turning start at login off clears it); lastRoute is kept.
DesktopSettings patch_desktop_settings(DesktopSettings settings, const DesktopSettingsPatch& patch);

}  // namespace desktop
