#include "shell/setup.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/runtime/runtime.h"
#include "base/url/url.h"
#include "context/values.h"
#include "crash_recovery/registration.h"
#include "crash_recovery/update_handoff.h"
#include "engine/engine.h"
#include "shell/bridge/bridge.h"
#include "signin/deep_links.h"
#include "desktop/desktop_state.h"
#include "desktop/routes.h"
#include "desktop/settings.h"
#include "tray/tray.h"
#include "shell/window.h"
#include "updates/desktop_update.h"
#include "watchdog/task.h"

namespace shell {

using desktop::configured_loopback_web_capability;
using desktop::DeferredMaximize;
using desktop::DesktopSettings;
using desktop::DesktopState;
using desktop::kUpdateInstallStateLockUnavailable;
using desktop::load_settings;
using desktop::resolve_api_url;
using desktop::resolve_web_url;
using desktop::serve_settings_request;
using signin::desktop_deep_links_from_args;
using signin::handle_desktop_login_deep_links;
using signin::handle_open_url_event;
using tray::setup_tray;

StartHidden start_hidden(bool start_minimized, const std::vector<std::string>& args) {
  if (!start_minimized) return StartHidden::No;
  for (const auto& arg : args)
    if (arg == "--autostart" || arg == "--start-minimized") return StartHidden::Yes;
  return StartHidden::No;
}

platform::WindowConfig main_window_config(platform::App& app, StartHidden hidden,
                                          const DesktopNavigationPolicy& policy) {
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
  config.visibility = hidden == StartHidden::Yes ? platform::Visibility::Hidden : platform::Visibility::Visible;
  config.background = platform::Rgba{5, 19, 18, 255};
  config.theme = platform::Theme::Dark;

  platform::App* shell_app = &app;
  config.handlers.on_title_changed = [shell_app](platform::Webview& webview, const std::string& title) {
    if (auto window = shell_app->window(webview.label())) sync_window_title(*window, title);
  };
  config.handlers.on_new_window = [shell_app](const base::url::Url& url) {
    handle_new_window_request(*shell_app, url);
  };
  config.handlers.on_navigation = [shell_app, policy](const base::url::Url& url, platform::NavigationFrame frame) {
    return handle_main_navigation(*shell_app, policy, url, frame);
  };
  config.handlers.on_page_load = [shell_app, policy](platform::Webview& webview, const base::url::Url& url,
                                                     platform::PageLoadEvent event) {
    handle_main_page_load(*shell_app, policy, webview, url, event);
  };
  config.handlers.on_close_requested = [shell_app](platform::Window& window) {
    return handle_main_window_event(*shell_app, window);
  };
  return config;
}

namespace {

// The engine's two update methods, run to completion on its request thread.
base::Result<engine::Value> serve_engine_update_request(platform::App& app, const std::string& method) {
  auto state = app.state().get<DesktopState>();
  if (!state) return base::fail(std::string(kUpdateInstallStateLockUnavailable));
  auto task = method == "desktop.updates.install" ? updates::desktop_update_install(app, *state)
                                                  : updates::desktop_update_check(app, *state);
  auto status = app.runtime().block_on(std::move(task));
  if (!status) return base::fail(status.error());
  auto text = base::json::compact(updates::to_json(*status));
  if (!text) return base::fail(text.error());
  return base::json::parse_strict(*text);
}

// Every request the engine may make of the desktop.
base::Result<engine::Value> serve_engine_request(platform::App& app, const std::string& method,
                                                 const engine::Value& params) {
  if (method.starts_with("desktop.updates.")) return serve_engine_update_request(app, method);
  return serve_settings_request(app, method, params);
}

// A setup that fails ends the process on purpose: its supervisor must not
// take that for a crash and relaunch into the same failure.
void mark_clean_exit_after_failed_setup(platform::App& app) {
  auto state = app.state().get<DesktopState>();
  if (!state) return;
  auto registration = state->crash_registration.lock();
  if (!registration.poisoned() && *registration) (void)(*registration)->mark(crash_recovery::RecoveryIntent::CleanExit);
}

base::Status run_setup_steps(platform::App& app, const SetupOptions& setup) {
  // Saves cut short by a killed process leave their temporaries beside the
  // settings and window-state files; nothing else ever removes them.
  if (auto config = app.config_dir()) base::fs::remove_stale_temporaries(*config);

  // 1-3: what the window starts as. The window-state file is read only for a
  // hidden start, where its maximize has to wait for the first show.
  DesktopSettings settings = load_settings(app);
  StartHidden hidden = start_hidden(settings.start_minimized, app.args());
  bool deferred_maximize = hidden == StartHidden::Yes && main_window_saved_maximized(app);

  // 4: the shared state, in the store before anything below can reach it.
  app.state().manage(std::make_shared<DesktopState>(
      settings, deferred_maximize ? DeferredMaximize::Yes : DeferredMaximize::No));

  // 5: a fresh crash-recovery supervisor; blocks until it watches (up to 5 s).
  // Without one the application still starts, only unwatched.
  if (auto registration = crash_recovery::start(app)) {
    auto state = app.state().get<DesktopState>();
    auto slot = state->crash_registration.lock();
    if (slot.poisoned()) {
      // The registration cannot be kept, but its supervisor still has to learn that this end is on purpose.
      (void)registration->mark(crash_recovery::RecoveryIntent::CleanExit);
      return base::fail(std::string(crash_recovery::kCrashSupervisorStateUnavailable));
    }
    *slot = std::make_shared<crash_recovery::Registration>(std::move(*registration));
  } else {
    std::string line = "Qelora native crash recovery is unavailable: " + registration.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // 6: the runtime watchdog, for the life of the process.
  {
    watchdog::RuntimeWatchdogOptions options;
    options.timings = setup.watchdog_timings;
    platform::App* shell_app = &app;
    if (auto state = app.state().get<DesktopState>())
      options.slot = std::shared_ptr<watchdog::WatchdogSlot>(state, &state->runtime_watchdog);
    options.reload = [shell_app](const std::string& route) {
      watchdog::reload_main_window(*shell_app, route, restore_deferred_maximize);
    };
    base::runtime::Runtime* runtime = &app.runtime();
    runtime->spawn([runtime, options = std::move(options)]() mutable {
      return watchdog::run_runtime_watchdog(*runtime, std::move(options));
    });
  }

  // 7: pages of a loopback web address get the desktop commands too.
  if (auto capability = configured_loopback_web_capability()) {
    auto added = app.add_capability(capability->identifier, capability->window, capability->origin,
                                    capability->permission);
    if (!added) return base::fail(added.error());
  }

  // 8-9: the policy is fixed for the run; each handler keeps its own copy.
  DesktopNavigationPolicy policy = DesktopNavigationPolicy::configured();
  auto window = app.create_window(main_window_config(app, hidden, policy));
  if (!window) return base::fail(window.error());

  // 10: the tray icon "main" with its menu, after the window it shows.
  if (auto tray = setup_tray(app, tray_actions()); !tray) return base::fail(tray.error());

  // 11-12: a web address that does not validate ends start-up.
  auto web = resolve_web_url();
  if (!web) return base::fail(web.error());
  std::string api = resolve_api_url(*web);

  // 13: the engine host, started before handlers can look it up; until it is
  // in the store they find no engine.
  engine::Options engine_options;
  engine_options.requests = serve_engine_request;
  auto engine_host = engine::Engine::create(app, *web, api, std::move(engine_options));
  if (!engine_host) return base::fail(engine_host.error());
  engine_host->start();
  app.state().manage(std::make_shared<engine::Engine>(std::move(*engine_host)));
  // 14: the sign-in deep links this launch was opened with, then the listener
  // for the ones that arrive later. A launch link finds no sign-in pending in
  // a fresh process, so it changes nothing, but it is still looked at.
  if (auto links = app.deep_links_at_start(); links && !links->empty()) {
    std::vector<base::url::Url> urls;
    for (const auto& link : *links)
      if (auto url = base::url::Url::parse(link)) urls.push_back(std::move(*url));
    handle_desktop_login_deep_links(app, sign_in_window_actions(), urls);
  }
  {
    platform::App* shell_app = &app;
    app.on_open_urls([shell_app](const std::vector<std::string>& urls) {
      nlohmann::ordered_json payload = nlohmann::ordered_json::array();
      for (const auto& url : urls) payload.push_back(url);
      if (auto text = base::json::compact(payload)) handle_open_url_event(*shell_app, sign_in_window_actions(), *text);
    });
  }

  // 15: the saved window state; a hidden start keeps its maximize for the first show.
  if (auto main = app.window(std::string(context::kMainWindowLabel))) {
    unsigned flags = platform::kStateSize | platform::kStatePosition | platform::kStateDecorations |
                     platform::kStateFullscreen;
    if (hidden == StartHidden::No) flags |= platform::kStateMaximized;
    (void)app.window_state().restore(*main, flags);
    (void)main->set_theme(platform::Theme::Dark);
    inject_desktop_bridge_window(app);
    // The close handler (handle_main_window_event) came with the window's configuration.
  }
  return base::ok();
}

}  // namespace

base::Status setup_app(platform::App& app, const SetupOptions& setup) {
  base::Status status = base::ok();
  try {
    status = run_setup_steps(app, setup);
  } catch (...) {
    mark_clean_exit_after_failed_setup(app);
    throw;
  }
  if (!status) mark_clean_exit_after_failed_setup(app);
  return status;
}

void handle_run_event(platform::App& app, const platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEventKind::ExitRequested:
      if (auto state = app.state().get<DesktopState>()) {
        const bool restart = event.exit_code == platform::kRestartExitCode;
        std::shared_ptr<crash_recovery::Registration> watching;
        {
          // Marked under the slot's lock; a failed mark never holds the exit up.
          auto registration = state->crash_registration.lock();
          if (!registration.poisoned() && *registration) {
            (void)(*registration)
                ->mark(restart ? crash_recovery::RecoveryIntent::Restart : crash_recovery::RecoveryIntent::CleanExit);
            if (restart) watching = std::exchange(*registration, nullptr);
          }
        }
        // The restart replaces this process's image under the same process id,
        // so a supervisor still watching would never see it end, and would act
        // on a stale intent later. It leaves now; the new image registers its own.
        if (watching) (void)watching->stop_for_update();
      }
      break;
    case platform::RunEventKind::Exit:
      // After the window-state component saved its file for this exit.
      keep_deferred_maximize_after_exit(app);
      engine::stop_engine(app);
      break;
    case platform::RunEventKind::Ready:
      break;
  }
}

void on_second_instance(platform::App& app, const std::vector<std::string>& args,
                        const std::filesystem::path& /*working_directory*/) {
  platform::App* shell_app = &app;
  app.post([shell_app] { show_main_window(*shell_app); });
  // The working directory is not used.
  if (auto links = desktop_deep_links_from_args(args); !links.empty())
    handle_desktop_login_deep_links(app, sign_in_window_actions(), links);
}

void inject_bridge_on_page_load(platform::Webview& webview, platform::PageLoadEvent /*event*/) {
  (void)webview.eval(std::string(desktop_bridge_script()));
}

}  // namespace shell
