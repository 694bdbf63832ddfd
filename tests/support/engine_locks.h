#pragma once
// Leaves the engine host's locks poisoned, as a holder that failed mid-update
// would. Built only into the tests: the host itself carries no such hook, only
// the friend declaration that lets this reach its locks.
#include "engine/core.h"
#include "engine/engine.h"
#include "poison.h"

namespace engine::testing {

struct LockAccess {
  static void poison_running(detail::Core& core) {
    fake::poison(core.child.m_running);
    fake::poison(core.channel.m_input);
  }
  static void poison_replies(detail::Core& core) { fake::poison(core.channel.m_pending); }
  static void poison_memory(detail::Core& core) {
    fake::poison(core.channel.m_last_identity);
    fake::poison(core.channel.m_last_power);
  }
};

// Running: the running engine and the channel's input. Replies: the table of
// host requests waiting for an answer. Memory: the identity and power report
// every new engine hears.
enum class Lock { Running, Replies, Memory };

inline void poison(const Engine& engine, Lock lock) {
  detail::Core& core = detail::EngineAccess::core(engine);
  switch (lock) {
    case Lock::Running:
      LockAccess::poison_running(core);
      break;
    case Lock::Replies:
      LockAccess::poison_replies(core);
      break;
    case Lock::Memory:
      LockAccess::poison_memory(core);
      break;
  }
}

}  // namespace engine::testing
