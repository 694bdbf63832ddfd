#pragma once
// DesktopState: the application's shared state, the desktop model. The setup
// step creates it once and never replaces it; the composition root hands it
// to whatever uses it. Code that can run before setup (or in a later launch)
// is handed none then, and does without it.
//
// Thirteen slots, each behind its own lock. Every access locks exactly one slot,
// reads or changes it and lets go before any other slot is locked: no code
// path holds two slots, so there is no lock order. Hold a slot only while its
// value is read or changed (the one exception: crash_registration stays
// locked while the registration writes its intent file), never across a wait
// for the main thread, a file write or a call into the platform.
//
// A slot whose earlier holder left by an exception is poisoned; every access
// checks Guard::poisoned() and takes its path's fallback: commands fail with
// the slot's message below, paths that only consult the value use a fixed
// fallback, background paths skip their step. A poisoned sign_in_flow,
// external_openings or browser_sign_in is used as if it were sound.
#include <memory>
#include <optional>
#include <string_view>

#include "base/slot.h"
#include "desktop/external_links.h"
#include "desktop/pending_login.h"
#include "desktop/recent_routes.h"
#include "desktop/runtime_watchdog_state.h"
#include "desktop/settings_record.h"
#include "desktop/sign_in_navigation_window.h"

// Records owned by other modules, held here by shared pointer so this layer
// needs only their names: the crash-recovery supervisor's registration, the
// updater's record of the newer version found by the last check, and the
// platform's handles of the tray menu's check items.
namespace crash_recovery {
class Registration;
}
namespace tray {
struct DesktopTrayMenuItems;
}
namespace updates {
struct PendingUpdate;
}

namespace desktop {

// The fixed messages of command paths that find their slot poisoned.
inline constexpr std::string_view kSettingsLockUnavailable = "Desktop settings lock is unavailable";
inline constexpr std::string_view kTrayMenuLockUnavailable = "Desktop tray menu lock is unavailable";
inline constexpr std::string_view kLoginStateLockUnavailable = "Desktop login state lock is unavailable";
inline constexpr std::string_view kUpdateStateLockUnavailable = "Desktop update state lock is unavailable";
inline constexpr std::string_view kUpdateInstallStateLockUnavailable =
    "Desktop update install state lock is unavailable";
inline constexpr std::string_view kRuntimeWatchdogLockUnavailable = "Desktop runtime watchdog lock is unavailable";

// Whether a start hidden in the tray put off the saved window's maximize.
enum class DeferredMaximize { No, Yes };

struct DesktopState {
  explicit DesktopState(DesktopSettings loaded = {}, DeferredMaximize deferred = DeferredMaximize::No)
      : settings(std::move(loaded)), deferred_maximize(deferred == DeferredMaximize::Yes) {}

  DesktopState(const DesktopState&) = delete;
  DesktopState& operator=(const DesktopState&) = delete;

  // 1. The live settings, read from the settings file at start; changed by settings patches and navigation updates.
  base::Slot<DesktopSettings> settings;
  // 2. The tray menu's check items (null: none until the tray is set up).
  base::Slot<std::shared_ptr<tray::DesktopTrayMenuItems>> tray_menu_items;
  // 3. Set by an orderly quit, so the close handler lets the window close.
  base::Slot<bool> quitting;
  // 4. The browser sign-in waiting for its completion.
  base::Slot<std::optional<PendingDesktopLogin>> pending_login;
  // 5. The update found by the last check (null: none); taken by an install, put back when it fails.
  base::Slot<std::shared_ptr<updates::PendingUpdate>> pending_update;
  // 6. From the start of an update install until it fails; after success until the process ends.
  base::Slot<bool> update_install_in_progress;
  // 7. The runtime watchdog's record of pings and reloads.
  base::Slot<RuntimeWatchdogState> runtime_watchdog;
  // 8. The crash-recovery supervisor's registration (null: none).
  base::Slot<std::shared_ptr<crash_recovery::Registration>> crash_registration;
  // 9. A saved maximize put off until the hidden window is first shown.
  base::Slot<bool> deferred_maximize;
  // 10. The sign-in navigation window.
  base::Slot<SignInNavigationWindow> sign_in_flow;
  // 11. What went outside lately, and the user's last press with the opening it allows: every opening
  // outside (the main window's new windows and navigations, the sign-in page) crosses it.
  base::Slot<ExternalOpenThrottle> external_openings;
  // 12. The page's last route report and the window's last return to the app.
  base::Slot<RecentRoutes> recent_routes;
  // 13. The browser sign-in flow that runs now, and the lane its requests share.
  base::Slot<BrowserSignInFlow> browser_sign_in;
};

}  // namespace desktop
