#pragma once
// The statuses this program's processes end with, in one place: the crash
// supervisor and the desktop's own start-up read them, and the supervisor
// counts a status other than kSuccess (after a run it did not see end
// cleanly) as a crash.
namespace base::exit_status {

// Ended as asked: the last window closed, an exit was requested, a second
// launch handed its arguments over, the supervisor's watch ended cleanly.
inline constexpr int kSuccess = 0;
// A mode ended in a failure it reported on standard error: the supervisor,
// the administrator step of an update, a restart that could not start the
// executable again, or the event loop used wrongly.
inline constexpr int kFailure = 1;
// Start-up failed (setup, the application context): the desktop never ran.
inline constexpr int kStartupFailure = 101;
// The code of the exit request that a restart makes. The process never ends
// with it: the program is started again instead.
inline constexpr int kRestartRequest = 2147483647;

}  // namespace base::exit_status
