#pragma once
// The tests' view into a running engine host: the running engine's
// generation, raw writes to it, the events the supervisor acts on, and what
// the host remembers. Not for the program: nothing of it is part of the
// handle's contract.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/engine.h"

namespace engine::testing {

class Probe {
 public:
  explicit Probe(const Engine& engine);
  explicit Probe(std::shared_ptr<detail::Core> core);

  // The generation of the last launch; 0 before the first.
  std::uint64_t generation() const;
  // The running engine's bundle file name; none when no engine runs.
  base::Result<std::optional<std::string>> running_file() const;
  // Whether a supervisor runs.
  bool supervising() const;
  // A message written as the host writes them, to the running engine or only
  // to that generation.
  base::Status write(std::optional<std::uint64_t> generation, const Value& message) const;
  // host.identity, waited for on the host's runtime. Not from one of its workers.
  base::Result<std::optional<EngineIdentity>> identity() const;
  // What a published bundle or a replaced engine's late end tells the supervisor.
  void reload() const;
  void report_exit(std::uint64_t generation) const;

  // The session sync, once, now (not from a worker of the host's runtime),
  // and what it last told which engine.
  enum class SessionTold { Nothing, NoSession, Token };
  void sync_session() const;
  SessionTold session_told() const;

  // What every new engine is told.
  void remember_identity(const EngineIdentity& identity) const;
  void remember_power(const Value& power) const;
  std::optional<EngineIdentity> last_identity() const;
  std::optional<Value> last_power() const;
  // Host requests still waiting for the engine's answer.
  std::size_t pending_replies() const;

  // The host's lifetime, and whether it has let go of the App.
  std::weak_ptr<detail::Core> lifetime() const { return m_core; }
  bool app_released() const;

 private:
  std::shared_ptr<detail::Core> m_core;
};

}  // namespace engine::testing
