/*
 * Reads the page's watchdog ping from JSON, cleans it up, stores it in the shared desktop state
 * and answers with what is now stored, which to_json turns back into JSON. The command normalises
 * the ping first, then may end the sign-in window under its own lock, then writes the runtime
 * watchdog state under a second lock. The reply is built from the stored values rather than from
 * the incoming ping, so it reflects exactly what the watchdog will act on.
 */
#include "watchdog/ping.h"

#include <algorithm>
#include <utility>

#include "base/json/fields.h"
#include "base/json/write.h"
#include "base/text.h"
#include "desktop/desktop_state.h"
#include "desktop/routes.h"

namespace watchdog {

base::Result<DesktopRuntimeWatchdogPing> read_desktop_runtime_watchdog_ping(const base::json::Value& value) {
  using Ping = DesktopRuntimeWatchdogPing;
  // The field table is a function-local static, built once on first use and reused for every ping
  // after that.
  static const auto fields = base::json::Fields<Ping>("struct DesktopRuntimeWatchdogPing")
                                 .optional("active", &Ping::active)
                                 .required("profileIds", &Ping::profile_ids)
                                 .required("route", &Ping::route)
                                 .required("visible", &Ping::visible)
                                 .required("online", &Ping::online);
  return fields.read(value);
}

base::Result<std::string> to_json(const DesktopRuntimeWatchdogStatus& status) {
  using Reply = DesktopRuntimeWatchdogStatus;
  // Built once like the ping table. Nothing here sets available, so it goes out as its default
  // true unless the caller changed it.
  static const auto fields = base::json::Fields<Reply>("struct DesktopRuntimeWatchdogStatus")
                                 .required("available", &Reply::available)
                                 .required("active", &Reply::active)
                                 .required("profileIds", &Reply::profile_ids)
                                 .required("route", &Reply::route)
                                 .required("reloadCount", &Reply::reload_count)
                                 .optional("lastReloadRoute", &Reply::last_reload_route);
  return base::json::compact(fields.write(status));
}

DesktopRuntimeWatchdogPing normalize_runtime_watchdog_ping(DesktopRuntimeWatchdogPing ping) {
  std::vector<std::string> ids;
  ids.reserve(ping.profile_ids.size());
  for (const auto& id : ping.profile_ids) {
    std::string_view trimmed = base::text::trim(id);
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  // std::string orders by unsigned byte value, so this is byte order.
  std::sort(ids.begin(), ids.end());
  // std::unique drops only adjacent duplicates, so the sort must come first. For example, [" b",
  // "a", "", "b"] trims to ["b", "a", "b"], sorts to ["a", "b", "b"] and ends as ["a", "b"].
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  ping.profile_ids = std::move(ids);

  // Only the length is bounded here: a route with two leading slashes or a
  // query is the page's own business and is kept as reported.
  std::string_view route = base::text::trim(ping.route);
  // "  /x  " becomes "/x", while "x" and an empty or blank route both become "/". The cut counts
  // scalar values, not bytes, so a multi-byte character is never split.
  ping.route = !route.empty() && route.front() == '/'
                   ? std::string(base::text::cut_to_scalars(route, kPingRouteLimit))
                   : std::string("/");

  // A page that claims to run profiles but names none is not armed.
  if (ping.active == true && ping.profile_ids.empty()) ping.active = false;
  return ping;
}

base::Result<DesktopRuntimeWatchdogStatus> desktop_runtime_watchdog_ping(desktop::DesktopState& state,
                                                                         const DesktopRuntimeWatchdogPing& raw,
                                                                         std::chrono::steady_clock::time_point now) {
  DesktopRuntimeWatchdogPing ping = normalize_runtime_watchdog_ping(raw);

  if (!desktop::is_sign_in_route(ping.route)) {
    // A poisoned sign-in window is still ended: its value is only an instant.
    auto flow = state.sign_in_flow.lock();
    flow->started_at.reset();
  }

  auto guard = state.runtime_watchdog.lock();
  // Failing here leaves the stored watchdog state as it was, but the sign-in window above may
  // already have been ended.
  if (guard.poisoned()) return base::fail(std::string(desktop::kRuntimeWatchdogLockUnavailable));
  desktop::RuntimeWatchdogState& stored = *guard;
  // active stays optional in storage, so an absent claim is stored as absent and not as false.
  stored.active = ping.active;
  stored.profile_ids = std::move(ping.profile_ids);
  stored.route = std::move(ping.route);
  stored.visible = ping.visible;
  stored.online = ping.online;
  stored.last_ping = now;
  // This covers both absent and false. reload_count is kept, so the count survives disarming.
  if (stored.active != true) {
    stored.last_reload.reset();
    stored.last_reload_route.reset();
  }

  DesktopRuntimeWatchdogStatus status;
  // The optional becomes a plain bool, and only a stored true yields true.
  status.active = stored.active == true;
  status.profile_ids = stored.profile_ids;
  status.route = stored.route;
  status.reload_count = stored.reload_count;
  status.last_reload_route = stored.last_reload_route;
  return status;
}

}  // namespace watchdog
