#pragma once
// The supervised child: launches the engine, waits for its end, relaunches
// one that ended on its own after a growing delay (the failure count reset by
// a long attempt), replaces it on a reload with the shutdown handshake, ends
// it the same way on a stop, and copies its standard error into engine.log.
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/process/process.h"
#include "base/result.h"
#include "base/runtime/runtime.h"
#include "base/runtime/signal.h"
#include "base/slot.h"
#include "engine/bundle_watch.h"
#include "engine/channel.h"
#include "engine/session_sync.h"
#include "platform/app_link.h"

namespace engine::testing {
// The tests' way to the host's locks, defined with them (tests/support); the
// program has none.
struct LockAccess;
}  // namespace engine::testing

namespace engine::detail {

// What the supervisor hears of.
struct Event {
  enum class Kind { Exited, Reload, Stop };
  Kind kind = Kind::Stop;
  std::uint64_t generation = 0;  // Exited only

  static Event exited(std::uint64_t generation) { return {Kind::Exited, generation}; }
  static Event reload() { return {Kind::Reload, 0}; }
  static Event stop() { return {Kind::Stop, 0}; }
};

class Child {
 public:
  struct Parts {
    Channel& channel;
    SessionSync& session;
    BundleWatch& bundles;
  };

  // `owner` is what every job and task of the child keeps alive while it runs.
  Child(base::runtime::Runtime& runtime, platform::AppLink& app, const std::weak_ptr<void>& owner, const Delays& delays,
        std::filesystem::path dir, std::string api_url, Parts parts);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the supervisor unless it runs; a stop asked and not yet done is
  // called off. Main thread.
  void start();
  // Asks the supervisor to end; stop() also waits, at most the stop wait, for it.
  void request_stop();
  void stop();
  // No supervisor starts any more, and stop() no longer waits.
  void end();

  void event(Event event);
  // The running engine's bundle file name; none when no engine runs.
  base::Result<std::optional<std::string>> running_file();
  // The generation of the last launch; 0 before the first.
  std::uint64_t generation() const { return m_generation.load(); }
  bool supervising();

 private:
  friend struct testing::LockAccess;

  // The live engine child.
  struct Running {
    base::process::Child process;  // its pipes taken out
    std::string file;
    std::uint64_t generation = 0;
  };
  // The events of one supervisor, first in first out.
  struct Events {
    std::mutex mutex;
    std::deque<Event> queue;
    base::runtime::Signal ready;
  };

  // The supervisor's task, which owns both.
  asio::awaitable<void> run(Events& events, std::promise<void>& done);
  asio::awaitable<void> supervise(Events& events);
  // The next event, or none once the deadline has passed.
  asio::awaitable<std::optional<Event>> next(Events& events, base::runtime::Signal::Clock::time_point deadline);
  // True when the host is stopping: the supervisor ends.
  asio::awaitable<bool> wait_or_stop(Events& events, Millis delay);
  // True when that generation ended on its own.
  asio::awaitable<bool> wait_for_end(Events& events, std::uint64_t generation);
  asio::awaitable<void> shutdown_handshake(Events& events, std::uint64_t generation);
  // Blocking: choose the bundle, spawn, start the reader and the log copier.
  base::Result<std::uint64_t> launch();
  base::Result<std::uint64_t> spawn(const ChosenBundle& bundle);
  void start_output_jobs(base::Fd output, base::Fd log, std::uint64_t generation);
  // Blocking: kills and reaps that generation if it still runs.
  void reap(std::uint64_t generation);
  // Reports a launch that failed with `reason`, unless the last report said
  // the same and no engine has run since: a lasting condition (no engine
  // published, no runtime installed) is told once, not at every attempt.
  void report_start_failure(const std::string& reason);

  base::runtime::Runtime& m_runtime;
  base::runtime::Runtime::Executor m_executor;
  platform::AppLink& m_app;
  const std::weak_ptr<void>& m_owner;
  const Delays& m_delays;
  const std::filesystem::path m_dir;
  const std::string m_api_url;
  Parts m_parts;

  std::atomic<bool> m_stopping{false};
  std::atomic<std::uint64_t> m_generation{0};
  // The supervisor's state: taken before its events' lock.
  std::mutex m_lifecycle;
  std::shared_ptr<Events> m_events;  // set while a supervisor runs
  std::shared_future<void> m_done;   // ready once that supervisor has ended
  bool m_ended = false;
  base::Slot<std::optional<Running>> m_running;
  // The reason of the last failed launch reported, until an engine runs.
  std::mutex m_reported_mutex;
  std::optional<std::string> m_reported_start_failure;
};

}  // namespace engine::detail
