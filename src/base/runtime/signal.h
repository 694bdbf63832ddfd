#pragma once
// Signal: a wake-up that coroutines await with a deadline, set from any
// thread. A set signal stays set until a wait takes it; a closed one wakes
// every wait, now and later, at once. It owns no timer: each wait makes its
// own on the awaiting coroutine's executor, so a signal may outlive the
// runtime whose coroutines waited on it.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <vector>

namespace base::runtime {

class Signal {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Woken { Set, Closed, TimedOut };

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes one wait, or the next one if none waits now. Any thread.
  void set();
  // Wakes every wait, now and later. Any thread; idempotent.
  void close();
  bool closed() const;

  // Until the signal is set or closed, or the deadline passes. A wait whose
  // coroutine is abandoned (its runtime shut down) leaves the signal as it was.
  asio::awaitable<Woken> wait_until(Clock::time_point deadline);
  asio::awaitable<Woken> wait_for(Clock::duration period) { return wait_until(Clock::now() + period); }
  // Without a deadline.
  asio::awaitable<Woken> wait() { return wait_until(Clock::time_point::max()); }

 private:
  // Takes the signal's state if it says wake; under the lock.
  bool take(Woken& woken);

  mutable std::mutex m_mutex;
  bool m_set = false;
  bool m_closed = false;
  // The timers of the waits in progress; every operation on them is made
  // under the lock, so set() from another thread never races a wait's start.
  std::vector<asio::steady_timer*> m_waiting;
};

}  // namespace base::runtime
