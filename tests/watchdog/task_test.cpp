/*
 * Tests the runtime watchdog at four levels: its periods, the pure reload decision over a watchdog
 * state, the locked decide-and-record step on the shared slot, and the tick and endless task that
 * reload through a fake app's main window. A ping arms the slot. The decision then compares the
 * current instant with the last ping and the last reload. A decided route goes to a reload
 * callback that shows, unminimizes and navigates the main window. Fixtures hold the DesktopState
 * through a shared_ptr, so the slot, the deferred maximize flag and the callbacks all see the same
 * state.
 */
#include "watchdog/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../shell/app/helpers.h"
#include "base/runtime/runtime.h"
#include "desktop/desktop_state.h"
#include "fake_app.h"
#include "shell/window.h"
#include "watchdog/ping.h"

namespace {

using namespace std::chrono_literals;
using watchdog::Clock;
using watchdog::WatchdogTimings;

// Set far past the clock's zero point, so cases that read an hour before it still form valid
// instants.
const Clock::time_point kT0 = Clock::time_point{} + 100'000s;

// The smallest state the decision watches: active, one profile, one ping. With no last_reload set,
// only the stall period can hold a reload back.
desktop::RuntimeWatchdogState armed(Clock::time_point last_ping) {
  desktop::RuntimeWatchdogState state;
  state.active = true;
  state.profile_ids = {"p"};
  state.last_ping = last_ping;
  return state;
}

// --- the periods ---

TEST(WatchdogTimings, are_15_75_and_120_seconds_and_scale_in_proportion) {
  // Default-built periods. scaled multiplies each one, so 0.01 turns 15 s, 75 s and 120 s into
  // 150, 750 and 1200 ms.
  WatchdogTimings standard;
  EXPECT_EQ(standard.tick, 15s);
  EXPECT_EQ(standard.stall, 75s);
  EXPECT_EQ(standard.reload_gap, 120s);
  WatchdogTimings fast = standard.scaled(0.01);
  EXPECT_EQ(fast.tick, 150ms);
  EXPECT_EQ(fast.stall, 750ms);
  EXPECT_EQ(fast.reload_gap, 1200ms);
}

// --- the decision ---

TEST(ReloadDecision, needs_an_armed_ping_75_seconds_old_and_120_seconds_since_the_last_reload) {
  struct Case {
    const char* what;
    desktop::RuntimeWatchdogState state;
    Clock::time_point now;
    bool due;
  };
  auto with_reload = [](desktop::RuntimeWatchdogState s, Clock::time_point at) {
    s.last_reload = at;
    return s;
  };
  auto with_active = [](desktop::RuntimeWatchdogState s, std::optional<bool> active) {
    s.active = active;
    return s;
  };
  // Active but never pinged: there is no instant to measure a stall from, so even an hour later
  // nothing is due.
  desktop::RuntimeWatchdogState never_pinged;
  never_pinged.active = true;
  // Both boundaries are inclusive. The stall counts from last_ping, so 75 s is due and 1 ns less
  // is not. The gap counts from last_reload: with a reload at 80 s, exactly 200 s is due.
  const Case cases[] = {
      {"ping 80 s ago, no reload", armed(kT0), kT0 + 80s, true},
      {"ping exactly 75 s ago", armed(kT0), kT0 + 75s, true},
      {"ping just under 75 s ago", armed(kT0), kT0 + 75s - 1ns, false},
      {"no ping since start", never_pinged, kT0 + 1h, false},
      {"activity false", with_active(armed(kT0), false), kT0 + 1h, false},
      {"activity absent", with_active(armed(kT0), std::nullopt), kT0 + 1h, false},
      {"last reload 100 s ago", with_reload(armed(kT0), kT0 + 80s), kT0 + 180s, false},
      {"last reload just under 120 s ago", with_reload(armed(kT0), kT0 + 80s), kT0 + 200s - 1ns, false},
      {"last reload exactly 120 s ago", with_reload(armed(kT0), kT0 + 80s), kT0 + 200s, true},
      {"last reload 130 s ago", with_reload(armed(kT0), kT0 + 80s), kT0 + 210s, true},
      // A clock that reads earlier than the stored instants counts as no time passed.
      {"clock before the ping", armed(kT0), kT0 - 1h, false},
      {"clock before the reload", with_reload(armed(kT0 - 1h), kT0 + 1h), kT0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(watchdog::reload_is_due(c.state, c.now, WatchdogTimings{}), c.due) << c.what;
}

TEST(ReloadDecision, shortened_periods_move_the_boundaries_with_them) {
  // Fields in order tick, stall, reload_gap. The stall falls due at 50 ms after the ping, and with
  // a reload at 50 ms the next falls due at 50 + 80 = 130 ms.
  WatchdogTimings fast{10ms, 50ms, 80ms};
  EXPECT_FALSE(watchdog::reload_is_due(armed(kT0), kT0 + 49ms, fast));
  EXPECT_TRUE(watchdog::reload_is_due(armed(kT0), kT0 + 50ms, fast));
  auto reloaded = armed(kT0);
  reloaded.last_reload = kT0 + 50ms;
  EXPECT_FALSE(watchdog::reload_is_due(reloaded, kT0 + 129ms, fast));
  EXPECT_TRUE(watchdog::reload_is_due(reloaded, kT0 + 130ms, fast));
}

TEST(ReloadDecision, a_decided_reload_is_recorded_with_its_route_and_the_count_saturates) {
  desktop::DesktopState state;
  {
    auto guard = state.runtime_watchdog.lock();
    *guard = armed(kT0);
    guard->route = "/AI/abc/def";
    // Starting one below the maximum, the first reload reaches it and the second would overflow,
    // so the count must stay at the maximum.
    guard->reload_count = std::numeric_limits<std::uint64_t>::max() - 1;
  }
  for (int i = 0; i < 2; ++i) {
    // Reloads at 80 s and 200 s, exactly one gap apart, so the second meets the boundary.
    Clock::time_point now = kT0 + 80s + i * 120s;
    auto route = watchdog::decide_runtime_watchdog_reload(state.runtime_watchdog, now, WatchdogTimings{});
    ASSERT_EQ(route, "/trade/abc?desktop_watchdog=reloaded");
    auto guard = state.runtime_watchdog.lock();
    EXPECT_EQ(guard->last_reload, now);
    EXPECT_EQ(guard->last_reload_route, *route);
    EXPECT_EQ(guard->last_ping, kT0);  // a reload does not count as a ping
  }
  EXPECT_EQ(state.runtime_watchdog.lock()->reload_count, std::numeric_limits<std::uint64_t>::max());
  // 119 s after the second reload (at 200 s): not yet.
  EXPECT_FALSE(watchdog::decide_runtime_watchdog_reload(state.runtime_watchdog, kT0 + 200s + 119s, WatchdogTimings{}));
}

// Even an hour past the ping, a poisoned slot yields no route and leaves the count and last_reload
// as they were.
TEST(ReloadDecision, a_poisoned_slot_skips_the_check_and_changes_nothing) {
  desktop::DesktopState state;
  *state.runtime_watchdog.lock() = armed(kT0);
  shell_test::poison(state.runtime_watchdog);
  EXPECT_FALSE(watchdog::decide_runtime_watchdog_reload(state.runtime_watchdog, kT0 + 1h, WatchdogTimings{}));
  EXPECT_EQ(state.runtime_watchdog.lock()->reload_count, 0u);
  EXPECT_EQ(state.runtime_watchdog.lock()->last_reload, std::nullopt);
}

// --- the reload on the fake platform ---

// The main window's deferred maximize over `state`, as the composition root hands it in.
watchdog::RestoreDeferredMaximize restore_with(std::shared_ptr<desktop::DesktopState> state) {
  // Capturing the shared_ptr by value keeps the state alive for as long as the watchdog holds this
  // callback.
  return [state](platform::App& app, platform::Window& window) {
    shell::restore_deferred_maximize(app, state.get(), window);
  };
}

class Tick : public ::testing::Test {
 protected:
  // The slot is armed through a real ping on a trading route, then the recorder is cleared so the
  // assertions see only what a tick does.
  void SetUp() override {
    state = std::make_shared<desktop::DesktopState>();
    window = app.add_window("main");
    arm("/trade/BTC?tab=1#x");
    app.recorder().clear();
  }
  void arm(std::string route) {
    auto sent = watchdog::desktop_runtime_watchdog_ping(*state, {true, {"p"}, std::move(route), true, true}, kT0);
    ASSERT_TRUE(sent);
  }
  void tick(Clock::time_point now) { tick_on(app, now); }
  // A tick that reloads through `on`'s main window, as the composition root wires it.
  void tick_on(fake::App& on, Clock::time_point now) {
    // A pointer to the app that was passed in lets a test aim the reload at another app, such as
    // one without a main window.
    fake::App* target = &on;
    watchdog::runtime_watchdog_tick(state->runtime_watchdog, now, WatchdogTimings{},
                                    [target, state = state, web = web](const std::string& route) {
                                      watchdog::reload_main_window(*target, web, route, restore_with(state));
                                    });
  }
  std::uint64_t reloads() { return state->runtime_watchdog.lock()->reload_count; }

  // The run's web address, as the composition root hands it in.
  std::string web = "http://localhost:5173/";
  fake::App app;
  std::shared_ptr<desktop::DesktopState> state;
  std::shared_ptr<fake::Window> window;
};

TEST_F(Tick, a_stalled_page_is_shown_unminimized_and_navigated_to_its_reload_route_on_the_main_thread) {
  // One second short of the stall, so nothing may reach the app. At 75 s the expected calls come
  // in order, and the marker joins the query before the fragment.
  tick(kT0 + 74s);
  EXPECT_TRUE(app.calls().empty());
  tick(kT0 + 75s);
  EXPECT_EQ(app.calls(), (std::vector<std::string>{
                             "window.main.show",
                             "window.main.unminimize",
                             "webview.main.navigate http://localhost:5173/trade/BTC?tab=1&desktop_watchdog=reloaded#x",
                         }));
  EXPECT_EQ(app.posts(), 1);  // the window work went through the main thread's queue
  EXPECT_EQ(reloads(), 1u);
}

TEST_F(Tick, the_reload_applies_a_maximize_that_a_hidden_start_put_off_once) {
  *state->deferred_maximize.lock() = true;
  tick(kT0 + 80s);
  tick(kT0 + 200s);
  EXPECT_EQ(app.recorder().calls_starting_with("window_state.restore"),
            std::vector<std::string>{"window_state.restore main 4"});
  EXPECT_EQ(app.recorder().calls_starting_with("webview.main.navigate").size(), 2u);
}

TEST_F(Tick, window_failures_are_ignored_and_the_navigation_still_happens) {
  // show and unminimize fail but navigate still runs. A failing navigate on the second tick still
  // leaves the reload counted.
  app.fail("window.main.show", "gone");
  app.fail("window.main.unminimize", "gone");
  tick(kT0 + 80s);
  EXPECT_EQ(app.recorder().calls_starting_with("webview.main.navigate").size(), 1u);
  app.fail("webview.main.navigate", "gone");
  tick(kT0 + 200s);
  EXPECT_EQ(reloads(), 2u);
}

TEST_F(Tick, the_reload_joins_the_web_address_it_is_given) {
  // The address has no trailing slash, and the joined URL still has exactly one slash before the
  // route.
  web = "https://qelora.trade";
  tick(kT0 + 80s);
  EXPECT_EQ(app.recorder().calls_starting_with("webview.main.navigate"),
            std::vector<std::string>{
                "webview.main.navigate https://qelora.trade/trade/BTC?tab=1&desktop_watchdog=reloaded#x"});
}

TEST_F(Tick, without_the_main_window_the_reload_still_counts_and_nothing_is_touched) {
  // This app has no windows, so the reload touches nothing, yet the decision and its route are
  // still recorded in the slot.
  fake::App windowless;
  tick_on(windowless, kT0 + 80s);
  EXPECT_TRUE(windowless.calls().empty());
  EXPECT_EQ(reloads(), 1u);
  EXPECT_EQ(state->runtime_watchdog.lock()->last_reload_route, "/trade/BTC?tab=1&desktop_watchdog=reloaded#x");
}

TEST_F(Tick, with_a_poisoned_slot_the_tick_is_skipped) {
  shell_test::poison(state->runtime_watchdog);
  tick(kT0 + 80s);
  EXPECT_TRUE(app.calls().empty());
}

// --- the endless task on a real runtime ---

// A monotonic clock the test moves by hand; each reading is one tick seen.
class ManualClock {
 public:
  explicit ManualClock(Clock::time_point start) : m_now(start) {}
  // Each call counts as one tick seen. The counter is atomic, so let_ticks_pass can read it from
  // the test thread while the task reads the time.
  Clock::time_point now() {
    ++m_reads;
    std::lock_guard lock(m_mutex);
    return m_now;
  }
  void set(Clock::time_point t) {
    std::lock_guard lock(m_mutex);
    m_now = t;
  }
  int reads() const { return m_reads.load(); }

 private:
  std::mutex m_mutex;
  Clock::time_point m_now;
  std::atomic<int> m_reads{0};
};

// Polls every millisecond against the real clock. It returns false at the limit, so an ASSERT
// fails instead of the test hanging.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Task : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<desktop::DesktopState>();
    app.add_window("main");
    ASSERT_TRUE(watchdog::desktop_runtime_watchdog_ping(*state, {true, {"p"}, "/trade", true, true}, kT0));
    app.recorder().clear();
    // One worker: a watchdog that held it between ticks would starve every other task.
    runtime = std::move(*base::runtime::Runtime::create({.workers = 1}));
  }
  // The watchdog task never ends by itself; shutting the runtime down is what stops it.
  void TearDown() override { runtime->shutdown(); }

  void start(WatchdogTimings timings) {
    watchdog::RuntimeWatchdogOptions options;
    options.timings = timings;
    options.now = [this] { return clock.now(); };
    // An aliasing shared_ptr: it points at the runtime_watchdog member but owns the whole state,
    // so the slot keeps the state alive.
    options.slot = std::shared_ptr<watchdog::WatchdogSlot>(state, &state->runtime_watchdog);
    platform::App* shell_app = &app;
    options.reload = [shell_app, state = state](const std::string& route) {
      watchdog::reload_main_window(*shell_app, "http://localhost:5173", route, restore_with(state));
    };
    base::runtime::Runtime* rt = runtime.get();
    // mutable so the captured options can be moved into the task.
    runtime->spawn([rt, options = std::move(options)]() mutable {
      return watchdog::run_runtime_watchdog(*rt, std::move(options));
    });
  }
  // Lets the task see the clock `ticks` more times.
  void let_ticks_pass(int ticks) {
    // Reads are counted from this moment, so earlier ticks do not satisfy the wait.
    int seen = clock.reads();
    ASSERT_TRUE(wait_until([&] { return clock.reads() >= seen + ticks; }));
  }
  std::size_t navigations() { return app.recorder().calls_starting_with("webview.main.navigate").size(); }

  fake::App app;
  std::shared_ptr<desktop::DesktopState> state;
  ManualClock clock{kT0};
  std::unique_ptr<base::runtime::Runtime> runtime;
};

TEST_F(Task, does_nothing_before_the_first_tick_has_passed) {
  clock.set(kT0 + 1h);
  // A one-hour tick means the task sleeps before it first reads the clock. No reads show that no
  // check ran ahead of the first tick.
  start(WatchdogTimings{1h, 75s, 120s});
  // The runtime's one worker runs tasks in turn: this one runs once the
  // watchdog has gone as far as it goes before its first tick.
  ASSERT_TRUE(runtime->block_on([]() -> asio::awaitable<void> { co_return; }()));
  EXPECT_EQ(clock.reads(), 0);
  EXPECT_EQ(navigations(), 0u);
}

TEST_F(Task, reloads_at_the_stall_and_again_after_the_gap_for_as_long_as_no_ping_arrives) {
  // A 2 ms tick. The clock sits 1 ms short of the stall, then at it. The next reload is due at 75
  // + 120 = 195 s, and 119 s after the first reload is still too early.
  start(WatchdogTimings{2ms, 75s, 120s});
  clock.set(kT0 + 75s - 1ms);
  let_ticks_pass(3);
  EXPECT_EQ(navigations(), 0u);

  clock.set(kT0 + 75s);
  ASSERT_TRUE(wait_until([&] { return navigations() == 1; }));
  clock.set(kT0 + 75s + 119s);
  let_ticks_pass(3);
  EXPECT_EQ(navigations(), 1u);

  clock.set(kT0 + 75s + 120s);
  ASSERT_TRUE(wait_until([&] { return navigations() == 2; }));

  // A fresh armed ping moves the stall: nothing until 75 s after it.
  ASSERT_TRUE(watchdog::desktop_runtime_watchdog_ping(*state, {true, {"p"}, "/trade", true, true}, kT0 + 300s));
  // One second before the new stall at 300 + 75 s. The gap since the reload at 195 s has already
  // passed, so only the fresh ping holds the reload back.
  clock.set(kT0 + 374s);
  let_ticks_pass(3);
  EXPECT_EQ(navigations(), 2u);
  EXPECT_EQ(state->runtime_watchdog.lock()->reload_count, 2u);
}

TEST_F(Task, sleeps_without_holding_the_only_worker) {
  // On the single worker, each spawned task can finish within 5 s only if the watchdog gives up
  // the worker while waiting for its next tick.
  start(WatchdogTimings{1ms, 75s, 120s});
  let_ticks_pass(2);
  // Other work on the same single worker still runs between the ticks.
  for (int i = 0; i < 5; ++i) {
    // A fresh promise each round, since set_value may be called only once.
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    runtime->spawn([&ran]() -> asio::awaitable<void> {
      ran.set_value();
      co_return;
    });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }
}

}  // namespace
