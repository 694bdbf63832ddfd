#pragma once
// The engine host: one supervised child of the `qel-node` runtime beside our
// executable, running the web application's engine bundle. It relaunches a
// child that ends on its own after a growing delay, replaces it when a new
// bundle is published, copies its standard error into engine.log, keeps it
// told of the signed-in session and answers its requests.
//
// Threads (all detached, all holding their own reference to Host): the
// supervisor (one per start), one reader and one log copier per launch, one
// thread per engine request, and the session and manifest watchers (once per
// host, until its shutdown). Locks are taken in this order only:
//   lifecycle -> sender;  bundle_lock -> running;  last_session -> running.
// `running` is held for the whole of each write to the engine; the reply map's
// lock is never held while writing or delivering a reply; no engine lock is
// held while a thread waits for the main thread.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json/read.h"
#include "base/process/process.h"
#include "base/result.h"
#include "base/slot.h"
#include "engine/event_channel.h"
#ifdef QEL_ENGINE_HAVE_BUNDLE_STORE
#include "engine/bundle_store.h"
#endif
#include "platform/app.h"
#include "platform/app_link.h"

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

#ifdef QEL_ENGINE_HAVE_BUNDLE_STORE
using BundleLock = engine::BundleLock;
#else
// What a launch runs: the bundle's path and its file name.
struct ChosenBundle {
  std::filesystem::path path;
  std::string file;
};
using BundleLock = base::Slot<std::monostate>;
#endif

// Serves the engine's "desktop.settings.get", "desktop.settings.set",
// "desktop.updates.check" and "desktop.updates.install" on the request's own
// thread, to completion, with the request's params. The settings and update
// operations live above the engine host, so the composition root hands them
// in; unset, none of the four is offered.
using RequestHandler =
    std::function<base::Result<Value>(platform::App& app, const std::string& method, const Value& params)>;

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

// The live engine child.
struct Running {
  base::process::Child child;  // its stdout and stderr taken out
  base::Fd stdin_pipe;
  std::string file;
  std::uint64_t generation = 0;
};

// What was last told to the engine about the session.
struct LastSession {
  enum class State { NeverSent, SentNone, SentToken };
  State state = State::NeverSent;
  std::string token;
  std::uint64_t generation = 0;  // the engine it was sent to
};

// A flag under its own lock, with a condition variable bound to that lock.
struct SignalFlag {
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
  bool poisoned = false;
};

using ReplyOutcome = base::Result<Value>;
using PendingReplies = std::map<std::string, std::shared_ptr<std::promise<ReplyOutcome>>>;

// The engine host itself: what its handle and its threads share, and the
// bodies of those threads. Every thread holds a reference to it; the App is
// reached only through `app`, which the handle's shutdown releases.
class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(platform::App& app, std::string web_url, std::string api_url, std::filesystem::path dir,
        bool requires_signature, Options options);

  platform::AppLink app;
  const std::string web_url;
  const std::string api_url;
  const std::filesystem::path dir;
  base::Slot<std::optional<Running>> running;
  base::Slot<std::optional<EventSender>> sender;
  SignalFlag lifecycle;  // value: started
  BundleLock bundle_lock;
  base::Slot<PendingReplies> pending_replies;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> generation{0};
  base::Slot<std::optional<EngineIdentity>> last_identity;
  base::Slot<std::optional<Value>> last_power;
  base::Slot<LastSession> last_session;
  SignalFlag session_signal;
  SignalFlag manifest_signal;
  const bool requires_signature;
  std::atomic<bool> stopping{false};
  std::atomic<bool> watchers_started{false};
  // Set by the handle's shutdown: the watchers end and no wait for the main
  // thread outlasts it.
  std::atomic<bool> ending{false};
  const Options options;
#ifdef QEL_ENGINE_HAVE_BUNDLE_STORE
  const BundleStore bundle_store;
#endif

  // Lifecycle and supervision.
  void supervise(EventReceiver& events);
  base::Result<std::uint64_t> spawn(const ChosenBundle& bundle);
  bool wait_or_stop(EventReceiver& events, Millis delay);
  void reap(std::uint64_t generation);
  void event(Event event);

  // The bundle store.
  base::Result<ChosenBundle> choose_bundle();
  void watch_manifest();
  // Whether the published bundle differs from the running one.
  base::Result<bool> refresh();
  // The running engine's bundle name; none when no engine runs.
  base::Result<std::optional<std::string>> running_file();

  // Line protocol.
  base::Status write_to(std::optional<std::uint64_t> generation, const Value& message);
  void read_output(base::Fd output, std::uint64_t generation);
  void receive(const Value& message, std::uint64_t generation);
  base::Result<Value> serve(const std::string& method, const Value& params);
  base::Result<std::optional<EngineIdentity>> identity();
  std::string take_request_id();

  // Session token.
  std::optional<std::string> read_session_token();
  // Tells an engine the session it has not been told yet: the one just
  // launched (its generation), or else whichever runs now. Each engine hears
  // a value once, whether the launch or the periodic check gets there first.
  void sync_session(std::optional<std::uint64_t> launched);
  void watch_session();

 private:
  void wait_for_end(EventReceiver& events, std::uint64_t generation, bool& crashed);
  void shutdown_handshake(EventReceiver& events, std::uint64_t generation);
  void serve_request(std::string id, std::string method, Value params, std::uint64_t generation);
};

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
  // watchers, and releases the App once every thread inside a call into it
  // has left. Afterwards no thread of the host touches the App. Main thread,
  // once the main loop has ended (a thread of the host that waits for the
  // main thread is released then); idempotent.
  void shutdown();

  // The host the handle, its commands and the tests reach.
  const std::shared_ptr<Host>& host() const { return m_host; }

 private:
  explicit Engine(std::shared_ptr<Host> shared) : m_host(std::move(shared)) {}
  std::shared_ptr<Host> m_host;
};

// The engine directory: QEL_DESKTOP_ENGINE_DIR when set and not empty, made
// absolute against our working directory, else `engine` in the local-data directory.
base::Result<std::filesystem::path> engine_dir(const platform::App& app);

// Whether engine bundles for this web address must carry a trusted signature:
// always, except for a web address on a loopback host (localhost,
// 127.0.0.0/8, [::1]). One that does not parse, or has no host, needs one.
bool requires_signature(std::string_view web_url);

// Body of the log copier: the engine's standard error, line by line, into
// <dir>/engine.log, rotated to engine.log.1 before a line would take it past
// kLogRotateBytes.
void copy_log(base::Fd stderr_pipe, const std::filesystem::path& dir);

}  // namespace engine
