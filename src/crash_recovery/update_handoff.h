#pragma once
// Taking the supervisor out of the way of an update install, and putting a
// new one in place when the install failed.
#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/slot.h"
#include "crash_recovery/delays.h"

namespace platform {
class App;
}

namespace crash_recovery {

class Registration;

// Where the process keeps its registration (null: none).
using RegistrationSlot = base::Slot<std::shared_ptr<Registration>>;

// The fixed message of a hand-off that finds the slot poisoned.
inline constexpr std::string_view kCrashSupervisorStateUnavailable = "Desktop crash supervisor state is unavailable";

// Takes the registration out of its slot and stops its supervisor on the
// runtime's blocking pool. Success leaves the slot empty; a failed stop puts
// the registration back, re-armed (a new supervisor when the old one cannot
// be asked, with the registration's delays). An empty slot succeeds at once.
asio::awaitable<base::Status> stop_crash_supervisor_for_update(platform::App& app, RegistrationSlot& registration_slot);

// Starts a new supervisor (blocking, up to the ready wait) and puts its
// registration in the slot in place of whatever is there.
base::Status rearm_crash_supervisor(platform::App& app, RegistrationSlot& registration_slot, const Delays& delays = {});

}  // namespace crash_recovery
