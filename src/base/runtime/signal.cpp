#include "base/runtime/signal.h"

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace base::runtime {

void Signal::set() {
  std::lock_guard lock(m_mutex);
  m_set = true;
  if (!m_waiting.empty()) m_waiting.front()->cancel();
}

void Signal::close() {
  std::lock_guard lock(m_mutex);
  m_closed = true;
  for (auto* timer : m_waiting) timer->cancel();
}

bool Signal::closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

bool Signal::take(Woken& woken) {
  if (m_closed) {
    woken = Woken::Closed;
    return true;
  }
  if (m_set) {
    m_set = false;
    woken = Woken::Set;
    return true;
  }
  return false;
}

asio::awaitable<Signal::Woken> Signal::wait_until(Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(executor, deadline);
    Woken woken = Woken::TimedOut;
    {
      std::lock_guard lock(m_mutex);
      if (take(woken)) co_return woken;
      if (Clock::now() >= deadline) co_return Woken::TimedOut;
      m_waiting.push_back(&timer);
    }
    // Taken off the list however the wait ends, an abandoned coroutine's
    // destruction included.
    struct Leave {
      Signal* signal;
      asio::steady_timer* timer;
      ~Leave() {
        std::lock_guard lock(signal->m_mutex);
        std::erase(signal->m_waiting, timer);
      }
    } leave{this, &timer};
    // The wait starts under the lock: a set() before it cancelled nothing, so
    // the state is checked once more there and an expiry in the past ends it
    // at once.
    auto start = [this, &timer](auto handler) {
      std::lock_guard lock(m_mutex);
      if (m_set || m_closed) timer.expires_at(Clock::time_point::min());
      timer.async_wait(std::move(handler));
    };
    std::error_code ignored;
    auto token = asio::redirect_error(asio::use_awaitable, ignored);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(start, token);
    // Woken by a set() another wait took first: wait on until the deadline.
  }
}

}  // namespace base::runtime
