/*
 * Builds the tray icon and its menu from the desktop settings, sends menu and icon events to the
 * window actions handed in, and serves the page's commands that read the check items' marks,
 * toggle one, and set the tooltip. setup_tray runs on the main thread and stores the built item
 * handles in the model's tray_menu_items slot, which desktop_tray_menu_state later reads. Every
 * toggle, from the menu or from the page, derives the new flag from the current settings through
 * toggle_patch and goes through an apply callback. A poisoned settings lock makes the menu paths
 * fall back to default settings, while the page's toggle command fails.
 */
#include "tray/tray.h"

#include <memory>
#include <tuple>
#include <utility>

#include "base/json/write.h"
#include "base/text.h"
#include "desktop/desktop_state.h"
#include "platform/thread_check.h"

namespace tray {

using desktop::DesktopSettings;
using desktop::DesktopSettingsPatch;
using desktop::DesktopSettingsResponse;
using desktop::DesktopState;
using desktop::kSettingsLockUnavailable;
using desktop::kTrayMenuLockUnavailable;
using desktop::settings_response;

namespace {

// Made once from kMainTrayId; setup and the tooltip command both use it, so they address the same
// icon.
const std::string kMainTray(kMainTrayId);

nlohmann::ordered_json to_json(const DesktopTrayCheckState& state) {
  // ordered_json keeps insertion order, so the page sees checked before enabled.
  nlohmann::ordered_json out;
  out["checked"] = state.checked;
  out["enabled"] = state.enabled;
  return out;
}

// The patch that turns the named check item's flag over, or none for an id
// that is not a check item's.
std::optional<DesktopSettingsPatch> toggle_patch(std::string_view item_id, const DesktopSettings& current) {
  DesktopSettingsPatch patch;
  // For example, with close_to_tray true in the settings, the close-to-tray id gives a patch that
  // sets it to false.
  if (item_id == kTrayItemStartWithWindows)
    patch.start_with_windows = !current.start_with_windows;
  else if (item_id == kTrayItemStartMinimized)
    patch.start_minimized = !current.start_minimized;
  else if (item_id == kTrayItemCloseToTray)
    patch.close_to_tray = !current.close_to_tray;
  else
    return std::nullopt;
  return patch;
}

bool is_released_left_click(const platform::TrayIconEvent& event) {
  using Event = platform::TrayIconEvent;
  // Only the release counts, so a left click shows the window once rather than on both press and
  // release.
  return event.kind == Event::Kind::Click && event.button == Event::Button::Left &&
         event.state == Event::ButtonState::Up;
}

}  // namespace

nlohmann::ordered_json to_json(const DesktopTrayMenuState& state) {
  // Keys come out in the order startWithWindows, startMinimized, closeToTray.
  nlohmann::ordered_json out;
  out["startWithWindows"] = to_json(state.start_with_windows);
  out["startMinimized"] = to_json(state.start_minimized);
  out["closeToTray"] = to_json(state.close_to_tray);
  return out;
}

base::Result<DesktopTrayMenuToggle> read_desktop_tray_menu_toggle(const base::json::Value& value) {
  DesktopTrayMenuToggle toggle;
  // itemId is required; a value without it fails with the record's error.
  const auto read = base::json::Record("struct DesktopTrayMenuToggle").required("itemId", toggle.item_id).read(value);
  if (!read) return base::fail(read.error());
  return toggle;
}

base::Status setup_tray(platform::App& app, std::shared_ptr<DesktopState> state, TrayActions actions) {
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  // Without the model, or with a poisoned lock, the menu is built from default-constructed
  // settings.
  DesktopSettings settings;
  if (state) {
    auto guard = state->settings.lock();
    if (!guard.poisoned()) settings = *guard;
  }

  base::Result<DesktopTrayMenu> built = build_tray_menu(app, settings);
  if (!built) return base::fail(std::move(built.error()));

  // Without the slot the tray still comes up; only the menu-state command
  // then has nothing to read.
  if (state) {
    auto items = state->tray_menu_items.lock();
    // Keeps its own copy of the handles in a fresh shared_ptr, replacing any set stored before.
    if (!items.poisoned()) *items = std::make_shared<DesktopTrayMenuItems>(built->items);
  }

  // The callbacks hold the app by pointer and share ownership of the model, so the model stays
  // alive while the tray keeps them.
  platform::App* shell_app = &app;
  auto tray = app.create_tray(
      kMainTray, built->menu,
      [shell_app, state, actions](const std::string& item_id) {
        handle_tray_menu_event(*shell_app, state.get(), actions, item_id);
      },
      [shell_app, actions](const platform::TrayIconEvent& event) {
        handle_tray_click_event(*shell_app, actions, event);
      });
  if (!tray) return base::fail(std::move(tray.error()));
  (*tray)->on_host_change([shell_app, actions](bool has_host) {
    // A missing host_changed action ignores the change.
    if (actions.host_changed) actions.host_changed(*shell_app, has_host);
  });
  return base::ok();
}

void handle_tray_menu_event(platform::App& app, DesktopState* state, const TrayActions& actions,
                            const std::string& item_id) {
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  if (item_id == kTrayItemOpen) {
    if (actions.show_main_window) actions.show_main_window(app);
    return;
  }
  if (item_id == kTrayItemQuit) {
    if (actions.quit) actions.quit(app);
    return;
  }
  // Open and quit work without the model; the check items then do nothing.
  if (!state) return;
  DesktopSettings current;
  {
    auto settings = state->settings.lock();
    // The patch below meets the same poisoned lock and changes nothing.
    if (!settings.poisoned()) current = *settings;
  }
  // The new value comes from the settings, never from the item's own mark,
  // which a desktop may have flipped by itself. A failure is not reported:
  // the menu rebuilt by the next successful change shows the settings again.
  if (!actions.apply_settings_patch) return;
  // An id that is not open, quit or a check item gives no patch and is ignored.
  if (auto patch = toggle_patch(item_id, current)) (void)actions.apply_settings_patch(app, *state, *patch);
}

void handle_tray_click_event(platform::App& app, const TrayActions& actions, const platform::TrayIconEvent& event) {
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  // Other buttons, presses and other event kinds do nothing.
  if (is_released_left_click(event) && actions.show_main_window) actions.show_main_window(app);
}

base::Result<DesktopTrayCheckState> tray_check_state(const platform::MenuItem& item, std::string_view id) {
  // Checked is read before enabled; either failure names the item's id.
  const base::Result<bool> checked = item.is_checked();
  if (!checked)
    return base::fail("Unable to read tray menu item '" + std::string(id) + "' checked state: " + checked.error());
  const base::Result<bool> enabled = item.is_enabled();
  if (!enabled)
    return base::fail("Unable to read tray menu item '" + std::string(id) + "' enabled state: " + enabled.error());
  return DesktopTrayCheckState{.checked = *checked, .enabled = *enabled};
}

base::Result<DesktopTrayMenuState> desktop_tray_menu_state(DesktopState& state) {
  auto items = state.tray_menu_items.lock();
  if (items.poisoned()) return base::fail(std::string(kTrayMenuLockUnavailable));
  // The slot is empty until setup_tray has stored handles with a model present, so this fails
  // before then.
  if (!*items) return base::fail("Desktop tray menu is unavailable");
  const DesktopTrayMenuItems& handles = **items;
  DesktopTrayMenuState reply;
  // Each tuple pairs a handle with its id for messages and the reply field it fills; one missing
  // or unreadable handle fails the whole reply.
  for (auto [handle, id, out] : {
           std::tuple{handles.start_with_windows.get(), kTrayItemStartWithWindows, &reply.start_with_windows},
           std::tuple{handles.start_minimized.get(), kTrayItemStartMinimized, &reply.start_minimized},
           std::tuple{handles.close_to_tray.get(), kTrayItemCloseToTray, &reply.close_to_tray},
       }) {
    if (!handle) return base::fail("Desktop tray menu is unavailable");
    base::Result<DesktopTrayCheckState> read = tray_check_state(*handle, id);
    if (!read) return base::fail(std::move(read.error()));
    *out = *read;
  }
  return reply;
}

base::Result<DesktopSettingsResponse> desktop_tray_menu_toggle(platform::App& app, DesktopState& state,
                                                               const ApplySettingsPatch& apply,
                                                               const DesktopTrayMenuToggle& toggle) {
  DesktopSettings current;
  {
    auto settings = state.settings.lock();
    // Unlike the menu handler, this command reports a poisoned lock instead of using defaults.
    if (settings.poisoned()) return base::fail(std::string(kSettingsLockUnavailable));
    current = *settings;
  }
  const std::optional<DesktopSettingsPatch> patch = toggle_patch(toggle.item_id, current);
  if (!patch) return base::fail("Unsupported tray menu item '" + toggle.item_id + "'");
  // An id is checked before the callback, so an unknown id gets its own message even when no apply
  // is given.
  if (!apply) return base::fail(std::string(kSettingsLockUnavailable));
  base::Result<DesktopSettings> patched = apply(app, state, *patch);
  if (!patched) return base::fail(std::move(patched.error()));
  return settings_response(*patched);
}

base::Status desktop_tray_set_tooltip(platform::App& app, const std::optional<std::string>& text) {
  // Checked before the tray is looked up, so a bad text gets this message
  // even when there is no tray. The text is not trimmed.
  if (text && !text->empty() &&
      (base::text::utf16_length(*text) > kTrayTooltipMaxUtf16 || text->find('\0') != std::string::npos))
    return base::fail(std::string(kTrayTooltipInvalid));
  const std::shared_ptr<platform::TrayIcon> tray = app.tray(kMainTray);
  if (!tray) return base::fail("Desktop tray is unavailable");
  // The icon's own error is passed on after a fixed prefix.
  if (auto set = tray->set_tooltip(text); !set) return base::fail("Unable to update tray tooltip: " + set.error());
  return base::ok();
}

}  // namespace tray
