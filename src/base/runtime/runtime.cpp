#include "base/runtime/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>

namespace base::runtime {
namespace detail {

namespace {

// The blocking pool. Its threads are detached and share this state, so a job
// that outlives the runtime's shutdown still finds everything it touches.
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

struct Core {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>();
  std::mutex shutdown_mutex;
  bool shut_down = false;

  explicit Core(unsigned workers_hint) : io(static_cast<int>(workers_hint)) {}
};

namespace {

thread_local const Core* t_worker_of = nullptr;

void run_worker(Core* core) {
  t_worker_of = core;
  for (;;) {
    try {
      core->io.run();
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
      const bool woke = pool->wake.wait_for(lock, pool->keep_alive,
                                            [&] { return !pool->jobs.empty() || pool->stopping; });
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
    // Destroyed outside the lock: it may hold the last reference to the core.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace

void submit_blocking(Core& core, BlockingJob job) {
  auto pool = core.pool;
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
    // Jobs hold the core themselves (they post back into its io_context); the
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

Runtime::Runtime(std::shared_ptr<detail::Core> core) : m_core(std::move(core)) {}

base::Result<std::unique_ptr<Runtime>> Runtime::create(Options options) {
  unsigned workers = options.workers;
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  auto core = std::make_shared<detail::Core>(workers);
  core->pool->max_threads = std::max(1u, options.max_blocking_threads);
  core->pool->keep_alive = options.blocking_keep_alive;
  core->work.emplace(core->io.get_executor());
  std::unique_ptr<Runtime> runtime(new Runtime(core));
  try {
    for (unsigned i = 0; i < workers; ++i) core->workers.emplace_back(detail::run_worker, core.get());
  } catch (const std::system_error& e) {
    runtime->shutdown(std::chrono::milliseconds(0));
    return base::fail(std::string("cannot start the runtime's workers: ") + e.what());
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

Runtime::Executor Runtime::executor() const { return m_core->io.get_executor(); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(executor(), std::move(task), [](std::exception_ptr error) {
    if (error) detail::report_task_failure(error);
  });
}

asio::awaitable<void> Runtime::sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(m_core->io, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

bool Runtime::on_worker_thread() const { return detail::t_worker_of == m_core.get(); }

void Runtime::shutdown(std::chrono::milliseconds blocking_grace) {
  auto& core = *m_core;
  {
    std::lock_guard lock(core.shutdown_mutex);
    if (core.shut_down) return;
    core.shut_down = true;
  }
  core.work.reset();
  core.io.stop();
  if (on_worker_thread()) {
    // Joining would wait for this very thread; the others stop on their own.
    for (auto& t : core.workers) t.detach();
  } else {
    for (auto& t : core.workers)
      if (t.joinable()) t.join();
  }
  core.workers.clear();

  auto pool = core.pool;
  std::deque<detail::BlockingJob> dropped;
  {
    std::unique_lock lock(pool->mutex);
    pool->stopping = true;
    dropped.swap(pool->jobs);
    pool->wake.notify_all();
  }
  // Refused jobs post their completion into the stopped io_context, where it
  // is destroyed with everything else pending.
  for (auto& job : dropped) job(false);
  dropped.clear();
  std::unique_lock lock(pool->mutex);
  pool->drained.wait_for(lock, blocking_grace, [&] { return pool->threads == 0; });
}

}  // namespace base::runtime
