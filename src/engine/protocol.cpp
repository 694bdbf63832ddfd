// The messages of the line protocol with the engine.

#include "engine/protocol.h"

#include <string>
#include <utility>

#include "base/json/fields.h"

namespace engine {

// --- messages ----------------------------------------------------------------

namespace {

// The identity's one description: deviceId, then sessionId.
const base::json::Fields<EngineIdentity>& engine_identity_fields() {
  // Built once, on the first call, and shared by the reader and both writers, so the key names
  // used for reading and for writing cannot drift apart.
  static const auto fields = base::json::Fields<EngineIdentity>("struct EngineIdentity")
                                 .required("deviceId", &EngineIdentity::device_id)
                                 .required("sessionId", &EngineIdentity::session_id);
  return fields;
}

}  // namespace

base::Result<EngineIdentity> read_engine_identity(const Value& value) { return engine_identity_fields().read(value); }

nlohmann::ordered_json to_json(const EngineIdentity& identity) { return engine_identity_fields().write(identity); }

Value identity_message(const EngineIdentity& identity) {
  // Starts from the identity's own fields and adds "type"; since Value sorts keys, the engine gets
  // deviceId, sessionId, type.
  Value message(engine_identity_fields().write(identity));
  message["type"] = "identity";
  return message;
}

Value session_message(const std::optional<std::string>& token) {
  // The token key is always present: null when there is no session, rather than left out.
  return {{"token", token ? Value(*token) : Value(nullptr)}, {"type", "session"}};
}

Value power_message(std::string_view source, std::optional<double> battery_percent) {
  // Like the token, batteryPercent is sent as null when no battery reading is given.
  return {{"batteryPercent", battery_percent ? Value(*battery_percent) : Value(nullptr)},
          {"source", std::string(source)},
          {"type", "power"}};
}

Value shutdown_message() { return {{"type", "shutdown"}}; }

Value request_message(std::string_view id, std::string_view method, Value params) {
  // The id is what the engine's reply carries back, so the caller matches the reply to this
  // request by it.
  return {{"id", std::string(id)}, {"method", std::string(method)}, {"params", std::move(params)}, {"type", "request"}};
}

Value success_reply(std::string_view id, Value result) {
  return {{"id", std::string(id)}, {"ok", true}, {"result", std::move(result)}, {"type", "reply"}};
}

Value failure_reply(std::string_view id, std::string_view message) {
  // A failure nests its text under error.message and sets ok to false, where a success carries
  // result.
  return {{"error", {{"message", std::string(message)}}}, {"id", std::string(id)}, {"ok", false}, {"type", "reply"}};
}

// For example, n = 7 gives "shell-7"; ids stay distinct only if the caller never passes the same n
// twice.
std::string host_request_id(std::uint64_t n) { return "shell-" + std::to_string(n); }

}  // namespace engine
