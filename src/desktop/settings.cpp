/*
 * Turns the desktop settings record into its JSON forms and applies patches to it. Each form is a
 * json::Fields table, built once as a function-local static and reused on every call: the page's
 * response is written with required keys, the patch is read with optional keys, and the file form
 * is both read and written through one shared table. patch_desktop_settings changes its own copy,
 * so the caller's settings stay as they were until it stores the result.
 */
#include "desktop/settings.h"

#include <string>

#include "base/json/fields.h"
#include "base/json/write.h"
#include "context/values.h"

namespace desktop {

namespace json = base::json;

DesktopSettingsResponse settings_response(const DesktopSettings& settings) {
  // The platform comes from context::kPlatform, not from the settings, and last_route is never
  // copied in.
  return DesktopSettingsResponse{
      .available = true,
      .platform = std::string(context::kPlatform),
      .start_with_windows = settings.start_with_windows,
      .start_minimized = settings.start_minimized,
      .close_to_tray = settings.close_to_tray,
  };
}

nlohmann::ordered_json to_json(const DesktopSettingsResponse& response) {
  static const auto fields = json::Fields<DesktopSettingsResponse>("struct DesktopSettingsResponse")
                                 .required("available", &DesktopSettingsResponse::available)
                                 .required("platform", &DesktopSettingsResponse::platform)
                                 .required("startWithWindows", &DesktopSettingsResponse::start_with_windows)
                                 .required("startMinimized", &DesktopSettingsResponse::start_minimized)
                                 .required("closeToTray", &DesktopSettingsResponse::close_to_tray);
  return fields.write(response);
}

base::Result<DesktopSettingsPatch> read_desktop_settings_patch(const json::Value& value) {
  static const auto fields = json::Fields<DesktopSettingsPatch>("struct DesktopSettingsPatch")
                                 .optional("startWithWindows", &DesktopSettingsPatch::start_with_windows)
                                 .optional("startMinimized", &DesktopSettingsPatch::start_minimized)
                                 .optional("closeToTray", &DesktopSettingsPatch::close_to_tray);
  return fields.read(value);
}

namespace {

// The file's form, both ways.
const json::Fields<DesktopSettings>& settings_file_fields() {
  // One table serves both directions: its key order is the written key order. lastRoute is
  // defaulted, so a file that lacks it still reads.
  static const auto fields = json::Fields<DesktopSettings>("struct DesktopSettings")
                                 .required("startWithWindows", &DesktopSettings::start_with_windows)
                                 .required("startMinimized", &DesktopSettings::start_minimized)
                                 .required("closeToTray", &DesktopSettings::close_to_tray)
                                 .defaulted("lastRoute", &DesktopSettings::last_route);
  return fields;
}

}  // namespace

base::Result<DesktopSettings> read_desktop_settings(std::string_view text) {
  return settings_file_fields().parse(text);
}

base::Result<std::string> write_desktop_settings(const DesktopSettings& settings) {
  return json::pretty(settings_file_fields().write(settings));
}

DesktopSettings patch_desktop_settings(DesktopSettings settings, const DesktopSettingsPatch& patch) {
  if (patch.start_with_windows) {
    settings.start_with_windows = *patch.start_with_windows;
    // Turning start at login off also clears start minimized.
    if (!settings.start_with_windows) settings.start_minimized = false;
  }
  // This runs after the start-at-login flag has been applied, so it sees the new value. For
  // example, {startWithWindows:false, startMinimized:true} leaves start_minimized false, while
  // {true, true} sets both.
  if (patch.start_minimized) settings.start_minimized = settings.start_with_windows && *patch.start_minimized;
  if (patch.close_to_tray) settings.close_to_tray = *patch.close_to_tray;
  return settings;
}

}  // namespace desktop
