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

#include "base/json/read.h"
#include "base/result.h"
#include "engine/options.h"
#include "engine/protocol.h"
#include "platform/app.h"

namespace engine {

// --- the host ----------------------------------------------------------------

namespace detail {
struct Core;
struct EngineAccess;
}  // namespace detail
namespace testing {
class Probe;
}

// The engine host's handle, owned by the composition root's services.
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

// The engine directory: `configured` (Options::dir) when given, else `engine`
// in the local-data directory.
base::Result<std::filesystem::path> engine_dir(const platform::App& app,
                                               const std::optional<std::filesystem::path>& configured);

// Whether engine bundles for this web address must carry a trusted signature:
// always, except for a web address on a loopback host (localhost,
// 127.0.0.0/8, [::1]). One that does not parse, or has no host, needs one.
bool requires_signature(std::string_view web_url);

}  // namespace engine
