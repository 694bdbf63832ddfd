#pragma once
// The engine host: one supervised child of the `qel-node` runtime beside our
// executable, running the web application's engine bundle. It relaunches a
// child that ends on its own after a growing delay, replaces it when a new
// bundle is published, copies its standard error into engine.log, keeps it
// told of the signed-in session and answers its requests.
//
// It runs on the program's async runtime (see engine/core.h for its parts and
// their locks): its supervision and its two watchers are coroutines on the
// runtime's timers, its reader, log copier and every engine request are jobs
// of the blocking pool. The runtime's shutdown ends whatever of it still runs.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/fd.h"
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
};

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSessionCookie = "session_token";
inline constexpr std::uintmax_t kLogRotateBytes = 2'097'152;

// Error texts shared by the write path and the page commands.
inline constexpr std::string_view kStateUnavailable = "The desktop engine state is unavailable";
inline constexpr std::string_view kNotRunning = "The desktop engine is not running";
inline constexpr std::string_view kNoAnswer = "The desktop engine did not answer.";
inline constexpr std::string_view kRequestFailed = "The desktop engine could not complete this request.";
inline constexpr std::string_view kNotOffered = "The desktop app does not offer this capability.";

// --- messages ----------------------------------------------------------------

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

// "shell-<n>".
std::string host_request_id(std::uint64_t n);

// --- the host ----------------------------------------------------------------

namespace detail {
struct Core;
struct EngineAccess;
}  // namespace detail
namespace testing {
class Probe;
}

// The engine host's handle, kept in the shell's state store.
class Engine {
 public:
  // "Unable to resolve the desktop engine directory: {e}". Touches no file, starts nothing.
  static base::Result<Engine> create(platform::App& app, std::string web_url, std::string api_url,
                                     Options options = {});

  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Asks a running supervisor to end and releases the App (see shutdown).
  ~Engine();

  // Starts the supervisor, and the two watchers the first time. Main thread.
  void start();
  // Asks the host to stop and waits, at most the stop wait, for its supervisor to end.
  void stop();
  // Wakes the manifest watcher for a check now.
  void request_manifest_check();
  // Ends the host for good: stops the supervisor as stop() does, ends both
  // watchers, and releases the App once every job inside a call into it has
  // left. Afterwards nothing of the host touches the App. Main thread, once
  // the main loop has ended (a job of the host that waits for the main thread
  // is released then); idempotent.
  void shutdown();

 private:
  friend struct detail::EngineAccess;
  friend class testing::Probe;
  explicit Engine(std::shared_ptr<detail::Core> core) : m_core(std::move(core)) {}
  std::shared_ptr<detail::Core> m_core;
};

// The engine directory: QEL_DESKTOP_ENGINE_DIR when set and not empty, made
// absolute against our working directory, else `engine` in the local-data directory.
base::Result<std::filesystem::path> engine_dir(const platform::App& app);

// Whether engine bundles for this web address must carry a trusted signature:
// always, except for a web address on a loopback host (localhost,
// 127.0.0.0/8, [::1]). One that does not parse, or has no host, needs one.
bool requires_signature(std::string_view web_url);

// Stops the engine host in the state store, if there is one.
void stop_engine(platform::App& app);

// Body of the log copier: the engine's standard error, line by line, into
// <dir>/engine.log, rotated to engine.log.1 before a line would take it past
// kLogRotateBytes.
void copy_log(base::Fd stderr_pipe, const std::filesystem::path& dir);

}  // namespace engine
