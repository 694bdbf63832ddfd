#include "shell/window.h"

#include <memory>
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/text.h"
#include "context/values.h"
#include "crash_recovery/registration.h"
#include "desktop/desktop_state.h"
#include "platform/thread_check.h"
#include "shell/settings_service.h"
#include "tray/tray_menu.h"

namespace shell {

using desktop::DesktopState;
using signin::MainWindowActions;
using tray::TrayActions;

namespace {

const std::string kMainWindow(context::kMainWindowLabel);

std::shared_ptr<platform::Window> main_window(platform::App& app) { return app.window(kMainWindow); }

// Hides the window to the tray when the desktop shows the tray icon. Without
// a status area to show it (no tray host), a hidden window could only come
// back through a second launch, so it is minimized instead and stays within
// reach of the desktop's own task bar or overview.
void put_away(platform::App& app, platform::Window& window) {
  const std::shared_ptr<platform::TrayIcon> tray = app.tray(std::string(tray::kMainTrayId));
  if (tray && tray->has_host())
    (void)window.hide();
  else
    (void)window.minimize();
}

}  // namespace

void show_main_window(platform::App& app, DesktopState* state) {
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  auto window = main_window(app);
  if (!window) return;
  // Each step on its own: a refused show must not keep the focus from being asked for.
  (void)window->show();
  (void)window->unminimize();
  restore_deferred_maximize(app, state, *window);
  (void)window->set_focus();
}

void desktop_window_open(platform::App& app, DesktopState* state) { show_main_window(app, state); }

void desktop_window_hide_to_tray(platform::App& app) {
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  if (auto window = main_window(app)) put_away(app, *window);
}

void handle_tray_host_change(platform::App& app, DesktopState* state, bool has_host) {
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  if (has_host) return;
  auto window = main_window(app);
  if (!window || window->is_visible()) return;
  if (state) {
    auto quitting = state->quitting.lock();
    if (!quitting.poisoned() && *quitting) return;
  }
  // Minimized before it is shown, so that it goes straight to the task bar
  // without first appearing on the screen. This is its first show when it
  // started hidden, so a maximize put off until then applies now.
  (void)window->minimize();
  restore_deferred_maximize(app, state, *window);
  (void)window->show();
}

void quit_app(platform::App& app, DesktopState* state) {
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  if (state) {
    {
      auto quitting = state->quitting.lock();
      // A poisoned flag stays as it is; quitting goes on regardless.
      if (!quitting.poisoned()) *quitting = true;
    }
    {
      // Under the slot's lock, so the mark cannot race an update taking the
      // registration; a failed mark does not stop the quit.
      auto registration = state->crash_registration.lock();
      if (!registration.poisoned() && *registration)
        (void)(*registration)->mark(crash_recovery::RecoveryIntent::CleanExit);
    }
  }
  app.exit(0);
}

platform::CloseDecision handle_main_window_event(platform::App& app, DesktopState* state, platform::Window& window) {
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  if (!state) return platform::CloseDecision::Close;

  bool quitting = false;
  {
    auto guard = state->quitting.lock();
    quitting = !guard.poisoned() && *guard;
  }
  bool close_to_tray = true;
  {
    auto guard = state->settings.lock();
    close_to_tray = guard.poisoned() || guard->close_to_tray;
  }

  // Closing the last window makes the shell ask to exit, which ends the app.
  if (quitting || !close_to_tray) return platform::CloseDecision::Close;
  put_away(app, window);
  return platform::CloseDecision::Prevent;
}

void sync_window_title(platform::Window& window, std::string_view title) {
  std::string_view trimmed = base::text::trim(title);
  if (trimmed.empty()) return;
  (void)window.set_title(std::string(trimmed));
}

void restore_deferred_maximize(platform::App& app, DesktopState* state, platform::Window& window) {
  if (!state) return;
  bool deferred = false;
  {
    auto guard = state->deferred_maximize.lock();
    if (guard.poisoned()) return;
    // Take and clear under the lock, so two concurrent shows maximize once.
    deferred = std::exchange(*guard, false);
  }
  if (deferred) (void)app.window_state().restore(window, platform::kStateMaximized);
}

MainWindowActions sign_in_window_actions(std::shared_ptr<DesktopState> state) {
  return {.show = [state](platform::App& app) { show_main_window(app, state.get()); },
          .restore_deferred_maximize =
              [state](platform::App& app, platform::Window& window) {
                restore_deferred_maximize(app, state.get(), window);
              }};
}

TrayActions tray_actions(std::shared_ptr<DesktopState> state) {
  return {.show_main_window = [state](platform::App& app) { show_main_window(app, state.get()); },
          .quit = [state](platform::App& app) { quit_app(app, state.get()); },
          .apply_settings_patch = apply_desktop_settings_patch,
          .host_changed = [state](platform::App& app,
                                  bool has_host) { handle_tray_host_change(app, state.get(), has_host); }};
}

std::optional<std::filesystem::path> window_state_path(platform::App& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / app.window_state().file_name();
}

bool main_window_saved_maximized(platform::App& app) {
  auto path = window_state_path(app);
  if (!path) return false;
  auto text = base::fs::read_small_file(*path);
  if (!text) return false;
  auto document = base::json::parse_strict(*text, base::json::DuplicateKeys::KeepLast);
  if (!document || !document->is_object()) return false;
  auto main = document->find(kMainWindow);
  if (main == document->end() || !main->is_object()) return false;
  auto maximized = main->find("maximized");
  return maximized != main->end() && maximized->is_boolean() && maximized->get<bool>();
}

std::optional<std::string> window_state_with_main_maximized(std::string_view text) {
  auto document = base::json::parse_strict(text, base::json::DuplicateKeys::KeepLast);
  if (!document || !document->is_object()) return std::nullopt;
  auto main = document->find(kMainWindow);
  if (main == document->end() || !main->is_object()) return std::nullopt;
  (*main)["maximized"] = true;
  auto written = base::json::pretty_sorted(*document);
  if (!written) return std::nullopt;
  return std::move(*written);
}

void keep_deferred_maximize_after_exit(platform::App& app, DesktopState* state) {
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  if (!state) return;
  {
    auto guard = state->deferred_maximize.lock();
    if (guard.poisoned() || !*guard) return;
  }
  auto path = window_state_path(app);
  if (!path) return;
  auto text = base::fs::read_small_file(*path);
  if (!text) return;
  auto rewritten = window_state_with_main_maximized(*text);
  if (!rewritten) return;
  // Replaced whole: an exit cut short must not leave the component's file half written.
  (void)base::fs::write_file_atomic(*path, *rewritten);
}

}  // namespace shell
