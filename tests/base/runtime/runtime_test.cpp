#include "base/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "timing.h"

using namespace std::chrono_literals;
using base::runtime::Runtime;

namespace {

std::unique_ptr<Runtime> make_runtime(Runtime::Options options = {}) {
  auto runtime = Runtime::create(options);
  EXPECT_TRUE(runtime.has_value()) << runtime.error();
  return std::move(*runtime);
}

// Waits for a test's own signal; a broken runtime fails the test instead of hanging it.
template <class T>
T wait_for(std::future<T>& future) {
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return future.get();
}

}  // namespace

TEST(Runtime, blocking_runs_off_the_workers_and_resumes_the_coroutine_on_a_worker) {
  auto runtime = make_runtime();
  std::promise<std::tuple<bool, bool, int>> seen;
  auto future = seen.get_future();
  runtime->spawn([&]() -> asio::awaitable<void> {
    std::atomic<bool> job_on_worker{true};
    auto value = co_await runtime->blocking([&] {
      job_on_worker = runtime->on_worker_thread();
      return 42;
    });
    seen.set_value({job_on_worker.load(), runtime->on_worker_thread(), value.value_or(-1)});
  });
  auto [job_on_worker, resumed_on_worker, value] = wait_for(future);
  EXPECT_FALSE(job_on_worker);
  EXPECT_TRUE(resumed_on_worker);
  EXPECT_EQ(value, 42);
}

TEST(Runtime, blocking_gives_errors_for_exceptions_and_passes_results_through) {
  auto runtime = make_runtime();
  struct Seen {
    base::Result<int> thrown, failed, passed;
    base::Status unit, unknown;
  };
  std::promise<Seen> seen;
  auto future = seen.get_future();
  runtime->spawn([&]() -> asio::awaitable<void> {
    Seen s;
    s.thrown = co_await runtime->blocking([]() -> int { throw std::runtime_error("boom"); });
    s.failed = co_await runtime->blocking([]() -> base::Result<int> { return base::fail("no value"); });
    s.passed = co_await runtime->blocking([]() -> base::Result<int> { return 7; });
    s.unit = co_await runtime->blocking([] {});
    s.unknown = co_await runtime->blocking([] { throw 3; });
    seen.set_value(std::move(s));
  });
  Seen s = wait_for(future);
  EXPECT_EQ(s.thrown, base::Result<int>(base::fail("blocking task failed: boom")));
  EXPECT_EQ(s.failed, base::Result<int>(base::fail("no value")));
  EXPECT_EQ(s.passed, base::Result<int>(7));
  EXPECT_TRUE(s.unit.has_value());
  EXPECT_EQ(s.unknown, base::Status(base::fail("blocking task failed: unknown exception")));
}

TEST(Runtime, blocking_jobs_that_wait_for_each_other_do_not_starve) {
  // One worker, and more mutually waiting jobs than a fixed small pool would hold.
  auto runtime = make_runtime({.workers = 1, .max_blocking_threads = 16});
  constexpr int kJobs = 8;
  std::atomic<int> arrived{0};
  std::promise<int> done;
  auto future = done.get_future();
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    runtime->spawn([&]() -> asio::awaitable<void> {
      auto r = co_await runtime->blocking([&] {
        ++arrived;
        // Every job waits until all of them run at the same time.
        while (arrived.load() < kJobs) std::this_thread::sleep_for(1ms);
        return 1;
      });
      if (++finished == kJobs) done.set_value(r.value_or(0));
    });
  }
  EXPECT_EQ(wait_for(future), 1);
}

TEST(Runtime, network_jobs_that_stall_do_not_keep_blocking_jobs_from_running) {
  // Both pools small, and more stalled network jobs than either holds.
  auto runtime = make_runtime({.workers = 1, .max_blocking_threads = 2, .max_network_threads = 2});
  constexpr int kStalled = 6;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, finished{0};
  std::promise<void> two_running, all_finished;
  for (int i = 0; i < kStalled; ++i) {
    runtime->spawn([&]() -> asio::awaitable<void> {
      (void)co_await runtime->network([&] {
        if (++running == 2) two_running.set_value();
        released.wait();
      });
      if (++finished == kStalled) all_finished.set_value();
    });
  }
  auto first_two = two_running.get_future();
  wait_for(first_two);

  std::promise<int> ran;
  auto blocking_ran = ran.get_future();
  runtime->spawn([&]() -> asio::awaitable<void> {
    auto value = co_await runtime->blocking([] { return 1; });
    ran.set_value(value.value_or(0));
  });
  const bool in_time = blocking_ran.wait_for(test_timing::scaled(10s)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(in_time) << "the blocking job waited for the stalled network jobs";
  EXPECT_EQ(wait_for(blocking_ran), 1);
  auto every_network_job = all_finished.get_future();
  wait_for(every_network_job);
  EXPECT_EQ(running.load(), kStalled) << "the queued network jobs ran once threads were free";
}

TEST(Runtime, a_lane_holds_at_most_its_limit_of_network_threads_and_runs_its_waiting_jobs_later) {
  auto runtime = make_runtime({.workers = 2, .max_network_threads = 4});
  const base::runtime::Lane lane(2);
  constexpr int kJobs = 6;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  int running = 0, most = 0, finished = 0;
  bool two_seen = false;
  std::promise<void> two_running, all_finished;
  for (int i = 0; i < kJobs; ++i) {
    runtime->spawn([&]() -> asio::awaitable<void> {
      auto job = [&] {
        {
          std::lock_guard lock(mutex);
          most = std::max(most, ++running);
          // Two run again each time a waiting job takes a finished one's
          // thread; the promise is kept only once.
          if (running == 2 && !std::exchange(two_seen, true)) two_running.set_value();
        }
        released.wait();
        std::lock_guard lock(mutex);
        --running;
      };
      (void)co_await runtime->network(std::move(job), lane);
      std::lock_guard lock(mutex);
      if (++finished == kJobs) all_finished.set_value();
    });
  }
  auto first_two = two_running.get_future();
  wait_for(first_two);

  // The pool's other threads stay free for work outside the lane.
  std::promise<int> ran;
  auto outside_ran = ran.get_future();
  runtime->spawn([&]() -> asio::awaitable<void> {
    auto value = co_await runtime->network([] { return 1; });
    ran.set_value(value.value_or(0));
  });
  const bool in_time = outside_ran.wait_for(test_timing::scaled(10s)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(in_time) << "a network job outside the lane waited for the lane's stalled jobs";
  EXPECT_EQ(wait_for(outside_ran), 1);
  auto every_job = all_finished.get_future();
  wait_for(every_job);
  std::lock_guard lock(mutex);
  EXPECT_EQ(most, 2) << "the lane ran more jobs at once than its limit";
}

TEST(Runtime, sleep_resumes_after_the_duration) {
  auto runtime = make_runtime();
  std::promise<std::chrono::steady_clock::duration> slept;
  auto future = slept.get_future();
  runtime->spawn([&]() -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    co_await runtime->sleep(30ms);
    slept.set_value(std::chrono::steady_clock::now() - start);
  });
  EXPECT_GE(wait_for(future), 30ms);
}

TEST(Runtime, a_failing_task_is_reported_on_stderr_and_the_runtime_goes_on) {
  auto runtime = make_runtime();
  // Standard error goes to a file for the length of the test; the report is
  // written after the task has ended, so wait for it to appear.
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(fileno(capture), 2);
  runtime->spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("task exploded");
    co_return;
  });
  std::string err;
  for (int i = 0; i < 1000 && err.find("task exploded") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
    err.clear();
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) err.push_back(static_cast<char>(c));
  }
  dup2(saved, 2);
  close(saved);
  std::fclose(capture);
  EXPECT_THAT(err, testing::HasSubstr("async task failed: task exploded\n"));
  EXPECT_EQ(runtime->block_on([]() -> asio::awaitable<int> { co_return 5; }()), base::Result<int>(5));
}

TEST(Runtime, block_on_reports_exceptions_and_refuses_worker_threads) {
  auto runtime = make_runtime();
  auto thrown = runtime->block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("bad");
    co_return;
  }());
  EXPECT_EQ(thrown, base::Status(base::fail("async task failed: bad")));

  std::promise<base::Result<int>> inner;
  auto future = inner.get_future();
  runtime->spawn([&]() -> asio::awaitable<void> {
    inner.set_value(runtime->block_on([]() -> asio::awaitable<int> { co_return 1; }()));
    co_return;
  });
  EXPECT_EQ(wait_for(future), base::Result<int>(base::fail("block_on called on a runtime worker thread")));
}

TEST(Runtime, shutdown_abandons_pending_tasks_and_does_not_wait_for_stuck_blocking_jobs) {
  auto runtime = make_runtime();
  std::atomic<bool> resumed{false};
  std::atomic<bool> release{false};
  // Set when the awaiting task's frame goes, resumed to its end or abandoned:
  // after that nothing of it can run any more.
  std::atomic<bool> frame_gone{false};
  struct OnEnd {
    std::atomic<bool>& flag;
    ~OnEnd() { flag = true; }
  };
  std::promise<void> job_started;
  auto started = job_started.get_future();
  runtime->spawn([&]() -> asio::awaitable<void> {
    co_await runtime->sleep(1h);
    resumed = true;
  });
  runtime->spawn([&]() -> asio::awaitable<void> {
    OnEnd on_end{frame_gone};
    co_await runtime->blocking([&] {
      job_started.set_value();
      while (!release) std::this_thread::sleep_for(1ms);
    });
    resumed = true;
  });
  wait_for(started);
  auto begin = std::chrono::steady_clock::now();
  runtime->shutdown(50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  runtime.reset();  // the stuck job still holds what it needs
  release = true;
  const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(5s);
  while (!frame_gone && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(frame_gone) << "the finished job never let go of the task awaiting it";
  EXPECT_FALSE(resumed);
}
