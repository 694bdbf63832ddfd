/*
 * Builds the reply the page gets at start-up from the run configuration and the shared desktop
 * state: desktop_bootstrap reads the saved route and the crash-recovery slot under their locks,
 * and to_json turns the result into compact JSON with camel-case keys.
 */
#include "shell/bootstrap.h"

#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "context/values.h"
#include "desktop/desktop_state.h"
#include "desktop/routes.h"

namespace shell {

using desktop::append_route;
using desktop::default_desktop_last_route;
using desktop::DesktopState;
using desktop::kSettingsLockUnavailable;
using desktop::normalize_desktop_route;

base::Result<std::string> to_json(const DesktopBootstrap& bootstrap) {
  nlohmann::ordered_json reply;
  reply["available"] = bootstrap.available;
  reply["platform"] = bootstrap.platform;
  reply["webUrl"] = bootstrap.web_url;
  // An absent API address is written as JSON null rather than left out, so every key is present in
  // the reply; the crash-recovery attempt below follows the same rule.
  reply["apiUrl"] = bootstrap.api_url ? nlohmann::ordered_json(*bootstrap.api_url) : nullptr;
  reply["crashRecoveryAvailable"] = bootstrap.crash_recovery_available;
  reply["recoveredFromCrash"] = bootstrap.recovered_from_crash;
  reply["crashRecoveryAttempt"] =
      bootstrap.crash_recovery_attempt ? nlohmann::ordered_json(*bootstrap.crash_recovery_attempt) : nullptr;
  return base::json::compact(reply);
}

base::Result<DesktopBootstrap> desktop_bootstrap(DesktopState& state, const context::RunConfig& run) {
  std::string last_route;
  {
    // The route is copied out inside the block so the settings lock is released before anything
    // else is read; a poisoned lock fails the whole call.
    auto settings = state.settings.lock();
    if (settings.poisoned()) return base::fail(std::string(kSettingsLockUnavailable));
    last_route = settings->last_route;
  }

  // A saved route that does not normalize falls back to the default route.
  std::string route = normalize_desktop_route(last_route).value_or(default_desktop_last_route());

  DesktopBootstrap bootstrap;
  bootstrap.available = true;
  bootstrap.platform = std::string(context::kPlatform);
  bootstrap.web_url = append_route(run.web_url, route);
  bootstrap.api_url = run.api_url;
  {
    auto registration = state.crash_registration.lock();
    // Unlike the settings lock, a poisoned lock here does not fail the call; it only reports crash
    // recovery as unavailable.
    bootstrap.crash_recovery_available = !registration.poisoned() && *registration != nullptr;
  }
  bootstrap.recovered_from_crash = run.relaunch.recovered_from_crash;
  bootstrap.crash_recovery_attempt = run.relaunch.crash_recovery_attempt;
  return bootstrap;
}

}  // namespace shell
