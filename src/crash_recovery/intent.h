#pragma once
// The word the application leaves in its intent file to tell its supervisor
// how it is going to end.
#include <optional>
#include <string_view>

namespace crash_recovery {

enum class RecoveryIntent {
  Armed,          // running: a disappearance now is a crash
  CleanExit,      // orderly end
  Restart,        // the shell restarts the application itself
  UpdateHandoff,  // an update install takes over; the supervisor leaves at once
};

std::string_view intent_word(RecoveryIntent intent);
// Exactly one of the four words (no trimming, case-sensitive).
std::optional<RecoveryIntent> intent_from_word(std::string_view word);

}  // namespace crash_recovery
