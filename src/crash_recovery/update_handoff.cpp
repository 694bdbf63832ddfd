/*
 * Takes the crash supervisor out of the way of an update install and restores one when that fails.
 * The registration leaves its slot under the lock, is stopped on the blocking pool with no lock
 * held, and then stays out, goes back re-armed, or gives way to a new supervisor from
 * rearm_crash_supervisor.
 */
#include "crash_recovery/update_handoff.h"

#include <memory>
#include <utility>

#include "base/runtime/runtime.h"
#include "crash_recovery/registration.h"
#include "platform/app.h"

namespace crash_recovery {

asio::awaitable<base::Status> stop_crash_supervisor_for_update(platform::App& app,
                                                               RegistrationSlot& registration_slot) {
  std::shared_ptr<Registration> registration;
  {
    auto slot = registration_slot.lock();
    if (slot.poisoned()) co_return base::fail(std::string(kCrashSupervisorStateUnavailable));
    // The slot is left null, so a second hand-off finds it empty and succeeds at once.
    registration = std::exchange(*slot, nullptr);
  }
  if (!registration) co_return base::ok();

  // Out of the slot while it stops, so nothing else can mark it meanwhile.
  auto job = [registration]() -> base::Result<base::Status> { return registration->stop_for_update(); };
  auto stopped = co_await app.runtime().blocking(std::move(job));
  if (!stopped) {
    (void)rearm_crash_supervisor(app, registration_slot, registration->delays());
    co_return base::fail("Unable to stop desktop crash recovery for update: " + stopped.error());
  }
  if (*stopped) co_return base::ok();

  // Still watched by the supervisor that would not stop: arm it again.
  (void)registration->mark(RecoveryIntent::Armed);
  auto slot = registration_slot.lock();
  if (slot.poisoned()) co_return base::fail(std::string(kCrashSupervisorStateUnavailable));
  *slot = std::move(registration);
  co_return base::fail(stopped->error());
}

base::Status rearm_crash_supervisor(platform::App& app, RegistrationSlot& registration_slot, const Delays& delays) {
  auto started = start(app, delays);
  if (!started) return base::fail(started.error());
  auto registration = std::make_shared<Registration>(std::move(*started));
  // Locked only after the blocking start, never across it.
  auto slot = registration_slot.lock();
  if (slot.poisoned()) return base::fail(std::string(kCrashSupervisorStateUnavailable));
  *slot = std::move(registration);
  return base::ok();
}

}  // namespace crash_recovery
