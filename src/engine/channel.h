#pragma once
// The line channel with the engine: one compact JSON value per line, both
// ways. It writes messages to the engine that runs now, reads the engine's
// output, routes replies to the host's requests waiting for them, serves the
// engine's requests and names the host's requests. It also remembers the
// identity and power report the page last gave, which every new engine hears.
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "base/runtime/runtime.h"
#include "base/runtime/signal.h"
#include "base/slot.h"
#include "engine/options.h"
#include "engine/protocol.h"
#include "platform/app_link.h"

namespace engine::testing {
// The tests' way to the host's locks, defined with them (tests/support); the
// program has none.
struct LockAccess;
}  // namespace engine::testing

namespace engine::detail {

class Channel {
 public:
  // `owner` is what every job and task of the channel keeps alive while it runs.
  Channel(base::runtime::Runtime& runtime, platform::AppLink& app, const std::weak_ptr<void>& owner,
          const Options& options);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The engine of this generation runs now and takes its input here.
  void attach(std::uint64_t generation, base::Fd input);
  // The input of that engine, taken out of the channel; invalid when another
  // generation, or none, is attached. Nothing more is written to it.
  base::Fd detach(std::uint64_t generation);
  // The generation attached now; none when no engine runs. Fails when its lock
  // is poisoned.
  base::Result<std::optional<std::uint64_t>> attached();

  // Writes one message to the running engine, or only to that generation of
  // it. Blocks while the pipe is full: the blocking pool's, or a test's.
  base::Status write(std::optional<std::uint64_t> generation, const Value& message);

  // Reads the engine's output until it ends, or until a line breaks the
  // protocol (not UTF-8, or longer than kMaxLineBytes); blocks (a job of the
  // blocking pool). Requests become tasks of the runtime; replies go to their waiters.
  void read(base::Fd output, std::uint64_t generation);

  // Asks the running engine host.identity (written on that runtime's
  // blocking pool) and waits, at most the identity wait, for its answer.
  asio::awaitable<base::Result<std::optional<EngineIdentity>>> identity(base::runtime::Runtime& runtime);
  std::string take_request_id();

  // What the page last said; every launch tells its engine (replay()).
  void remember_identity(const EngineIdentity& identity);
  void remember_power(const Value& power);
  std::optional<EngineIdentity> last_identity();
  std::optional<Value> last_power();
  // Tells the running engine the identity, then the power report,
  // remembered. Blocks as write() does.
  void replay();

  // For the tests' probe.
  std::size_t pending_replies();

 private:
  friend struct testing::LockAccess;

  struct Input {
    base::Fd pipe;
    std::uint64_t generation = 0;
  };
  using ReplyOutcome = base::Result<Value>;
  // One host request's answer, set once by the reader.
  struct Waiter {
    std::mutex mutex;
    std::optional<ReplyOutcome> outcome;
    base::runtime::Signal arrived;
  };

  void receive(const Value& message, std::uint64_t generation);
  void start_serving(std::string id, std::string method, Value params, std::uint64_t generation);
  base::Result<Value> serve(const std::string& method, const Value& params);

  base::runtime::Runtime& m_runtime;
  // For tasks started from a job of the blocking pool: the runtime may have
  // shut down by then, and its executor (unlike the runtime itself) outlives
  // that as long as the job does.
  base::runtime::Runtime::Executor m_executor;
  platform::AppLink& m_app;
  const std::weak_ptr<void>& m_owner;
  const Options& m_options;

  // Held for the whole of each write.
  base::Slot<std::optional<Input>> m_input;
  // Never held while writing or delivering a reply.
  base::Slot<std::map<std::string, std::shared_ptr<Waiter>>> m_pending;
  std::atomic<std::uint64_t> m_next_id{1};
  base::Slot<std::optional<EngineIdentity>> m_last_identity;
  base::Slot<std::optional<Value>> m_last_power;
};

}  // namespace engine::detail
