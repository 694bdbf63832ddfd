#pragma once
// The composition root's services: the setup step that builds them when the
// event loop is ready (settings, shared state, crash recovery, the runtime
// watchdog, the main window, the tray, the engine host, the sign-in deep-link
// listener), their part of the run events, and their stop, in reverse order,
// before the platform's App is destroyed.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "context/run_config.h"
#include "crash_recovery/delays.h"
#include "crash_recovery/intent.h"
#include "desktop/desktop_state.h"
#include "engine/engine.h"
#include "platform/app.h"
#include "platform/app_link.h"
#include "shell/commands.h"
#include "signin/desktop_login.h"
#include "updates/updater.h"
#include "watchdog/task.h"

namespace app {

// One variable of the process environment: its raw bytes, or none when unset.
// The only reader of the variables of the run's configuration.
std::optional<std::string> process_environment(std::string_view name);

// What the program hands the services: every wait and every trust setting
// that a test may change, in one place. The product uses the defaults; a test
// build of the program gives its own (see build_variant.h), and tests shorten
// the engine host's delays and choose its bundle. The engine's requests are
// always served by the services' own handler.
struct ServiceOptions {
  watchdog::WatchdogTimings watchdog_timings;
  crash_recovery::Delays crash_recovery;
  updates::UpdaterSettings updater = updates::built_in_updater_settings();
  signin::DesktopLoginConfig login;
  engine::Options engine;
  // What the setup step resolves the run's configuration from
  // (context::resolve_run_config): the process environment, or a test's map.
  context::EnvLookup environment = process_environment;
};

// What an exit request tells the crash-recovery supervisor: a restart for
// kRestartExitCode, else a clean exit (also for a request without a code).
crash_recovery::RecoveryIntent exit_request_intent(std::optional<int> exit_code);

// The services' part of an exit request: the crash-recovery registration in
// `state` is marked with its intent, and for a restart its supervisor is sent
// away. Main thread.
void mark_exit_requested(desktop::DesktopState& state, std::optional<int> exit_code);

class DesktopServices {
 public:
  explicit DesktopServices(ServiceOptions options = {});
  // Stops whatever still runs (see shutdown).
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  // What the services were made with; a test build of the program completes
  // them in the setup step, before start.
  ServiceOptions& options() { return m_options; }

  // The commands' services, for the dispatcher: empty before start, the
  // model once the setup step made it, the engine host once it started. Main
  // thread.
  const shell::CommandServices& commands() const { return m_commands; }

  // What a sign-in deep link works with at this moment (no model before
  // start). Any thread: a later launch arrives on the listener's.
  signin::SignInServices sign_in_services() const;

  // The model and the engine host once start made them; none before. Main thread.
  const std::shared_ptr<desktop::DesktopState>& model() const { return m_state; }
  const std::shared_ptr<engine::Engine>& engine() const { return m_engine; }

  // The setup step: settings, shared state, the main window and what the
  // program runs on. An error ends the process (the platform reports it and
  // exits with status 101); what was done before the failing step stays done,
  // but a crash-recovery registration made by then is marked "clean_exit"
  // first, so the failure is not relaunched as a crash. Main thread, once, on
  // the ready event; `app` outlives the services' shutdown.
  base::Status start(platform::App& app);

  // Every run event, after the platform's components handled it. Main thread.
  void handle_run_event(platform::App& app, const platform::RunEvent& event);

  // Stops the services in reverse order of their start: the engine host's
  // supervisor, the watchdog's reloads, the async runtime's tasks, and then
  // the engine host lets go of the App once its threads have left it. After
  // it no thread or task of the services touches the App. Main thread, once
  // the main loop has ended and before the App is destroyed; idempotent.
  void shutdown();

 private:
  base::Status run_setup_steps(platform::App& app);

  void mark_clean_exit_after_failed_setup();

  ServiceOptions m_options;
  platform::App* m_app = nullptr;  // set by start, cleared by shutdown
  std::shared_ptr<desktop::DesktopState> m_state;
  // The run's configuration once the setup step resolved it; the built-in one
  // before, given by the constructor.
  context::RunConfig m_run;
  // Guards m_state and m_run for the one reader off the main thread (sign_in_services).
  mutable std::mutex m_state_mutex;
  std::shared_ptr<platform::AppLink> m_watchdog_link;
  std::shared_ptr<engine::Engine> m_engine;
  shell::CommandServices m_commands;
};

}  // namespace app
