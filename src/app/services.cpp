#include "app/services.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json/write.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "base/url/url.h"
#include "context/values.h"
#include "crash_recovery/registration.h"
#include "crash_recovery/update_handoff.h"
#include "desktop/desktop_state.h"
#include "desktop/settings.h"
#include "engine/engine.h"
#include "shell/bridge/bridge.h"
#include "shell/engine_requests.h"
#include "shell/settings_service.h"
#include "shell/setup.h"
#include "shell/window.h"
#include "signin/deep_links.h"
#include "tray/tray.h"

namespace app {

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

DesktopServices::DesktopServices(ServiceOptions options)
    : m_options(std::move(options)),
      m_run(context::built_in_run_config()),
      m_commands{.updater = m_options.updater,
                 .login = m_options.login,
                 .crash_recovery = m_options.crash_recovery,
                 .run = m_run} {}

DesktopServices::~DesktopServices() { shutdown(); }

signin::SignInServices DesktopServices::sign_in_services() const {
  auto [state, run] = [this] {
    std::lock_guard lock(m_state_mutex);
    return std::pair(m_state, m_run);
  }();
  return {state, shell::sign_in_window_actions(state), m_options.login, std::move(run)};
}

// A setup that fails ends the process on purpose: its supervisor must not
// take that for a crash and relaunch into the same failure.
void DesktopServices::mark_clean_exit_after_failed_setup() {
  if (!m_state) return;
  auto registration = m_state->crash_registration.lock();
  if (!registration.poisoned() && *registration) (void)(*registration)->mark(crash_recovery::RecoveryIntent::CleanExit);
}

base::Status DesktopServices::start(platform::App& app) {
  m_app = &app;
  // A test build may have completed the options since construction.
  m_commands.updater = m_options.updater;
  m_commands.login = m_options.login;
  m_commands.crash_recovery = m_options.crash_recovery;
  base::Status status = base::ok();
  try {
    status = run_setup_steps(app);
  } catch (...) {
    mark_clean_exit_after_failed_setup();
    throw;
  }
  if (!status) mark_clean_exit_after_failed_setup();
  return status;
}

base::Status DesktopServices::run_setup_steps(platform::App& app) {
  using desktop::DesktopState;
  // Saves cut short by a killed process leave their temporaries beside the
  // settings and window-state files; nothing else ever removes them.
  if (auto config = app.config_dir()) base::fs::remove_stale_temporaries(*config);

  // How the window starts: the saved settings, shown or hidden, and whether a
  // saved maximize waits for the first show. The window-state file is read
  // only for a hidden start.
  desktop::DesktopSettings settings = shell::load_settings(app);
  shell::refresh_login_item(app, settings);
  shell::StartHidden hidden = shell::start_hidden(settings.start_minimized, app.args());
  bool deferred_maximize = hidden == shell::StartHidden::Yes && shell::main_window_saved_maximized(app);

  // The model and the run's configuration, each made once here and handed to
  // everything below that uses it. A configuration that does not resolve ends
  // start-up once the crash-recovery supervisor has started (see there).
  base::Result<context::RunConfig> resolved = context::resolve_run_config(m_options.environment);
  {
    auto state = std::make_shared<DesktopState>(
        settings, deferred_maximize ? desktop::DeferredMaximize::Yes : desktop::DeferredMaximize::No);
    std::lock_guard lock(m_state_mutex);
    m_state = state;
    if (resolved) m_run = *resolved;
  }
  const std::shared_ptr<DesktopState> state = m_state;
  m_commands.state = state;
  m_commands.run = m_run;
  const context::RunConfig& run = m_run;

  // The crash-recovery supervisor, a fresh one; blocks until it watches (up
  // to 5 s). Without one the application still starts, only unwatched.
  if (auto registration = crash_recovery::start(app, m_options.crash_recovery)) {
    auto slot = state->crash_registration.lock();
    if (slot.poisoned()) {
      // The registration cannot be kept, but its supervisor still has to learn that this end is on purpose.
      (void)registration->mark(crash_recovery::RecoveryIntent::CleanExit);
      return base::fail(std::string(crash_recovery::kCrashSupervisorStateUnavailable));
    }
    *slot = std::make_shared<crash_recovery::Registration>(std::move(*registration));
  } else {
    base::text::write_stderr_line("Qelora native crash recovery is unavailable: " + registration.error());
  }
  // A web address that does not validate ends start-up, once the supervisor
  // is there to be told that the end is on purpose.
  if (!resolved) return base::fail(resolved.error());

  // The runtime watchdog, for the life of the process. Its reloads reach the
  // App through a link that the services' shutdown releases.
  {
    watchdog::RuntimeWatchdogOptions options;
    options.timings = m_options.watchdog_timings;
    options.slot = std::shared_ptr<watchdog::WatchdogSlot>(state, &state->runtime_watchdog);
    m_watchdog_link = std::make_shared<platform::AppLink>(app);
    options.reload = [link = m_watchdog_link, state, web = run.web_url](const std::string& route) {
      (void)link->with([&](platform::App& linked) {
        watchdog::reload_main_window(linked, web, route, [state](platform::App& shown, platform::Window& window) {
          shell::restore_deferred_maximize(shown, state.get(), window);
        });
      });
    };
    base::runtime::Runtime* runtime = &app.runtime();
    runtime->spawn([runtime, options = std::move(options)]() mutable {
      return watchdog::run_runtime_watchdog(*runtime, std::move(options));
    });
  }

  // The loopback grant: pages of a loopback web address get the desktop
  // commands too.
  if (const auto& capability = run.loopback_capability) {
    auto added =
        app.add_capability(capability->identifier, capability->window, capability->origin, capability->permission);
    if (!added) return base::fail(added.error());
  }

  // The navigation policy and the main window. The policy is fixed for the
  // run; each handler keeps its own copy.
  shell::DesktopNavigationPolicy policy = shell::DesktopNavigationPolicy::configured(run);
  // A finished page load wakes the engine host's manifest check; before the
  // host exists (below) there is nothing to wake.
  shell::NavigationServices navigation{state,
                                       [this] {
                                         if (m_engine) m_engine->request_manifest_check();
                                       },
                                       run};
  auto window = app.create_window(shell::main_window_config(app, hidden, policy, std::move(navigation)));
  if (!window) return base::fail(window.error());

  // The tray: the icon "main" with its menu, after the window it shows.
  if (auto tray = tray::setup_tray(app, state, shell::tray_actions(state)); !tray) return base::fail(tray.error());

  // The engine host, started before the commands are handed it; until
  // then they find no engine. Its requests see the commands' services, the
  // host included, from its start on.
  engine::Options engine_options = m_options.engine;
  if (run.engine_dir) engine_options.dir = run.engine_dir;
  engine_options.requests = [handlers = shell::desktop_engine_request_handlers(m_commands)](
                                platform::App& shell_app, engine::EngineRequest request, const engine::Value& params) {
    return shell::serve_engine_request(shell_app, handlers, request, params);
  };
  auto engine_host = engine::Engine::create(app, run.web_url, run.api_url, std::move(engine_options));
  if (!engine_host) return base::fail(engine_host.error());
  m_engine = std::make_shared<engine::Engine>(std::move(*engine_host));
  m_commands.engine = m_engine;
  m_engine->start();
  // The sign-in deep links: those this launch was opened with, then the listener
  // for the ones that arrive later. A launch link finds no sign-in pending in
  // a fresh process, so it changes nothing, but it is still looked at.
  if (auto links = app.deep_links_at_start(); links && !links->empty()) {
    std::vector<base::url::Url> urls;
    for (const auto& link : *links)
      if (auto url = base::url::Url::parse(link)) urls.push_back(std::move(*url));
    signin::handle_desktop_login_deep_links(app, sign_in_services(), urls);
  }
  {
    platform::App* shell_app = &app;
    app.on_open_urls([shell_app, services = sign_in_services()](const std::vector<std::string>& urls) {
      nlohmann::ordered_json payload = nlohmann::ordered_json::array();
      for (const auto& url : urls) payload.push_back(url);
      if (auto text = base::json::compact(payload)) signin::handle_open_url_event(*shell_app, services, *text);
    });
  }

  // The main window's saved state, theme and page bridge; a hidden start keeps
  // its maximize for the first show.
  if (auto main = app.window(std::string(context::kMainWindowLabel))) {
    unsigned flags =
        platform::kStateSize | platform::kStatePosition | platform::kStateDecorations | platform::kStateFullscreen;
    if (hidden == shell::StartHidden::No) flags |= platform::kStateMaximized;
    (void)app.window_state().restore(*main, flags);
    (void)main->set_theme(platform::Theme::Dark);
    shell::inject_desktop_bridge_window(app);
    // The close handler (handle_main_window_event) came with the window's configuration.
  }
  return base::ok();
}

crash_recovery::RecoveryIntent exit_request_intent(std::optional<int> exit_code) {
  return exit_code == platform::kRestartExitCode ? crash_recovery::RecoveryIntent::Restart
                                                 : crash_recovery::RecoveryIntent::CleanExit;
}

void mark_exit_requested(desktop::DesktopState& state, std::optional<int> exit_code) {
  const crash_recovery::RecoveryIntent intent = exit_request_intent(exit_code);
  const bool restart = intent == crash_recovery::RecoveryIntent::Restart;
  std::shared_ptr<crash_recovery::Registration> watching;
  {
    // Marked under the slot's lock; a failed mark never holds the exit up.
    auto registration = state.crash_registration.lock();
    if (!registration.poisoned() && *registration) {
      (void)(*registration)->mark(intent);
      if (restart) watching = std::exchange(*registration, nullptr);
    }
  }
  // The restart replaces this process's image under the same process id,
  // so a supervisor still watching would never see it end, and would act
  // on a stale intent later. It leaves now; the new image registers its own.
  if (watching) (void)watching->stop_for_update();
}

void DesktopServices::handle_run_event(platform::App& app, const platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEventKind::ExitRequested:
      if (m_state) mark_exit_requested(*m_state, event.exit_code);
      break;
    case platform::RunEventKind::Exit:
      // After the window-state component saved its file for this exit.
      shell::keep_deferred_maximize_after_exit(app, m_state.get());
      if (m_engine) m_engine->stop();
      break;
    case platform::RunEventKind::Ready:
      break;
  }
}

void DesktopServices::shutdown() {
  if (!m_app) return;
  platform::App& app = *m_app;
  m_app = nullptr;
  // The engine host's supervisor ends with its engine (at once when the
  // exit event already stopped it).
  if (m_engine) m_engine->stop();
  // The watchdog reloads nothing more; a reload under way finishes first.
  if (m_watchdog_link) m_watchdog_link->release();
  // The async runtime's tasks end here: the watchdog, page commands, and an
  // update check that an engine request waits for, which lets that request go.
  app.runtime().shutdown();
  // The engine host lets go of the App once its threads have left it.
  if (m_engine) m_engine->shutdown();
  // The commands keep no handle on the host past here; the host no longer
  // reaches the App.
  m_commands.engine.reset();
  m_engine.reset();
  m_watchdog_link.reset();
}

}  // namespace app
