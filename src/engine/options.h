#pragma once
// What the composition root and the tests hand the engine host: its delays,
// the handler of the engine's requests of the desktop, the bundle choice, and
// the texts its callers share.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json/read.h"
#include "base/result.h"
#include "engine/bundle_store.h"
#include "engine/methods.h"
#include "platform/app.h"

namespace engine {

using Value = base::json::Value;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Every wait of the engine host. Tests shorten them; the program uses these.
struct Delays {
  // Restart delay after 0, 1, 2, 3 and 4 or more consecutive failures.
  std::array<Millis, 5> restart{Millis(1'000), Millis(5'000), Millis(15'000), Millis(30'000), Millis(60'000)};
  Millis reset_after{300'000};   // an attempt this long resets the failure count
  Millis shutdown_wait{10'000};  // for the engine to exit after the shutdown message
  Millis stop_wait{20'000};      // for the supervisor to end in stop()
  Millis manifest_period{60'000};
  Millis session_period{5'000};
  Millis identity_wait{30'000};
};

// Serves the engine's requests of the desktop (EngineRequest, engine/methods.h)
// on a thread of the blocking pool, to completion, with the request's params.
// The settings and update operations live above the engine host, so the
// composition root hands them in; unset, none of them is offered.
//
// Made from a handler of (App&, EngineRequest, const Value&), or of
// (App&, const std::string& method, const Value&), which gets the request's
// name from the method table.
class RequestHandler {
 public:
  using Served = base::Result<Value>;
  using ByRequest = std::function<Served(platform::App& app, EngineRequest request, const Value& params)>;

  RequestHandler() = default;
  template <class F>
  requires std::is_invocable_r_v<Served, F&, platform::App&, EngineRequest, const Value&> RequestHandler(F handler)
      : m_serve(std::move(handler)) {}
  template <class F>
  requires(!std::is_invocable_r_v<Served, F&, platform::App&, EngineRequest, const Value&> &&
           std::is_invocable_r_v<Served, F&, platform::App&, const std::string&, const Value&>)
      RequestHandler(F handler)
      : m_serve([handler = std::move(handler)](platform::App& app, EngineRequest request,
                                               const Value& params) mutable -> Served {
          return handler(app, std::string(method_name(request)), params);
        }) {}

  explicit operator bool() const { return static_cast<bool>(m_serve); }
  Served operator()(platform::App& app, EngineRequest request, const Value& params) const {
    return m_serve(app, request, params);
  }

 private:
  ByRequest m_serve;
};

struct Options {
  Delays delays;
  // The Ed25519 public key (64 hexadecimal digits) that manifests must be
  // signed with; empty for the key built into the program.
  std::string trusted_key;
  // Replaces the bundle store's choice of what a launch runs, so the
  // supervisor can be exercised without a web server.
  std::function<base::Result<ChosenBundle>()> choose_bundle;
  // Serves the engine's requests for the desktop's own operations.
  RequestHandler requests;
  // The engine directory the run's configuration names
  // (context::RunConfig::engine_dir); none for the default one.
  std::optional<std::filesystem::path> dir;
};

inline constexpr std::string_view kSessionCookie = "session_token";
inline constexpr std::uintmax_t kLogRotateBytes = 2'097'152;

// Error texts shared by the write path and the page commands.
inline constexpr std::string_view kStateUnavailable = "The desktop engine state is unavailable";
inline constexpr std::string_view kNotRunning = "The desktop engine is not running";
inline constexpr std::string_view kNoAnswer = "The desktop engine did not answer.";
inline constexpr std::string_view kRequestFailed = "The desktop engine could not complete this request.";
inline constexpr std::string_view kNotOffered = "The desktop app does not offer this capability.";

}  // namespace engine
