#pragma once
// The async runtime: a worker pool that runs C++20 coroutines
// (asio::awaitable), a separate pool for blocking work and one more for
// network transfers.
//
// Coroutines on the workers must never block: waits for another process, disk
// work and similar go through `co_await runtime.blocking(fn)`, which runs fn on
// the blocking pool and resumes the coroutine on its own executor. HTTP
// requests and other waits on a remote peer go through
// `co_await runtime.network(fn)` instead, the same on a pool of their own: a
// peer that accepts and never answers holds a thread until the request's own
// time limits end it, and however many such requests pile up, they queue on
// their own pool and leave the blocking pool to the work that needs it. Each
// pool grows on demand (an idle thread is reused, else a new one is started
// up to its limit) so that jobs that wait for each other cannot starve; jobs
// beyond the limit wait for a free thread; idle threads end after a
// keep-alive period.
//
// Every member is safe from any thread unless said otherwise.
//
// GCC 12 destroys a brace-initialised temporary twice when it appears inside
// a co_await expression: a lambda with captures that have destructors (a
// shared_ptr, a string), or an aggregate like Job{ptr}. Name such a value
// before awaiting:
//
//   auto job = [self = shared_from_this()] { return self->load(); };
//   auto loaded = co_await runtime.blocking(std::move(job));
//
// Temporaries made by a constructor call (std::string(...)) are not affected.
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "base/runtime/lane.h"

namespace base::runtime {

namespace detail {
struct Pools;

// The Result a blocking job gives: fn's Result as it is, Status for void, else Result<R>.
template <class R>
struct BlockingResult {
  using type = base::Result<R>;
};
template <>
struct BlockingResult<void> {
  using type = base::Status;
};
template <class T>
struct BlockingResult<base::Result<T>> {
  using type = base::Result<T>;
};
template <class T>
struct BlockingResult<std::expected<T, std::string>> {
  using type = base::Result<T>;
};

template <class Out, class F>
Out run_blocking_job(F& fn) noexcept {
  try {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      fn();
      return Out{};
    } else {
      return Out(fn());
    }
  } catch (const std::exception& e) {
    return base::fail(std::string("blocking task failed: ") + e.what());
  } catch (...) {
    return base::fail("blocking task failed: unknown exception");
  }
}

// A job gets true to run, false when the pool refused it (shutting down).
using BlockingJob = std::move_only_function<void(bool run)>;
enum class PoolKind { Blocking, Network };
void submit_blocking(Pools& pools, PoolKind kind, BlockingJob job);
// A network job of a lane: started at once while the lane has room, else
// queued in the lane until one of its jobs finishes.
void submit_in_lane(const std::shared_ptr<Pools>& pools, const std::shared_ptr<LaneState>& lane, BlockingJob job);
void report_task_failure(std::exception_ptr error) noexcept;
}  // namespace detail

template <class F>
using BlockingResultOf = typename detail::BlockingResult<std::invoke_result_t<F&>>::type;

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;  // 0: one per hardware thread, at least 2
    unsigned max_blocking_threads = 64;
    unsigned max_network_threads = 32;
    // Both pools' idle threads.
    std::chrono::milliseconds blocking_keep_alive{10'000};
  };
  using Executor = asio::io_context::executor_type;

  static base::Result<std::unique_ptr<Runtime>> create(Options options);
  static base::Result<std::unique_ptr<Runtime>> create() { return create(Options{}); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down (see shutdown()).
  ~Runtime();

  Executor executor() const;

  // Starts the task on the worker pool, detached. An exception that leaves it
  // is written to standard error; it never ends the process.
  void spawn(asio::awaitable<void> task);

  // The same, for a callable that returns the task. The callable (and what it
  // captures) lives as long as the task, which a coroutine lambda called in
  // place does not.
  template <class F>
  requires std::invocable<F&>
  void spawn(F&& factory) {
    asio::co_spawn(executor(), std::forward<F>(factory), [](std::exception_ptr error) {
      if (error) detail::report_task_failure(error);
    });
  }

  // Runs the task on the worker pool and waits for its result. For threads
  // outside the runtime only: on a worker thread it fails at once instead of
  // risking a deadlock. An exception in the task, or a runtime that ends
  // before the task does, gives an error.
  template <class T>
  auto block_on(asio::awaitable<T> task) -> typename detail::BlockingResult<T>::type {
    using Out = typename detail::BlockingResult<T>::type;
    if (on_worker_thread()) return base::fail("block_on called on a runtime worker thread");
    std::promise<Out> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        executor(),
        [](asio::awaitable<T> task, std::promise<Out> promise) -> asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(task);
              promise.set_value(Out{});
            } else {
              promise.set_value(Out(co_await std::move(task)));
            }
          } catch (const std::exception& e) {
            promise.set_value(base::fail(std::string("async task failed: ") + e.what()));
          } catch (...) {
            promise.set_value(base::fail("async task failed: unknown exception"));
          }
        }(std::move(task), std::move(promise)),
        [](std::exception_ptr) {});
    try {
      return future.get();
    } catch (const std::future_error&) {
      return base::fail("async task did not finish: the runtime shut down");
    }
  }

  // Runs fn on the blocking pool and resumes the awaiting coroutine on its own
  // executor with fn's result. fn returning base::Result<T> gives that Result
  // unchanged; returning void gives base::Status. An exception escaping fn
  // gives the error "blocking task failed: " + what().
  template <class F>
  asio::awaitable<BlockingResultOf<F>> blocking(F fn) {
    return run_on(detail::PoolKind::Blocking, std::move(fn));
  }

  // The same on the network pool, for jobs that wait on a remote peer (an
  // HTTP request). Results and errors as for blocking().
  template <class F>
  asio::awaitable<BlockingResultOf<F>> network(F fn) {
    return run_on(detail::PoolKind::Network, std::move(fn));
  }

  // The same in a lane (base/runtime/lane.h): fn waits in the lane until the
  // lane has room, then runs on the network pool.
  template <class F>
  asio::awaitable<BlockingResultOf<F>> network(F fn, const Lane& lane) {
    return run_on(detail::PoolKind::Network, std::move(fn), lane.m_state);
  }

  // Suspends the calling coroutine for the duration (steady clock).
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;

  // Stops the workers (tasks still pending are abandoned and destroyed, never
  // resumed), joins them, drops blocking and network jobs that have not
  // started and waits up to `blocking_grace` for running ones; a job still
  // running after that finishes on its own thread without resuming anything.
  // Idempotent. Not from a worker thread of this runtime (it would have to
  // join itself): there it only stops the workers.
  void shutdown(std::chrono::milliseconds blocking_grace = std::chrono::milliseconds(2000));

 private:
  explicit Runtime(std::shared_ptr<detail::Pools> pools);

  template <class F>
  asio::awaitable<BlockingResultOf<F>> run_on(detail::PoolKind kind, F fn,
                                              std::shared_ptr<detail::LaneState> lane = nullptr) {
    using Out = BlockingResultOf<F>;
    // Only the job holds the pools (it posts back into the io_context from its
    // own thread); the awaiting frame and the completion must not, or a
    // completion left queued at shutdown would keep its own io_context alive.
    auto initiation = [this, kind, fn = std::move(fn), lane = std::move(lane)](auto handler) mutable {
      auto work = asio::make_work_guard(asio::get_associated_executor(handler, executor()));
      auto pools = m_pools;
      detail::BlockingJob job = [pools, fn = std::move(fn), handler = std::move(handler),
                                 work = std::move(work)](bool run) mutable {
        Out out = run ? detail::run_blocking_job<Out>(fn)
                      : Out(base::fail("blocking task failed: the runtime is shutting down"));
        auto target = work.get_executor();
        asio::post(target, [handler = std::move(handler), out = std::move(out)]() mutable {
          std::move(handler)(std::move(out));
        });
      };
      if (lane)
        detail::submit_in_lane(pools, lane, std::move(job));
      else
        detail::submit_blocking(*pools, kind, std::move(job));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(std::move(initiation), asio::use_awaitable);
  }

  std::shared_ptr<detail::Pools> m_pools;
};

}  // namespace base::runtime
