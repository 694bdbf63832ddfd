#pragma once
// The watchdog task: every tick it looks at the last ping and, when the page
// says it runs profiles but has not pinged for the stall period, reloads the
// main window on the page's route, no sooner than the reload gap after its
// previous reload. It runs for the life of the process on the async runtime,
// sleeping on the runtime's timer between ticks, so it never holds a worker.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/slot.h"
#include "platform/app.h"
#include "desktop/runtime_watchdog_state.h"

namespace base::runtime { class Runtime; }

namespace watchdog {

using Clock = std::chrono::steady_clock;

// The watchdog's periods, in one table so that tests can shorten them.
struct WatchdogTimings {
  Clock::duration tick = std::chrono::seconds(15);        // between checks, also before the first
  Clock::duration stall = std::chrono::seconds(75);       // without a ping before a reload
  Clock::duration reload_gap = std::chrono::seconds(120);  // between two reloads

  // Every period multiplied by `factor`.
  WatchdogTimings scaled(double factor) const;
};

// Whether the stored state calls for a reload at `now`: armed (active true),
// the last ping at least `stall` ago and the last reload, if any, at least
// `reload_gap` ago. Durations saturate at zero; without a ping, never.
bool reload_is_due(const desktop::RuntimeWatchdogState& state, Clock::time_point now, const WatchdogTimings& timings);

// Where the watchdog keeps its record; the page's pings fill it.
using WatchdogSlot = base::Slot<desktop::RuntimeWatchdogState>;

// One check under the slot: when a reload is due, records it (time, route,
// count) and answers the route to reload on. A poisoned slot is skipped.
std::optional<std::string> decide_runtime_watchdog_reload(WatchdogSlot& slot, Clock::time_point now,
                                                          const WatchdogTimings& timings);

// Applies a maximize that a hidden start put off, for the window being shown.
// The main window's code owns it; it builds on this module, so it is handed in.
using RestoreDeferredMaximize = std::function<void(platform::App&, platform::Window&)>;

// Shows window "main", unminimizes it, restores a deferred maximize and
// navigates it to `web_url` (the run's web address) joined with `route`.
// Nothing happens without the window or when the URL does not parse; window
// failures are ignored. The window work is posted to the main thread; the
// caller does not wait for it.
void reload_main_window(platform::App& app, std::string_view web_url, const std::string& route,
                        const RestoreDeferredMaximize& restore_deferred_maximize);

// Reloads the page on the route a check decided.
using ReloadPage = std::function<void(const std::string& route)>;

// One tick: the check, then the reload it decided, with the slot released.
void runtime_watchdog_tick(WatchdogSlot& slot, Clock::time_point now, const WatchdogTimings& timings,
                           const ReloadPage& reload);

struct RuntimeWatchdogOptions {
  WatchdogTimings timings;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // The record the task checks, kept alive by the task; unset, it never reloads.
  std::shared_ptr<WatchdogSlot> slot;
  ReloadPage reload;
};

// The endless task on `runtime`: sleep a tick, then runtime_watchdog_tick,
// for ever. Nothing happens before the first tick has passed.
asio::awaitable<void> run_runtime_watchdog(base::runtime::Runtime& runtime, RuntimeWatchdogOptions options);

}  // namespace watchdog
