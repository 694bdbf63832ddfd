#pragma once
// The settings service: the one place a settings change takes effect. The
// page, the tray and the engine all change settings through
// apply_desktop_settings_patch, so every change has the same effects: login
// item, file, tray menu, and the `qel-desktop-settings-changed` page event.
// The records, the patch rule and the file's form are the model's
// (desktop/settings.h); this adds the file, the tray and the pages.
#include <filesystem>

#include "base/json/read.h"
#include "base/result.h"
#include "desktop/settings.h"
#include "platform/app.h"

namespace desktop {
struct DesktopState;
}

namespace shell {

// <configuration directory>/desktop-settings.json.
// "Unable to resolve desktop settings directory: <e>". Any thread.
base::Result<std::filesystem::path> settings_path(const platform::App& app);

// The saved settings, or the defaults when the file is missing, unreadable,
// not UTF-8 or not in the read form. Reports nothing and never rewrites the
// file. Any thread.
desktop::DesktopSettings load_settings(const platform::App& app);

// Writes the settings file, creating its directory. Any thread. Errors:
// "Unable to create desktop settings directory: <e>",
// "Unable to serialize desktop settings: <e>", "Unable to write desktop settings: <e>".
base::Status save_settings(const platform::App& app, const desktop::DesktopSettings& settings);

// At start-up, while Start at login is on: a login item that starts another
// program than this one (written by a build tree's or an earlier install's)
// is pointed at this one. The setting stays as it is; a failure is reported
// ("Unable to update Start at login: <e>") and the start goes on. Any thread.
void refresh_login_item(platform::App& app, const desktop::DesktopSettings& settings);

// The current settings. "Desktop settings lock is unavailable" when poisoned. Any thread.
base::Result<desktop::DesktopSettingsResponse> desktop_settings_get(desktop::DesktopState& state);

// apply_desktop_settings_patch, answered as the response. Any thread.
base::Result<desktop::DesktopSettingsResponse> desktop_settings_set(platform::App& app, desktop::DesktopState& state,
                                                                    const desktop::DesktopSettingsPatch& patch);

// What the engine may ask of the settings.
enum class SettingsRequest { Get, Set };

// Serves the engine's settings requests (a set's params carry the patch under
// "patch"), answered as JSON with keys sorted. Errors: "Desktop settings lock
// is unavailable" without the model, "Invalid desktop settings patch: <e>",
// and those of desktop_settings_set.
base::Result<base::json::Value> serve_settings_request(platform::App& app, desktop::DesktopState* state,
                                                       SettingsRequest request, const base::json::Value& params);

// Applies the patch, in order, stopping at the first failure:
//   1. under the settings lock: desktop::patch_desktop_settings, then a copy;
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
base::Result<desktop::DesktopSettings> apply_desktop_settings_patch(platform::App& app, desktop::DesktopState& state,
                                                                    const desktop::DesktopSettingsPatch& patch);

}  // namespace shell
