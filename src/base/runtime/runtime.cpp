#include "base/runtime/runtime.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace base::runtime {
namespace detail {

namespace {

// A blocking or network pool. Its threads are detached and share this state,
// so a job that outlives the runtime's shutdown still finds everything it
// touches.
struct BlockingPool {
  std::mutex mutex;
  std::condition_variable wake;     // a job arrived, or stopping
  std::condition_variable drained;  // a thread ended
  std::deque<BlockingJob> jobs;
  unsigned threads = 0;
  unsigned idle = 0;
  unsigned max_threads = 64;
  std::chrono::milliseconds keep_alive{10'000};
  bool stopping = false;
};

}  // namespace

// The pools of a runtime: the worker pool (the io_context its worker threads
// run), the blocking pool and the network pool, with the runtime's shutdown
// state.
struct Pools {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>();
  std::shared_ptr<BlockingPool> network = std::make_shared<BlockingPool>();
  std::mutex shutdown_mutex;
  bool shut_down = false;

  explicit Pools(unsigned workers_hint) : io(static_cast<int>(workers_hint)) {}
};

// A lane's jobs that wait for room, each with the pools it is for.
struct LaneState {
  std::mutex mutex;
  std::deque<std::pair<std::shared_ptr<Pools>, BlockingJob>> waiting;
  unsigned running = 0;
  unsigned limit = 1;
};

namespace {

thread_local const Pools* t_worker_of = nullptr;

void run_worker(Pools* pools) {
  t_worker_of = pools;
  for (;;) {
    try {
      pools->io.run();
      return;
    } catch (const std::exception& e) {
      // A handler that throws must not take the worker down with it.
      std::fprintf(stderr, "runtime worker: uncaught exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "runtime worker: uncaught exception\n");
    }
  }
}

void run_blocking_thread(std::shared_ptr<BlockingPool> pool) {
  std::unique_lock lock(pool->mutex);
  for (;;) {
    while (pool->jobs.empty() && !pool->stopping) {
      ++pool->idle;
      const bool woke =
          pool->wake.wait_for(lock, pool->keep_alive, [&] { return !pool->jobs.empty() || pool->stopping; });
      --pool->idle;
      if (!woke) break;  // idle for the whole keep-alive period
    }
    if (pool->jobs.empty()) {
      --pool->threads;
      pool->drained.notify_all();
      return;
    }
    BlockingJob job = std::move(pool->jobs.front());
    pool->jobs.pop_front();
    lock.unlock();
    job(true);  // the job catches everything itself
    // Destroyed outside the lock: it may hold the last reference to the pools.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace

void submit_blocking(Pools& pools, PoolKind kind, BlockingJob job) {
  auto pool = kind == PoolKind::Network ? pools.network : pools.blocking;
  std::unique_lock lock(pool->mutex);
  if (pool->stopping) {
    lock.unlock();
    job(false);
    return;
  }
  pool->jobs.push_back(std::move(job));
  if (pool->idle >= pool->jobs.size()) {
    pool->wake.notify_one();
    return;
  }
  if (pool->threads >= pool->max_threads) return;  // queued for the next free thread
  ++pool->threads;
  try {
    // Jobs hold the pools themselves (they post back into the io_context); the
    // thread needs only the pool.
    std::thread(run_blocking_thread, pool).detach();
  } catch (const std::system_error& e) {
    --pool->threads;
    std::fprintf(stderr, "runtime: cannot start a blocking thread: %s\n", e.what());
    if (pool->threads == 0) {
      // Nobody will ever take the job: refuse it instead of leaving it to hang.
      BlockingJob refused = std::move(pool->jobs.back());
      pool->jobs.pop_back();
      lock.unlock();
      refused(false);
    }
  }
}

namespace {

bool network_pool_stopping(Pools& pools) {
  std::lock_guard lock(pools.network->mutex);
  return pools.network->stopping;
}

// A lane's job on a network thread. The thread then stays with the lane and
// runs its next waiting job, until none waits: a finished job's room goes to
// the job behind it, never to a new one that jumps the queue. Once a pool
// stops, the jobs still waiting for it are refused.
void run_in_lane(const std::shared_ptr<LaneState>& lane, BlockingJob job, bool run) {
  for (;;) {
    job(run);
    // Destroyed outside the lock: it may hold the last reference to the pools.
    job = nullptr;
    std::shared_ptr<Pools> next_pools;
    {
      std::lock_guard lock(lane->mutex);
      if (lane->waiting.empty()) {
        --lane->running;
        return;
      }
      next_pools = std::move(lane->waiting.front().first);
      job = std::move(lane->waiting.front().second);
      lane->waiting.pop_front();
    }
    run = !network_pool_stopping(*next_pools);
  }
}

}  // namespace

void submit_in_lane(const std::shared_ptr<Pools>& pools, const std::shared_ptr<LaneState>& lane, BlockingJob job) {
  {
    std::lock_guard lock(lane->mutex);
    if (lane->running >= lane->limit) {
      lane->waiting.emplace_back(pools, std::move(job));
      return;
    }
    ++lane->running;
  }
  submit_blocking(*pools, PoolKind::Network,
                  [lane, job = std::move(job)](bool run) mutable { run_in_lane(lane, std::move(job), run); });
}

void report_task_failure(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "async task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "async task failed: unknown exception\n");
  }
}

}  // namespace detail

Lane::Lane(unsigned limit) : m_state(std::make_shared<detail::LaneState>()) { m_state->limit = std::max(1u, limit); }

Runtime::Runtime(std::shared_ptr<detail::Pools> pools) : m_pools(std::move(pools)) {}

base::Result<std::unique_ptr<Runtime>> Runtime::create(Options options) {
  unsigned workers = options.workers;
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  auto pools = std::make_shared<detail::Pools>(workers);
  pools->blocking->max_threads = std::max(1u, options.max_blocking_threads);
  pools->blocking->keep_alive = options.blocking_keep_alive;
  pools->network->max_threads = std::max(1u, options.max_network_threads);
  pools->network->keep_alive = options.blocking_keep_alive;
  pools->work.emplace(pools->io.get_executor());
  std::unique_ptr<Runtime> runtime(new Runtime(pools));
  try {
    for (unsigned i = 0; i < workers; ++i) pools->workers.emplace_back(detail::run_worker, pools.get());
  } catch (const std::system_error& e) {
    runtime->shutdown(std::chrono::milliseconds(0));
    return base::fail(std::string("cannot start the runtime's workers: ") + e.what());
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

Runtime::Executor Runtime::executor() const { return m_pools->io.get_executor(); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(executor(), std::move(task), [](std::exception_ptr error) {
    if (error) detail::report_task_failure(error);
  });
}

asio::awaitable<void> Runtime::sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(m_pools->io, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

bool Runtime::on_worker_thread() const { return detail::t_worker_of == m_pools.get(); }

void Runtime::shutdown(std::chrono::milliseconds blocking_grace) {
  auto& pools = *m_pools;
  {
    std::lock_guard lock(pools.shutdown_mutex);
    if (pools.shut_down) return;
    pools.shut_down = true;
  }
  pools.work.reset();
  pools.io.stop();
  if (on_worker_thread()) {
    // Joining would wait for this very thread; the others stop on their own.
    for (auto& t : pools.workers) t.detach();
  } else {
    for (auto& t : pools.workers)
      if (t.joinable()) t.join();
  }
  pools.workers.clear();

  std::deque<detail::BlockingJob> dropped;
  for (const auto& pool : {pools.blocking, pools.network}) {
    std::unique_lock lock(pool->mutex);
    pool->stopping = true;
    for (auto& job : pool->jobs) dropped.push_back(std::move(job));
    pool->jobs.clear();
    pool->wake.notify_all();
  }
  // Refused jobs post their completion into the stopped io_context, where it
  // is destroyed with everything else pending.
  for (auto& job : dropped) job(false);
  dropped.clear();
  // One grace period for both pools together.
  const auto deadline = std::chrono::steady_clock::now() + blocking_grace;
  for (const auto& pool : {pools.blocking, pools.network}) {
    std::unique_lock lock(pool->mutex);
    pool->drained.wait_until(lock, deadline, [&] { return pool->threads == 0; });
  }
}

}  // namespace base::runtime
