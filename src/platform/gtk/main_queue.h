#pragma once
// Work handed to the main thread from anywhere. One idle source drains every
// queued function at once, so a burst of posts costs one main-loop wake-up.
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform::gtk {

// The thread that built the application and runs its main loop.
void set_main_thread(std::thread::id id);
bool is_main_thread();

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  static std::shared_ptr<MainQueue> create();

  // Any thread. Runs fn on the main thread, always later (never inline).
  // False, with fn destroyed unrun, once the queue is closed.
  bool post(std::move_only_function<void()> fn);

  // Main thread. Drops what is queued and refuses later posts; a waiter whose
  // function is dropped this way is released.
  void close();

 private:
  MainQueue() = default;
  static int on_dispatch(void* data) noexcept;  // GSourceFunc
  void drain();

  std::mutex m_mutex;
  std::deque<std::move_only_function<void()>> m_jobs;
  bool m_scheduled = false;
  bool m_closed = false;
};

// Runs f on the main thread and gives back its result: inline when called
// there, else through the queue while the caller waits. `ending` is the result
// when the queue no longer runs work (the application is ending).
template <class F, class R = std::invoke_result_t<F&>>
R call_on_main(MainQueue& queue, F&& f, R ending) {
  if (is_main_thread()) return f();
  std::promise<R> promise;
  auto future = promise.get_future();
  // The promise travels with the function: dropping it unrun breaks the
  // promise, which wakes this thread.
  if (!queue.post([&f, promise = std::move(promise)]() mutable {
        try {
          promise.set_value(f());
        } catch (...) {
          promise.set_exception(std::current_exception());
        }
      }))
    return ending;
  try {
    return future.get();
  } catch (...) {
    return ending;
  }
}

}  // namespace platform::gtk
