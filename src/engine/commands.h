#pragma once
// The page's five engine commands. The four asynchronous ones run as tasks of
// the async runtime: every write to the engine is a job of its blocking pool,
// the wait for the engine's answer a timer of the runtime. Replies are the
// page's JSON text ("null" for none), failures the text the promise is
// rejected with.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "base/runtime/runtime.h"
#include "engine/engine.h"

namespace engine {

using PageReply = base::Result<std::string>;

// A write to the running engine, on the blocking pool; a failed task gives
// the runtime's description.
asio::awaitable<base::Status> write_off_main(base::runtime::Runtime& runtime, const Engine& engine, Value message);

// `power`: source "ac", "battery" or "unknown"; batteryPercent a number or
// null. Remembered for the next launch; write failures are not reported.
asio::awaitable<PageReply> desktop_engine_power(base::runtime::Runtime& runtime, const Engine& engine, Value power);
// `wake`: runtime.wake with reason (default "page") and expect_start.
asio::awaitable<PageReply> desktop_engine_wake(base::runtime::Runtime& runtime, const Engine& engine, Value wake);
// `identity`: remembered, sent, then asked back with host.identity.
asio::awaitable<PageReply> desktop_engine_seed(base::runtime::Runtime& runtime, const Engine& engine,
                                               EngineIdentity identity);
asio::awaitable<PageReply> desktop_engine_identity(base::runtime::Runtime& runtime, const Engine& engine);
// Wakes the session watcher; never waits for it. Main thread.
PageReply desktop_engine_session_changed(const Engine& engine);

}  // namespace engine
