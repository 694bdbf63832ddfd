/*
 * Decides, on a timer, when a stalled page should be reloaded, and carries the reload out.
 * run_runtime_watchdog sleeps one tick and then calls runtime_watchdog_tick. That tick locks the
 * slot, checks reload_is_due, records the reload's time, route and count, and returns the route.
 * The reload callback then runs with the slot already released. reload_main_window builds the full
 * URL and posts the window work to the app.
 */
#include "watchdog/task.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "base/runtime/runtime.h"
#include "base/url/url.h"
#include "context/values.h"
#include "desktop/routes.h"
#include "watchdog/reload_route.h"

namespace watchdog {
namespace {

// now - since, or zero when the clock reads earlier than `since`.
Clock::duration elapsed_since(Clock::time_point since, Clock::time_point now) {
  // A clock reading earlier than `since` (since 10s, now 7s) counts as no time passed, so it never
  // looks like a stall.
  return now > since ? now - since : Clock::duration::zero();
}

}  // namespace

WatchdogTimings WatchdogTimings::scaled(double factor) const {
  auto scale = [factor](Clock::duration period) {
    // The count is scaled as a double and truncated back, so 15s scaled by 0.01 gives 150ms.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, Clock::period>(static_cast<double>(period.count()) * factor));
  };
  return WatchdogTimings{scale(tick), scale(stall), scale(reload_gap)};
}

bool reload_is_due(const desktop::RuntimeWatchdogState& state, Clock::time_point now, const WatchdogTimings& timings) {
  // Example: stall 75s, last ping at 0s, now 80s: a reload is due unless the previous one was less
  // than 120s ago.
  if (state.active != true || !state.last_ping) return false;
  if (elapsed_since(*state.last_ping, now) < timings.stall) return false;
  return !state.last_reload || elapsed_since(*state.last_reload, now) >= timings.reload_gap;
}

std::optional<std::string> decide_runtime_watchdog_reload(WatchdogSlot& slot, Clock::time_point now,
                                                          const WatchdogTimings& timings) {
  auto guard = slot.lock();
  if (guard.poisoned() || !reload_is_due(*guard, now, timings)) return std::nullopt;
  std::string route = runtime_watchdog_reload_route(guard->route);
  // The reload is recorded before anyone acts on it, so the reload gap applies even if the reload
  // itself fails.
  guard->last_reload = now;
  guard->last_reload_route = route;
  // The count stops at the maximum instead of wrapping to zero.
  if (guard->reload_count < std::numeric_limits<std::uint64_t>::max()) ++guard->reload_count;
  return route;
}

void reload_main_window(platform::App& app, std::string_view web_url, const std::string& route,
                        const RestoreDeferredMaximize& restore_deferred_maximize) {
  std::string url = desktop::append_route(web_url, route);
  if (!base::url::Url::parse(url)) return;

  // The posted closure keeps only a plain pointer, so the app has to outlive it.
  platform::App* shell_app = &app;
  app.post([shell_app, url = std::move(url), restore_deferred_maximize] {
    // The window is looked up when the closure runs, not when it is posted, so a window closed in
    // between is skipped.
    auto window = shell_app->window(std::string(context::kMainWindowLabel));
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    if (restore_deferred_maximize) restore_deferred_maximize(*shell_app, *window);
    (void)window->webview().navigate(url);
  });
}

void runtime_watchdog_tick(WatchdogSlot& slot, Clock::time_point now, const WatchdogTimings& timings,
                           const ReloadPage& reload) {
  // The slot is released before any window work: the reload counts even when
  // the window is gone or the URL does not parse.
  std::optional<std::string> route = decide_runtime_watchdog_reload(slot, now, timings);
  if (route && reload) reload(*route);
}

asio::awaitable<void> run_runtime_watchdog(base::runtime::Runtime& runtime, RuntimeWatchdogOptions options) {
  for (;;) {
    // The sleep comes before the check, so nothing happens until the first tick has passed; an
    // unset slot loops without checking.
    co_await runtime.sleep(options.timings.tick);
    if (options.slot) runtime_watchdog_tick(*options.slot, options.now(), options.timings, options.reload);
  }
}

}  // namespace watchdog
