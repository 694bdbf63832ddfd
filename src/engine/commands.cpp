/*
 * Turns the page's loose JSON arguments into protocol messages, writes them to the running engine
 * through the channel on the blocking pool, and maps each outcome to a page reply. Power and
 * identity are remembered on the channel before their write, so a later launch hears them whatever
 * the write does. Wake and seed report a failed write; power discards it. Seed and identity both
 * end by asking the channel for the engine's identity and rendering it through identity_reply.
 */
#include "engine/commands.h"

#include <memory>
#include <utility>

#include "base/json/write.h"
#include "base/text.h"
#include "engine/core.h"
#include "engine/methods.h"

namespace engine {

namespace {

// A failed lookup becomes the rejection text, no identity yet becomes the JSON text "null", and a
// known identity becomes its compact JSON.
PageReply identity_reply(const base::Result<std::optional<EngineIdentity>>& outcome) {
  if (!outcome) return base::fail(outcome.error());
  if (!*outcome) return std::string("null");
  return base::json::compact(to_json(**outcome));
}

// Whitespace counts as nothing, so "  " is rejected just like "".
bool is_blank(std::string_view text) { return base::text::trim(text).empty(); }

}  // namespace

asio::awaitable<base::Status> write_off_main(base::runtime::Runtime& runtime, const Engine& engine, Value message) {
  // The message is moved into the job, so the job carries its own copy onto the blocking pool; the
  // core is only referenced.
  auto job = [&core = detail::EngineAccess::core(engine), message = std::move(message)] {
    return core.channel.write(std::nullopt, message);
  };
  co_return co_await runtime.blocking(std::move(job));
}

asio::awaitable<PageReply> desktop_engine_power(base::runtime::Runtime& runtime, const Engine& engine, Value power) {
  std::string source;
  // A missing, non-string or non-object source leaves `source` empty, which the check below
  // rejects.
  if (power.is_object())
    if (auto found = power.find("source"); found != power.end() && found->is_string()) source = *found;
  if (source != "ac" && source != "battery" && source != "unknown") co_return base::fail("Unknown power source");
  std::optional<double> percent;
  // Only a JSON number gives a percent; null, a string or a missing key leave it empty.
  if (auto found = power.find("batteryPercent"); found != power.end() && found->is_number())
    percent = found->get<double>();
  Value message = power_message(source, percent);
  // Remembered before the write, and the write's status is discarded, so a failed write still
  // reaches the next launch.
  detail::EngineAccess::core(engine).channel.remember_power(message);
  (void)co_await write_off_main(runtime, engine, std::move(message));
  co_return std::string("null");
}

asio::awaitable<PageReply> desktop_engine_wake(base::runtime::Runtime& runtime, const Engine& engine, Value wake) {
  std::string reason = "page";
  bool expect_start = false;
  if (wake.is_object()) {
    // An empty string keeps the default "page"; a non-string value is ignored the same way.
    if (auto found = wake.find("reason");
        found != wake.end() && found->is_string() && !found->get<std::string>().empty())
      reason = *found;
    if (auto found = wake.find("expect_start"); found != wake.end() && found->is_boolean()) expect_start = *found;
  }
  // Keys in this order on the wire: expect_start sorts before reason.
  Value params = {{"expect_start", expect_start}, {"reason", reason}};
  // Each wake takes a fresh request id from the channel.
  Value message = request_message(detail::EngineAccess::core(engine).channel.take_request_id(), host_method::kWake,
                                  std::move(params));
  auto written = co_await write_off_main(runtime, engine, std::move(message));
  if (!written) co_return base::fail(written.error());
  co_return std::string("null");
}

asio::awaitable<PageReply> desktop_engine_seed(base::runtime::Runtime& runtime, const Engine& engine,
                                               EngineIdentity identity) {
  // Checked before anything is remembered, so a blank identity never reaches the channel or the
  // engine.
  if (is_blank(identity.device_id) || is_blank(identity.session_id))
    co_return base::fail("The window named no identity.");
  auto& core = detail::EngineAccess::core(engine);
  core.channel.remember_identity(identity);
  auto job = [&core, identity = std::move(identity)] {
    return core.channel.write(std::nullopt, identity_message(identity));
  };
  base::Status written = co_await runtime.blocking(std::move(job));
  if (!written) co_return base::fail(written.error());
  // The reply is the identity the channel reports after the write, not the one the page just sent.
  auto outcome = co_await core.channel.identity(runtime);
  co_return identity_reply(outcome);
}

asio::awaitable<PageReply> desktop_engine_identity(base::runtime::Runtime& runtime, const Engine& engine) {
  auto outcome = co_await detail::EngineAccess::core(engine).channel.identity(runtime);
  co_return identity_reply(outcome);
}

PageReply desktop_engine_session_changed(const Engine& engine) {
  detail::EngineAccess::core(engine).session.wake();
  return std::string("null");
}

}  // namespace engine
