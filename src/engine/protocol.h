#pragma once
// The line protocol's messages: what the host tells the engine, the replies to
// its requests, and the identity it reports.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/json/read.h"
#include "base/result.h"

namespace engine {

using Value = base::json::Value;


// Read from {"deviceId": "...", "sessionId": "..."} (other keys ignored) or
// ["deviceId", "sessionId"].
struct EngineIdentity {
  std::string device_id;
  std::string session_id;
  bool operator==(const EngineIdentity&) const = default;
};
base::Result<EngineIdentity> read_engine_identity(const Value& value);
// The page's form: deviceId, then sessionId.
nlohmann::ordered_json to_json(const EngineIdentity& identity);

// Host -> engine messages. Value keeps keys in ascending byte order, which is
// the order the engine gets them in.
Value identity_message(const EngineIdentity& identity);
Value session_message(const std::optional<std::string>& token);
Value power_message(std::string_view source, std::optional<double> battery_percent);
Value shutdown_message();
Value request_message(std::string_view id, std::string_view method, Value params);
Value success_reply(std::string_view id, Value result);
Value failure_reply(std::string_view id, std::string_view message);

// The longest line the engine may write, on either stream: far above its
// largest message (its requests and replies take a few kilobytes), and low
// enough that output without a line feed cannot grow the host without bound.
// A longer line on standard output breaks the protocol, as output that is not
// UTF-8 does; on standard error it is logged in pieces of this length.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// "shell-<n>".
std::string host_request_id(std::uint64_t n);

// Body of the log copier: the engine's standard error, line by line, into
// <dir>/engine.log, rotated to engine.log.1 before a line would take it past
// kLogRotateBytes. A line longer than kMaxLineBytes goes in pieces of that
// length, each rotated as a line of its own.
void copy_log(base::Fd stderr_pipe, const std::filesystem::path& dir);

}  // namespace engine
