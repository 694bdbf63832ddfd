#pragma once
// The session sync: keeps the engine told of the signed-in session, the main
// window's `session_token` cookie for the API address. It remembers what it
// last told which engine, so each engine hears a value once, whether its
// launch or the periodic check gets there first.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/runtime.h"
#include "base/runtime/signal.h"
#include "base/slot.h"
#include "engine/channel.h"
#include "platform/app_link.h"

namespace engine::detail {

class SessionSync {
 public:
  enum class Told { Nothing, NoSession, Token };

  SessionSync(base::runtime::Runtime& runtime, platform::AppLink& app, Channel& channel, std::string api_url,
              Millis period);
  SessionSync(const SessionSync&) = delete;
  SessionSync& operator=(const SessionSync&) = delete;

  // Tells an engine the session it has not been told yet: the one just
  // launched (its generation), or else whichever runs now.
  asio::awaitable<void> sync(std::optional<std::uint64_t> launched);
  // The periodic check, until end(): a sync every period, or at once when woken.
  asio::awaitable<void> watch();
  // The page's session changed: the watcher syncs now. Any thread.
  void wake() { m_wake.set(); }
  // The engine that was told has gone: the next one is told afresh.
  void forget();
  // Ends the watcher and every wait for the main thread's answer.
  void end();

  Told told();

 private:
  struct Last {
    Told state = Told::Nothing;
    std::string token;
    std::uint64_t generation = 0;  // the engine it was told to
  };
  // The main thread's answer to one question for the cookie.
  struct Answer {
    std::mutex mutex;
    std::optional<std::string> token;
    base::runtime::Signal given;  // set with the answer, closed without one
  };

  asio::awaitable<std::optional<std::string>> read_token();

  base::runtime::Runtime& m_runtime;
  platform::AppLink& m_app;
  Channel& m_channel;
  const std::string m_api_url;
  const Millis m_period;
  // Held while telling the engine: last -> the channel's input.
  base::Slot<Last> m_last;
  base::runtime::Signal m_wake;
  // The questions still out, so that end() stops their waits.
  std::mutex m_questions_mutex;
  std::vector<std::weak_ptr<Answer>> m_questions;
  bool m_ended = false;
};

}  // namespace engine::detail
