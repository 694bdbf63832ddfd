/*
 * Carries newline-delimited JSON between the host and the engine currently attached, using a
 * generation number so that writes and detaches meant for an older engine never reach a newer one.
 * attach and detach swap the engine's stdin in m_input, whose lock is held through each write.
 * read runs as a blocking job: it splits stdout into lines and passes each parsed value to
 * receive, which either starts a task that serves an engine request or hands a reply to the Waiter
 * that identity registered in m_pending under its request id. The remembered identity and power
 * report are replayed to each newly launched engine.
 */
#include "engine/channel.h"

#include <asio/co_spawn.hpp>
#include <future>
#include <utility>

#include "base/json/write.h"
#include "base/lines.h"
#include "base/text.h"
#include "engine/failures.h"
#include "engine/methods.h"

namespace engine::detail {

Channel::Channel(base::runtime::Runtime& runtime, platform::AppLink& app, const std::weak_ptr<void>& owner,
                 const Options& options)
    : m_runtime(runtime), m_executor(runtime.executor()), m_app(app), m_owner(owner), m_options(options) {}

// fetch_add returns the previous value, so ids start at host_request_id(1) and every caller on any
// thread gets a distinct number.
std::string Channel::take_request_id() { return host_request_id(m_next_id.fetch_add(1)); }

// --- the engine's input ------------------------------------------------------

void Channel::attach(std::uint64_t generation, base::Fd input) {
  auto guard = m_input.lock();
  // Any earlier input is dropped before the new one is stored, so only the newest engine can be
  // written to.
  guard->reset();
  guard->emplace(Input{std::move(input), generation});
}

base::Fd Channel::detach(std::uint64_t generation) {
  auto guard = m_input.lock();
  // A poisoned lock, no engine, or another generation all give an invalid Fd, so a late reap of an
  // old engine cannot take the current engine's pipe.
  if (guard.poisoned() || !*guard || (*guard)->generation != generation) return {};
  base::Fd taken = std::move((*guard)->pipe);
  guard->reset();
  return taken;
}

base::Result<std::optional<std::uint64_t>> Channel::attached() {
  auto guard = m_input.lock();
  if (guard.poisoned()) return base::fail(std::string(kStateUnavailable));
  if (!*guard) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>((*guard)->generation);
}

base::Status Channel::write(std::optional<std::uint64_t> generation, const Value& message) {
  auto guard = m_input.lock();
  if (guard.poisoned()) return base::fail(std::string(kStateUnavailable));
  // With a generation, a message for an engine that has since been replaced fails as not running
  // instead of reaching its successor; without one it goes to whichever engine is attached.
  if (!*guard || (generation && (*guard)->generation != *generation)) return base::fail(std::string(kNotRunning));
  auto text = base::json::compact_sorted(message);
  if (!text) return base::fail("Unable to reach the desktop engine: " + text.error());
  // One value per line: the newline ends the message for the engine's reader.
  text->push_back('\n');
  // The slot stays locked during write_all, so two writers never interleave the bytes of their
  // messages.
  auto written = base::write_all((*guard)->pipe.get(), *text);
  if (!written) return base::fail("Unable to reach the desktop engine: " + written.error());
  return base::ok();
}

// --- the engine's output -----------------------------------------------------

void Channel::read(base::Fd output, std::uint64_t generation) {
  // A line that is not UTF-8, or longer than any message, ends the reading:
  // the stream is not the protocol.
  base::read_lines(output.get(), kMaxLineBytes, [&](std::string& text, base::LineEnd end) {
    // Returning false stops read_lines; a Cut end means the line reached kMaxLineBytes without a
    // newline.
    if (end == base::LineEnd::Cut || !base::text::is_valid_utf8(text)) return false;
    // CRLF line endings are accepted by dropping the carriage return.
    if (text.ends_with('\r')) text.pop_back();
    // A line whose handling throws is lost alone; the reader reads on.
    if (auto parsed = base::json::parse_strict(text, base::json::DuplicateKeys::KeepLast))
      ignoring_exceptions([&] { receive(*parsed, generation); });
    // A line that is not strict JSON is skipped; only the length and UTF-8 checks above end the
    // reading.
    return true;
  });
}

void Channel::receive(const Value& message, std::uint64_t generation) {
  // Both requests and replies need a string type and a string id; anything else is dropped.
  if (!message.is_object()) return;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  auto id = message.find("id");
  if (id == message.end() || !id->is_string()) return;

  if (*type == "request") {
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return;
    auto params = message.find("params");
    // Missing params are served as null.
    start_serving(id->get<std::string>(), method->get<std::string>(),
                  params == message.end() ? Value(nullptr) : *params, generation);
    return;
  }
  // Any other type, such as a notification, is ignored.
  if (*type != "reply") return;

  // The waiter is taken out of the map before its outcome is set, so a second reply with the same
  // id finds nothing, and the map lock is released before delivery.
  std::shared_ptr<Waiter> waiter;
  {
    auto pending = m_pending.lock();
    if (pending.poisoned()) return;
    auto entry = pending->find(id->get<std::string>());
    if (entry == pending->end()) return;
    waiter = std::move(entry->second);
    pending->erase(entry);
  }
  // A reply that is not ok and carries no string error.message fails with kRequestFailed;
  // {"ok":true} without a result gives null, which identity reads as no identity.
  ReplyOutcome outcome = base::fail(std::string(kRequestFailed));
  auto ok = message.find("ok");
  if (ok != message.end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = message.find("result");
    outcome = result == message.end() ? Value(nullptr) : *result;
  } else if (auto error = message.find("error"); error != message.end() && error->is_object()) {
    auto text = error->find("message");
    if (text != error->end() && text->is_string()) outcome = base::fail(text->get<std::string>());
  }
  {
    // The outcome is stored under the waiter's mutex before the signal is set, so identity reads
    // it once it is woken with Set.
    std::lock_guard lock(waiter->mutex);
    waiter->outcome = std::move(outcome);
  }
  waiter->arrived.set();
}

// --- the engine's requests ---------------------------------------------------

void Channel::start_serving(std::string id, std::string method, Value params, std::uint64_t generation) {
  auto owner = m_owner.lock();
  // Once the owner has gone the request is dropped unanswered; the task keeps the owner alive
  // until its reply has been written.
  if (!owner) return;
  // Each request is a task of its own; the handlers block (they may wait for
  // the main thread or for a task of the runtime), so it is served and
  // answered on the blocking pool. The task is started from the reader's job,
  // which keeps the executor alive; after the runtime's shutdown it never runs.
  auto task = [this, owner = std::move(owner), id = std::move(id), method = std::move(method),
               params = std::move(params), generation]() mutable -> asio::awaitable<void> {
    auto job = [this, &id, &method, &params, generation] {
      as_last_boundary([&] {
        // A request whose serving throws is a request that failed, and is answered so.
        base::Result<Value> served = base::fail(std::string(kRequestFailed));
        // If serve throws, served keeps kRequestFailed and the engine still gets a failure reply.
        ignoring_exceptions([&] { served = serve(method, params); });
        ignoring_exceptions([&] {
          // The reply goes only to the generation that asked; if that engine was replaced, the
          // write fails and is ignored.
          Value reply = served ? success_reply(id, std::move(*served)) : failure_reply(id, served.error());
          (void)write(generation, reply);
        });
      });
    };
    (void)co_await m_runtime.blocking(std::move(job));
  };
  // A request that cannot be started is lost alone; the reader reads on.
  ignoring_exceptions([&] {
    // The completion handler only reports an exception that escaped the task.
    asio::co_spawn(m_executor, std::move(task), [](std::exception_ptr error) {
      if (error) base::text::write_stderr_line("Qelora desktop engine thread stopped: engine request failed");
    });
  });
}

base::Result<Value> Channel::serve(const std::string& method, const Value& params) {
  const std::optional<EngineRequest> request = engine_request(method);
  // An unknown method, or no requests handler in the options, is answered kNotOffered.
  if (!request || !m_options.requests) return base::fail(std::string(kNotOffered));
  // Stays the result when the app link does not run the callback.
  base::Result<Value> result = base::fail("The desktop app has ended");
  m_app.with([&](platform::App& app) { result = m_options.requests(app, *request, params); });
  return result;
}

// --- the host's requests -----------------------------------------------------

asio::awaitable<base::Result<std::optional<EngineIdentity>>> Channel::identity(base::runtime::Runtime& runtime) {
  // The waiter is registered before the request is written, so a reply that comes at once finds
  // it.
  std::string id = take_request_id();
  auto waiter = std::make_shared<Waiter>();
  {
    auto pending = m_pending.lock();
    if (!pending.poisoned()) (*pending)[id] = waiter;
  }

  // Stays the outcome when the wait times out or the signal closes.
  ReplyOutcome outcome = base::fail(std::string(kNoAnswer));
  Value message = request_message(id, host_method::kIdentity, Value::object());
  // message is captured by reference; the job is awaited here while message is still in scope.
  auto job = [this, &message] { return write(std::nullopt, message); };
  base::Status written = co_await runtime.blocking(std::move(job));
  if (!written) {
    outcome = base::fail(written.error());
  } else {
    // Only Set means the reader delivered an outcome.
    base::runtime::Signal::Woken woken = co_await waiter->arrived.wait_for(m_options.delays.identity_wait);
    if (woken == base::runtime::Signal::Woken::Set) {
      std::lock_guard lock(waiter->mutex);
      if (waiter->outcome) outcome = std::move(*waiter->outcome);
    }
  }
  {
    // The entry is erased on every path, so a reply arriving after the timeout finds no waiter and
    // is dropped.
    auto pending = m_pending.lock();
    if (!pending.poisoned()) pending->erase(id);
  }
  if (!outcome) co_return base::fail(outcome.error());
  // A null result means the engine has no identity: an empty optional, not a failure.
  if (outcome->is_null()) co_return std::optional<EngineIdentity>();
  auto identity = read_engine_identity(*outcome);
  if (!identity) co_return base::fail("The desktop engine named no identity: " + identity.error());
  co_return std::optional<EngineIdentity>(std::move(*identity));
}

// --- what every new engine hears ---------------------------------------------

void Channel::remember_identity(const EngineIdentity& identity) {
  auto last = m_last_identity.lock();
  // With a poisoned lock the new value is silently not remembered.
  if (!last.poisoned()) *last = identity;
}

void Channel::remember_power(const Value& power) {
  auto last = m_last_power.lock();
  if (!last.poisoned()) *last = power;
}

std::optional<EngineIdentity> Channel::last_identity() {
  auto last = m_last_identity.lock();
  if (last.poisoned()) return std::nullopt;
  return *last;
}

std::optional<Value> Channel::last_power() {
  auto last = m_last_power.lock();
  if (last.poisoned()) return std::nullopt;
  return *last;
}

void Channel::replay() {
  // Identity goes first, then the power report, which is written as the message itself; both go to
  // whichever engine is attached, and their failures are ignored.
  if (auto identity = last_identity()) (void)write(std::nullopt, identity_message(*identity));
  if (auto power = last_power()) (void)write(std::nullopt, *power);
}

// --- the probe's ------------------------------------------------------------

std::size_t Channel::pending_replies() {
  auto pending = m_pending.lock();
  return pending->size();
}

}  // namespace engine::detail
