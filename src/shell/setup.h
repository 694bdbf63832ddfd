#pragma once
// Start-up and the end of the run: the setup step the shell calls when its
// event loop is ready, the run-event handler, a later launch handing over its
// arguments, and the page-load hook that puts the bridge into every page.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/app.h"
#include "shell/navigation.h"
#include "watchdog/task.h"

namespace shell {

enum class StartHidden { No, Yes };

// Hidden exactly when `startMinimized` is on and some argument, the program
// path included, is exactly "--autostart" or "--start-minimized".
StartHidden start_hidden(bool start_minimized, const std::vector<std::string>& args);

inline constexpr std::string_view kMainWindowTitle = "Qelora | LLM-Powered Trading Platform";

// The main window as the setup step builds it; the handlers hold on to `app`,
// which outlives every window. Each of the navigation and page-load handlers
// keeps its own copy of `policy`.
platform::WindowConfig main_window_config(platform::App& app, StartHidden hidden,
                                          const DesktopNavigationPolicy& policy);

// What the composition root hands the setup step. The product uses the
// defaults; a test build shortens the watchdog's periods here.
struct SetupOptions {
  watchdog::WatchdogTimings watchdog_timings;
};

// The setup step: settings, shared state, the main window and what the
// program runs on. An error ends the process (the shell reports it and exits
// with status 101); what was done before the failing step stays done, but a
// crash-recovery registration made by then is marked "clean_exit" first, so
// the failure is not relaunched as a crash. Main
// thread, once, on the ready event.
base::Status setup_app(platform::App& app, const SetupOptions& options = {});

// Every run event, after the shell's components handled it. Main thread.
void handle_run_event(platform::App& app, const platform::RunEvent& event);

// A later launch handed over its arguments (program path included) and working
// directory. Called off the main thread; window work is forwarded by the shell.
void on_second_instance(platform::App& app, const std::vector<std::string>& args,
                        const std::filesystem::path& working_directory);

// Application-wide page-load hook: evaluates the bridge on every started and
// finished load of every webview; failures are ignored. Main thread.
void inject_bridge_on_page_load(platform::Webview& webview, platform::PageLoadEvent event);

}  // namespace shell
