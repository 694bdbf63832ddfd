#include "base/runtime/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/runtime/runtime.h"

namespace {

using namespace std::chrono_literals;
using base::runtime::Runtime;
using base::runtime::Signal;

std::unique_ptr<Runtime> make_runtime() { return std::move(*Runtime::create()); }

TEST(Signal, a_set_before_the_wait_is_kept_and_taken_once) {
  auto runtime = make_runtime();
  Signal signal;
  signal.set();
  signal.set();
  auto first = runtime->block_on(signal.wait_for(10s));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Signal::Woken::Set);
  auto started = std::chrono::steady_clock::now();
  auto second = runtime->block_on(signal.wait_for(50ms));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Signal::Woken::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
}

TEST(Signal, a_set_or_a_close_from_another_thread_ends_a_wait_without_a_deadline) {
  auto runtime = make_runtime();
  for (bool close : {false, true}) {
    Signal signal;
    std::promise<Signal::Woken> woken;
    auto result = woken.get_future();
    std::atomic<bool> waiting{false};
    runtime->spawn([&]() -> asio::awaitable<void> {
      waiting = true;
      Signal::Woken got = co_await signal.wait();
      woken.set_value(got);
    });
    while (!waiting) std::this_thread::yield();
    close ? signal.close() : signal.set();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), close ? Signal::Woken::Closed : Signal::Woken::Set);
  }
}

TEST(Signal, a_closed_signal_wakes_every_later_wait_at_once) {
  auto runtime = make_runtime();
  Signal signal;
  signal.close();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*runtime->block_on(signal.wait()), Signal::Woken::Closed);
  EXPECT_TRUE(signal.closed());
}

// Many sets racing the start of each wait: none is lost.
TEST(Signal, no_set_is_lost_to_a_wait_that_is_starting) {
  auto runtime = make_runtime();
  Signal signal;
  constexpr int kRounds = 2000;
  std::atomic<int> taken{0};
  std::thread setter([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (taken.load() < i) std::this_thread::yield();
      signal.set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto woken = runtime->block_on(signal.wait_for(10s));
    ASSERT_TRUE(woken);
    ASSERT_EQ(*woken, Signal::Woken::Set) << "round " << i;
    taken.store(i + 1);
  }
  setter.join();
}

TEST(Signal, a_wait_abandoned_by_the_runtime_shutdown_leaves_the_signal_usable) {
  Signal signal;
  {
    auto runtime = make_runtime();
    std::atomic<bool> waiting{false};
    runtime->spawn([&]() -> asio::awaitable<void> {
      waiting = true;
      (void)co_await signal.wait();
    });
    while (!waiting) std::this_thread::yield();
    runtime->shutdown();
  }
  signal.set();
  auto runtime = make_runtime();
  EXPECT_EQ(*runtime->block_on(signal.wait_for(10s)), Signal::Woken::Set);
}

}  // namespace
