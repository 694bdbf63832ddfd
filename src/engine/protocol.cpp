// The messages of the line protocol with the engine.

#include <string>
#include <utility>

#include "engine/protocol.h"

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
  return {{"id", std::string(id)}, {"method", std::string(method)}, {"params", std::move(params)}, {"type", "request"}};
}

Value success_reply(std::string_view id, Value result) {
  return {{"id", std::string(id)}, {"ok", true}, {"result", std::move(result)}, {"type", "reply"}};
}

Value failure_reply(std::string_view id, std::string_view message) {
  return {{"error", {{"message", std::string(message)}}}, {"id", std::string(id)}, {"ok", false}, {"type", "reply"}};
}

std::string host_request_id(std::uint64_t n) { return "shell-" + std::to_string(n); }

}  // namespace engine
