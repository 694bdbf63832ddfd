#pragma once
// Taking the supervisor out of the way of an update install, and putting a
// new one in place when the install failed.
#include <asio/awaitable.hpp>

#include "base/result.h"

namespace platform { class App; }
namespace shell { struct DesktopState; }

namespace crash_recovery {

// Takes the registration out of its slot and stops its supervisor on the
// runtime's blocking pool. Success leaves the slot empty; a failed stop puts
// the registration back, re-armed. An empty slot succeeds at once.
asio::awaitable<base::Status> stop_crash_supervisor_for_update(platform::App& app, shell::DesktopState& state);

// Starts a new supervisor (blocking, up to 5 s) and puts its registration in
// the slot in place of whatever is there.
base::Status rearm_crash_supervisor(platform::App& app, shell::DesktopState& state);

}  // namespace crash_recovery
