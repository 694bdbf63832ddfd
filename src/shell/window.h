#pragma once
// The main window: showing, hiding, closing, quitting, the title that follows
// the page, and the maximize that a start hidden in the tray puts off until
// the window is first shown.
//
// Window operations ignore their failures: a window that is gone or a shell
// error reaches neither the page nor standard error.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/app.h"
#include "signin/desktop_login.h"
#include "tray/tray.h"

namespace desktop {
struct DesktopState;
}

namespace shell {

// Main window: show, unminimize, apply a deferred maximize, focus. Each step is
// tried even when an earlier one failed; nothing happens without the window.
// Main thread.
void show_main_window(platform::App& app, desktop::DesktopState* state);

// Command `desktop_window_open`.
void desktop_window_open(platform::App& app, desktop::DesktopState* state);

// Command `desktop_window_hide_to_tray`: hides the main window; the
// application keeps running in the tray. When no status area shows the tray
// icon (TrayIcon::has_host), the window is minimized instead, since nothing
// could bring a hidden one back. Main thread.
void desktop_window_hide_to_tray(platform::App& app);

// The tray's word on its host. When no status area shows the icon any more
// (or, in a start hidden to the tray, none ever did), a hidden main window is
// shown again, minimized, so that the desktop's task bar or overview keeps a
// way back to it; unless the application is quitting. A host that comes
// changes nothing. Main thread.
void handle_tray_host_change(platform::App& app, desktop::DesktopState* state, bool has_host);

// Orderly quit (command `desktop_window_quit`, tray "Quit"): sets `quitting`,
// then asks the shell to exit with code 0. Main thread.
void quit_app(platform::App& app, desktop::DesktopState* state);

// Close handler of the main window: hides it instead of closing when the
// settings keep the application in the tray and it is not quitting (minimizes
// it when no status area shows the tray icon, as above). Main thread.
platform::CloseDecision handle_main_window_event(platform::App& app, desktop::DesktopState* state,
                                                 platform::Window& window);

// Document-title handler: the trimmed title, unless nothing is left of it.
// Main thread.
void sync_window_title(platform::Window& window, std::string_view title);

// Applies the maximize that a hidden start put off, at most once in the whole
// run, whichever show comes first. Main thread.
void restore_deferred_maximize(platform::App& app, desktop::DesktopState* state, platform::Window& window);

// What the sign-in and the tray do to the main window: the operations above.
// They keep `state`; without it (before the setup step made the model) they
// do what needs no model.
signin::MainWindowActions sign_in_window_actions(std::shared_ptr<desktop::DesktopState> state);
tray::TrayActions tray_actions(std::shared_ptr<desktop::DesktopState> state);

// The window-state component's file in the configuration directory; none when
// that directory cannot be named. The file need not exist. Any thread.
std::optional<std::filesystem::path> window_state_path(platform::App& app);

// Whether the saved record of window "main" says maximized. Any failure
// (no file, unreadable, not JSON, no such boolean) gives false. Any thread.
bool main_window_saved_maximized(platform::App& app);

// On the exit event, after the window-state component saved its file: when
// the window was never shown in a hidden start that deferred a maximize,
// writes `maximized` true back into the record of "main" so the next start
// restores a maximized window. Failures leave the file as it was. Main thread.
void keep_deferred_maximize_after_exit(platform::App& app, desktop::DesktopState* state);

// The rewrite itself, for a window-state document's text: the document with
// main.maximized set to true, pretty-printed (two spaces, keys sorted, no final
// line feed); none when the text is not JSON or "main" is not an object.
std::optional<std::string> window_state_with_main_maximized(std::string_view document);

}  // namespace shell
