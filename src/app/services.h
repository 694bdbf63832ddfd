#pragma once
// The composition root's services: the setup step that builds them when the
// event loop is ready (settings, shared state, crash recovery, the runtime
// watchdog, the main window, the tray, the engine host, the sign-in deep-link
// listener), their part of the run events, and their stop, in reverse order,
// before the platform's App is destroyed.
#include <memory>

#include "base/result.h"
#include "engine/engine.h"
#include "platform/app.h"
#include "platform/app_link.h"
#include "watchdog/task.h"

namespace app {

// What the program hands the services. The product uses the defaults; a test
// build shortens the watchdog's periods here, and tests shorten the engine
// host's delays and choose its bundle. The engine's requests are always
// served by the services' own handler.
struct ServiceOptions {
  watchdog::WatchdogTimings watchdog_timings;
  engine::Options engine;
};

class DesktopServices {
 public:
  explicit DesktopServices(ServiceOptions options = {});
  // Stops whatever still runs (see shutdown).
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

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

  ServiceOptions m_options;
  platform::App* m_app = nullptr;  // set by start, cleared by shutdown
  std::shared_ptr<platform::AppLink> m_watchdog_link;
  std::shared_ptr<engine::Engine> m_engine;
};

}  // namespace app
