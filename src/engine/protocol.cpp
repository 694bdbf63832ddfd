// The line protocol with the engine: one compact JSON value per line, both ways.

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "base/fd.h"
#include "base/json/write.h"
#include "base/lines.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/threads.h"

namespace engine {

// --- messages ----------------------------------------------------------------

base::Result<EngineIdentity> read_engine_identity(const Value& value) {
  EngineIdentity identity;
  auto read = base::json::Record("struct EngineIdentity")
                  .required("deviceId", identity.device_id)
                  .required("sessionId", identity.session_id)
                  .read(value);
  if (!read) return base::fail(read.error());
  return identity;
}

nlohmann::ordered_json to_json(const EngineIdentity& identity) {
  nlohmann::ordered_json out;
  out["deviceId"] = identity.device_id;
  out["sessionId"] = identity.session_id;
  return out;
}

Value identity_message(const EngineIdentity& identity) {
  return {{"deviceId", identity.device_id}, {"sessionId", identity.session_id}, {"type", "identity"}};
}

Value session_message(const std::optional<std::string>& token) {
  return {{"token", token ? Value(*token) : Value(nullptr)}, {"type", "session"}};
}

Value power_message(std::string_view source, std::optional<double> battery_percent) {
  return {{"batteryPercent", battery_percent ? Value(*battery_percent) : Value(nullptr)},
          {"source", std::string(source)},
          {"type", "power"}};
}

Value shutdown_message() { return {{"type", "shutdown"}}; }

Value request_message(std::string_view id, std::string_view method, Value params) {
  return {{"id", std::string(id)}, {"method", std::string(method)}, {"params", std::move(params)},
          {"type", "request"}};
}

Value success_reply(std::string_view id, Value result) {
  return {{"id", std::string(id)}, {"ok", true}, {"result", std::move(result)}, {"type", "reply"}};
}

Value failure_reply(std::string_view id, std::string_view message) {
  return {{"error", {{"message", std::string(message)}}}, {"id", std::string(id)}, {"ok", false}, {"type", "reply"}};
}

std::string host_request_id(std::uint64_t n) { return "shell-" + std::to_string(n); }

std::string Host::take_request_id() { return host_request_id(next_id.fetch_add(1)); }

// --- writing -----------------------------------------------------------------

base::Status Host::write_to(std::optional<std::uint64_t> g, const Value& message) {
  auto guard = running.lock();
  if (guard.poisoned()) return base::fail(std::string(kStateUnavailable));
  if (!*guard || (g && (*guard)->generation != *g)) return base::fail(std::string(kNotRunning));
  auto text = base::json::compact_sorted(message);
  if (!text) return base::fail("Unable to reach the desktop engine: " + text.error());
  text->push_back('\n');
  auto written = base::write_all((*guard)->stdin_pipe.get(), *text);
  if (!written) return base::fail("Unable to reach the desktop engine: " + written.error());
  return base::ok();
}

// --- reading -----------------------------------------------------------------

void Host::read_output(base::Fd output, std::uint64_t g) {
  // A line that is not UTF-8 ends the reading: the stream is not the protocol.
  base::read_lines(output.get(), [&](std::string& text, base::LineEnd) {
    if (!base::text::is_valid_utf8(text)) return false;
    if (text.ends_with('\r')) text.pop_back();
    // A line whose handling throws is lost alone; the reader reads on.
    if (auto parsed = base::json::parse_strict(text, base::json::DuplicateKeys::KeepLast))
      ignoring_exceptions([&] { receive(*parsed, g); });
    return true;
  });
  output.reset();
  event(Event::exited(g));
}

void Host::receive(const Value& message, std::uint64_t g) {
  if (!message.is_object()) return;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  auto id = message.find("id");
  if (id == message.end() || !id->is_string()) return;

  if (*type == "request") {
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return;
    auto params = message.find("params");
    // A refused thread loses this one request; the reader reads on.
    (void)start_detached([self = shared_from_this(), request_id = id->get<std::string>(),
                          name = method->get<std::string>(),
                          args = params == message.end() ? Value(nullptr) : *params, g]() mutable {
      self->serve_request(std::move(request_id), std::move(name), std::move(args), g);
    });
    return;
  }
  if (*type != "reply") return;

  std::shared_ptr<std::promise<ReplyOutcome>> waiter;
  {
    auto pending = pending_replies.lock();
    if (pending.poisoned()) return;
    auto entry = pending->find(id->get<std::string>());
    if (entry == pending->end()) return;
    waiter = std::move(entry->second);
    pending->erase(entry);
  }
  ReplyOutcome outcome = base::fail(std::string(kRequestFailed));
  auto ok = message.find("ok");
  if (ok != message.end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = message.find("result");
    outcome = result == message.end() ? Value(nullptr) : *result;
  } else if (auto error = message.find("error"); error != message.end() && error->is_object()) {
    auto text = error->find("message");
    if (text != error->end() && text->is_string()) outcome = base::fail(text->get<std::string>());
  }
  try {
    waiter->set_value(std::move(outcome));
  } catch (const std::future_error&) {
  }
}

void Host::serve_request(std::string id, std::string method, Value params, std::uint64_t g) {
  // A request whose serving throws is a request that failed, and is answered so.
  base::Result<Value> served = base::fail(std::string(kRequestFailed));
  ignoring_exceptions([&] { served = serve(method, params); });
  ignoring_exceptions([&] {
    Value reply = served ? success_reply(id, std::move(*served)) : failure_reply(id, served.error());
    (void)write_to(g, reply);
  });
}

// --- serving -----------------------------------------------------------------

base::Result<Value> Host::serve(const std::string& method, const Value& params) {
  static constexpr std::string_view kOffered[] = {"desktop.settings.get", "desktop.settings.set",
                                                  "desktop.updates.check", "desktop.updates.install"};
  if (std::find(std::begin(kOffered), std::end(kOffered), method) == std::end(kOffered) || !options.requests)
    return base::fail(std::string(kNotOffered));
  base::Result<Value> result = base::fail("The desktop app has ended");
  app.with([&](platform::App& shell_app) { result = options.requests(shell_app, method, params); });
  return result;
}

base::Result<std::optional<EngineIdentity>> Host::identity() {
  std::string id = take_request_id();
  auto waiter = std::make_shared<std::promise<ReplyOutcome>>();
  auto answer = waiter->get_future();
  {
    auto pending = pending_replies.lock();
    if (!pending.poisoned()) (*pending)[id] = waiter;
  }
  waiter.reset();

  ReplyOutcome outcome = base::fail(std::string(kNoAnswer));
  if (auto written = write_to(std::nullopt, request_message(id, "host.identity", Value::object())); !written) {
    outcome = base::fail(written.error());
  } else if (answer.wait_for(options.delays.identity_wait) == std::future_status::ready) {
    try {
      outcome = answer.get();
    } catch (const std::future_error&) {
      outcome = base::fail(std::string(kNoAnswer));
    }
  }
  {
    auto pending = pending_replies.lock();
    if (!pending.poisoned()) pending->erase(id);
  }
  if (!outcome) return base::fail(outcome.error());
  if (outcome->is_null()) return std::optional<EngineIdentity>();
  auto identity = read_engine_identity(*outcome);
  if (!identity) return base::fail("The desktop engine named no identity: " + identity.error());
  return std::optional<EngineIdentity>(std::move(*identity));
}

}  // namespace engine
