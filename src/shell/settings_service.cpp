#include "shell/settings_service.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/json/write.h"
#include "base/text.h"
#include "desktop/desktop_state.h"
#include "tray/tray_menu.h"

namespace shell {

using desktop::DesktopSettings;
using desktop::DesktopSettingsPatch;
using desktop::DesktopSettingsResponse;
using desktop::DesktopState;
using desktop::kSettingsLockUnavailable;

namespace {

namespace json = base::json;

// Window and tray objects belong to the main thread; a patch from an engine
// request thread hands that part over and waits for it.
void run_on_main_thread(platform::App& app, const std::function<void()>& work) {
  if (app.on_main_thread()) {
    work();
  } else {
    app.post_and_wait(work);
  }
}

// Step 4 of a patch: a fresh menu for the tray, and its check items kept.
base::Status refresh_tray_menu(platform::App& app, DesktopState& state, const DesktopSettings& settings) {
  const std::shared_ptr<platform::TrayIcon> tray = app.tray(std::string(tray::kMainTrayId));
  if (!tray) return base::ok();
  base::Result<tray::DesktopTrayMenu> built = tray::build_tray_menu(app, settings);
  if (!built) return base::fail("Unable to build tray menu: " + built.error());
  if (auto set = tray->set_menu(built->menu); !set) return base::fail("Unable to update tray menu: " + set.error());
  auto items = state.tray_menu_items.lock();
  if (items.poisoned()) return base::fail(std::string(desktop::kTrayMenuLockUnavailable));
  *items = std::make_shared<tray::DesktopTrayMenuItems>(std::move(built->items));
  return base::ok();
}

// Step 5: every page hears of the change. A page that cannot run the script
// (gone, still loading) picks the settings up with its next bootstrap.
void announce_settings(platform::App& app, const DesktopSettings& settings) {
  const base::Result<std::string> detail = json::compact(desktop::to_json(desktop::settings_response(settings)));
  if (!detail) return;
  const std::string script = "window.dispatchEvent(new CustomEvent('" + std::string(desktop::kSettingsChangedEvent) +
                             "', { detail: " + *detail + " }));";
  for (const std::shared_ptr<platform::Window>& window : app.windows()) {
    if (window) (void)window->webview().eval(script);
  }
}

}  // namespace

base::Result<std::filesystem::path> settings_path(const platform::App& app) {
  base::Result<std::filesystem::path> dir = app.config_dir();
  if (!dir) return base::fail("Unable to resolve desktop settings directory: " + dir.error());
  return *dir / desktop::kSettingsFileName;
}

DesktopSettings load_settings(const platform::App& app) {
  const base::Result<std::filesystem::path> path = settings_path(app);
  if (!path) return {};
  const base::Result<std::string> bytes = base::fs::read_small_file(*path);
  if (!bytes || !base::text::is_valid_utf8(*bytes)) return {};
  base::Result<DesktopSettings> settings = desktop::read_desktop_settings(*bytes);
  if (!settings) return {};
  return std::move(*settings);
}

base::Status save_settings(const platform::App& app, const DesktopSettings& settings) {
  const base::Result<std::filesystem::path> path = settings_path(app);
  if (!path) return base::fail(path.error());
  if (auto made = base::fs::create_directories(path->parent_path()); !made)
    return base::fail("Unable to create desktop settings directory: " + made.error());
  const base::Result<std::string> text = desktop::write_desktop_settings(settings);
  if (!text) return base::fail("Unable to serialize desktop settings: " + text.error());
  // The new content goes to a temporary file beside the settings file and is
  // renamed over it, instead of rewriting the file in place: a crash, a full
  // disk or a second save at the same moment then leaves either the old or the
  // new settings, complete, and never a truncated file that the next start
  // would throw away for the defaults.
  if (auto written = base::fs::write_file_atomic(*path, *text); !written)
    return base::fail("Unable to write desktop settings: " + written.error());
  return base::ok();
}

void refresh_login_item(platform::App& app, const DesktopSettings& settings) {
  if (!settings.start_with_windows) return;
  if (auto r = app.login_item().refresh(); !r)
    base::text::write_stderr_line("Unable to update Start at login: " + r.error());
}

base::Result<DesktopSettingsResponse> desktop_settings_get(DesktopState& state) {
  auto settings = state.settings.lock();
  if (settings.poisoned()) return base::fail(std::string(kSettingsLockUnavailable));
  return desktop::settings_response(*settings);
}

base::Result<DesktopSettingsResponse> desktop_settings_set(platform::App& app, DesktopState& state,
                                                           const DesktopSettingsPatch& patch) {
  base::Result<DesktopSettings> patched = apply_desktop_settings_patch(app, state, patch);
  if (!patched) return base::fail(std::move(patched.error()));
  return desktop::settings_response(*patched);
}

base::Result<DesktopSettings> apply_desktop_settings_patch(platform::App& app, DesktopState& state,
                                                           const DesktopSettingsPatch& patch) {
  DesktopSettings copy;
  {
    auto settings = state.settings.lock();
    if (settings.poisoned()) return base::fail(std::string(kSettingsLockUnavailable));
    *settings = desktop::patch_desktop_settings(std::move(*settings), patch);
    copy = *settings;
  }

  // Only a patch that names the flag touches the login item, even when the
  // value did not change: that is how a user repairs a login item removed
  // behind the program's back.
  if (patch.start_with_windows) {
    platform::LoginItem& login_item = app.login_item();
    if (copy.start_with_windows) {
      if (auto r = login_item.enable(); !r) return base::fail("Unable to enable Start at login: " + r.error());
    } else {
      if (auto r = login_item.disable(); !r) return base::fail("Unable to disable Start at login: " + r.error());
    }
  }

  if (auto saved = save_settings(app, copy); !saved) return base::fail(std::move(saved.error()));

  base::Status tray = base::ok();
  run_on_main_thread(app, [&] {
    tray = refresh_tray_menu(app, state, copy);
    if (tray) announce_settings(app, copy);
  });
  if (!tray) return base::fail(std::move(tray.error()));
  return copy;
}

base::Result<base::json::Value> serve_settings_request(platform::App& app, DesktopState* state, SettingsRequest request,
                                                       const base::json::Value& params) {
  if (!state) return base::fail(std::string(kSettingsLockUnavailable));
  base::Result<DesktopSettingsResponse> response = base::fail(std::string(kSettingsLockUnavailable));
  if (request == SettingsRequest::Get) {
    response = desktop_settings_get(*state);
  } else {
    static const base::json::Value kNull = nullptr;
    const base::json::Value* patch_value = &kNull;
    if (params.is_object())
      if (auto found = params.find("patch"); found != params.end()) patch_value = &*found;
    auto patch = desktop::read_desktop_settings_patch(*patch_value);
    if (!patch) return base::fail("Invalid desktop settings patch: " + patch.error());
    response = desktop_settings_set(app, *state, *patch);
  }
  if (!response) return base::fail(response.error());
  auto text = base::json::compact(desktop::to_json(*response));
  if (!text) return base::fail(text.error());
  return base::json::parse_strict(*text);
}

}  // namespace shell
