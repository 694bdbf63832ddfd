#pragma once
// The shell's part of start-up: whether the window starts hidden, the main
// window as the setup step builds it, a later launch handing over its
// arguments, and the page-load hook that puts the bridge into every page.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/app.h"
#include "shell/navigation.h"
#include "signin/desktop_login.h"

namespace shell {

enum class StartHidden { No, Yes };

// Hidden exactly when `startMinimized` is on and some argument, the program
// path included, is exactly "--autostart" or "--start-minimized".
StartHidden start_hidden(bool start_minimized, const std::vector<std::string>& args);

inline constexpr std::string_view kMainWindowTitle = "Qelora | LLM-Powered Trading Platform";

// The main window as the setup step builds it; the handlers hold on to `app`,
// which outlives every window. Each of the navigation and page-load handlers
// keeps its own copy of `policy`.
platform::WindowConfig main_window_config(platform::App& app, StartHidden hidden, const DesktopNavigationPolicy& policy,
                                          NavigationServices services);

// A later launch handed over its arguments (program path included) and working
// directory. Called off the main thread; window work is forwarded by the shell.
// `services` is what the composition root has at that moment: before the
// setup step made the model, the window is still shown (once there is one)
// but a sign-in link changes nothing.
void on_second_instance(platform::App& app, const signin::SignInServices& services,
                        const std::vector<std::string>& args, const std::filesystem::path& working_directory);

// Application-wide page-load hook: evaluates the bridge on every started and
// finished load of every webview; failures are ignored. Main thread.
void inject_bridge_on_page_load(platform::Webview& webview, platform::PageLoadEvent event);

}  // namespace shell
