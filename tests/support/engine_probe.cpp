/*
 * Implements the test probe by forwarding each query or action straight to the engine host's
 * shared core: the child supervisor for generation, running file, supervising and injected events;
 * the channel for raw writes, identity and remembered identity, power and pending replies; the
 * session sync; and the App's release flag. Because the probe holds a shared pointer to the core,
 * the core lives at least as long as any probe.
 */
#include "engine_probe.h"

#include <utility>

#include "engine/core.h"

namespace engine::testing {

// Shares the engine's own core, so the probe sees the same state the handle acts on.
Probe::Probe(const Engine& engine) : m_core(engine.m_core) {}
Probe::Probe(std::shared_ptr<detail::Core> core) : m_core(std::move(core)) {}

std::uint64_t Probe::generation() const { return m_core->child.generation(); }

base::Result<std::optional<std::string>> Probe::running_file() const { return m_core->child.running_file(); }

bool Probe::supervising() const { return m_core->child.supervising(); }

base::Status Probe::write(std::optional<std::uint64_t> generation, const Value& message) const {
  return m_core->channel.write(generation, message);
}

base::Result<std::optional<EngineIdentity>> Probe::identity() const {
  // Blocks the calling thread until the identity request completes on the host's runtime; a
  // failure is passed on as the probe's error.
  auto asked = m_core->runtime.block_on(m_core->channel.identity(m_core->runtime));
  if (!asked) return base::fail(asked.error());
  return std::move(*asked);
}

void Probe::reload() const { m_core->child.event(detail::Event::reload()); }

void Probe::report_exit(std::uint64_t generation) const { m_core->child.event(detail::Event::exited(generation)); }

// The sync's own result is dropped; tests read what it did through session_told().
void Probe::sync_session() const { (void)m_core->runtime.block_on(m_core->session.sync(std::nullopt)); }

Probe::SessionTold Probe::session_told() const {
  switch (m_core->session.told()) {
    case detail::SessionSync::Told::Nothing:
      return SessionTold::Nothing;
    case detail::SessionSync::Told::NoSession:
      return SessionTold::NoSession;
    case detail::SessionSync::Told::Token:
      return SessionTold::Token;
  }
  // Reached only if told() yields a value outside the three listed cases; that value reads as
  // Nothing.
  return SessionTold::Nothing;
}

void Probe::remember_identity(const EngineIdentity& identity) const { m_core->channel.remember_identity(identity); }
void Probe::remember_power(const Value& power) const { m_core->channel.remember_power(power); }
std::optional<EngineIdentity> Probe::last_identity() const { return m_core->channel.last_identity(); }
std::optional<Value> Probe::last_power() const { return m_core->channel.last_power(); }
std::size_t Probe::pending_replies() const { return m_core->channel.pending_replies(); }

bool Probe::app_released() const { return m_core->app.released(); }

}  // namespace engine::testing
