#pragma once
// What the engine host's handle composes. Each part keeps its own state:
//
//   Channel      the line protocol: writes, the reader, replies, the engine's
//                requests, the identity and power report every engine hears
//   SessionSync  what the engine was last told of the session; its watcher
//   BundleWatch  the bundle a launch runs; the manifest watcher
//   Child        the supervised process: launches, restart delays, the
//                shutdown handshake, the log copier
//
// Everything runs on the program's async runtime. Coroutines: the supervisor
// (one per start) and the session and manifest watchers (once per host, until
// its shutdown), waiting on the runtime's timers through signals that a stop
// or the shutdown fires, so that no wait is waited out. Jobs of the blocking
// pool: the reader and the log copier of each launch, which end when the
// engine's pipes close (its reaping closes them), every engine request, and
// each step that writes to the engine, spawns or reaps it; the manifest check
// is a job of the network pool. Every task and job holds the Core; the App is
// reached only through `app`, which the handle's shutdown releases.
//
// Locks are taken in this order only:
//   the bundle lock -> the child's running engine;
//   the session's last value -> the channel's input.
// The child's lifecycle, its supervisor's events, the reply table and each
// signal's own lock are never held while another lock is taken.
// The channel's input is held for the whole of each write to the engine; its
// reply table is never held while writing or delivering a reply; no engine
// lock is held while waiting for the main thread, and no coroutine holds a
// lock across a suspension.
#include <filesystem>
#include <memory>
#include <string>

#include "base/runtime/runtime.h"
#include "engine/bundle_watch.h"
#include "engine/channel.h"
#include "engine/child.h"
#include "engine/options.h"
#include "engine/session_sync.h"
#include "platform/app_link.h"

namespace engine {
class Engine;
}

namespace engine::detail {

struct Core {
  Core(platform::App& app, base::runtime::Runtime& runtime, std::string web_url, std::string api_url,
       std::filesystem::path dir, bool requires_signature, Options options);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The watchers end, and every later call into the App is turned away once
  // those in progress have left.
  void end();

  platform::AppLink app;
  base::runtime::Runtime& runtime;
  const Options options;
  // Set once the Core is shared; what its tasks and jobs keep alive.
  std::weak_ptr<void> self;
  std::atomic<bool> watchers_started{false};
  std::atomic<bool> ended{false};

  Channel channel;
  SessionSync session;
  BundleWatch bundles;
  Child child;
};

struct EngineAccess {
  static Core& core(const Engine& engine);  // defined beside Engine
};

}  // namespace engine::detail
