/*
 * Builds the shell's start-up pieces. start_hidden decides from the setting and the launch
 * arguments whether the main window starts hidden. main_window_config fills the main window's
 * size, look and visibility and wires each webview and window event to the shell's navigation,
 * window and sign-in handlers. on_second_instance brings the window forward and passes any sign-in
 * links from a later launch. inject_bridge_on_page_load re-evaluates the bridge script on every
 * page load.
 */
#include "shell/setup.h"

#include <string>

#include "base/url/url.h"
#include "context/values.h"
#include "desktop/desktop_state.h"
#include "shell/bridge/bridge.h"
#include "shell/window.h"
#include "signin/deep_links.h"

namespace shell {

using signin::desktop_deep_links_from_args;
using signin::handle_desktop_login_deep_links;

// Both conditions must hold. For example, start_minimized true with args {"qelora", "--autostart"}
// gives Yes, while false returns No without reading the arguments.
StartHidden start_hidden(bool start_minimized, const std::vector<std::string>& args) {
  if (!start_minimized) return StartHidden::No;
  for (const auto& arg : args)
    if (arg == "--autostart" || arg == "--start-minimized") return StartHidden::Yes;
  return StartHidden::No;
}

platform::WindowConfig main_window_config(platform::App& app, StartHidden hidden, const DesktopNavigationPolicy& policy,
                                          NavigationServices services) {
  platform::WindowConfig config;
  config.label = std::string(context::kMainWindowLabel);
  config.url = std::string(context::kLauncherPage);
  config.initialization_script = std::string(desktop_bridge_script());
  config.title = std::string(kMainWindowTitle);
  config.width = 1440;
  config.height = 960;
  config.min_width = 1024;
  config.min_height = 720;
  config.resizable = true;
  config.decorations = true;
  // A hidden window shows nothing until something shows it, so any maximize is put off until then.
  config.visibility = hidden == StartHidden::Yes ? platform::Visibility::Hidden : platform::Visibility::Visible;
  config.background = platform::Rgba{5, 19, 18, 255};
  config.theme = platform::Theme::Dark;

  // A raw pointer is enough because the app outlives every window and so every handler.
  platform::App* shell_app = &app;
  config.handlers.on_title_changed = [shell_app](platform::Webview& webview, const std::string& title) {
    if (auto window = shell_app->window(webview.label())) sync_window_title(*window, title);
  };
  // Each handler keeps its own shared copy of the model pointer, which may be null. The handlers
  // it calls take a null model.
  config.handlers.on_new_window = [shell_app, state = services.state](const base::url::Url& url,
                                                                      platform::UserGesture gesture) {
    handle_new_window_request(*shell_app, state.get(), url, gesture);
  };
  // Every opening outside reads the user's last press from the model.
  config.handlers.on_user_input = [state = services.state](const platform::UserInput& input) {
    if (state) state->external_openings.lock()->note_input(input);  // used as it is when poisoned
  };
  // policy and services are copied by value into both the navigation and the page-load handlers.
  config.handlers.on_navigation = [shell_app, policy, services](const base::url::Url& url,
                                                                platform::NavigationFrame frame,
                                                                platform::UserGesture gesture) {
    return handle_main_navigation(*shell_app, policy, services, url, frame, gesture);
  };
  config.handlers.on_page_load = [shell_app, policy, services](platform::Webview& webview, const base::url::Url& url,
                                                               platform::PageLoadEvent event) {
    handle_main_page_load(*shell_app, policy, services, webview, url, event);
  };
  config.handlers.on_close_requested = [shell_app, state = services.state](platform::Window& window) {
    return handle_main_window_event(*shell_app, state.get(), window);
  };
  return config;
}

void on_second_instance(platform::App& app, const signin::SignInServices& services,
                        const std::vector<std::string>& args, const std::filesystem::path& /*working_directory*/) {
  platform::App* shell_app = &app;
  // This runs off the main thread, so the show is posted to the main thread and not waited for.
  // The deep-link handling below goes ahead at once.
  app.post([shell_app, state = services.state] { show_main_window(*shell_app, state.get()); });
  // The working directory is not used.
  if (auto links = desktop_deep_links_from_args(args); !links.empty())
    handle_desktop_login_deep_links(app, services, links);
}

// The load event's kind is not checked, so the script is evaluated on both the start and the
// finish of each load.
void inject_bridge_on_page_load(platform::Webview& webview, platform::PageLoadEvent /*event*/) {
  (void)webview.eval(std::string(desktop_bridge_script()));
}

}  // namespace shell
