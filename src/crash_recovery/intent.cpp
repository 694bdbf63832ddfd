/*
 * Maps each RecoveryIntent to the word kept in the intent file, and back; intent_from_word tries
 * the four values in turn against intent_word.
 */
#include "crash_recovery/intent.h"

namespace crash_recovery {

std::string_view intent_word(RecoveryIntent intent) {
  switch (intent) {
    case RecoveryIntent::Armed:
      return "armed";
    case RecoveryIntent::CleanExit:
      return "clean_exit";
    case RecoveryIntent::Restart:
      return "restart";
    case RecoveryIntent::UpdateHandoff:
      return "update_handoff";
  }
  // Reached only by a value outside the four enumerators; it is written as armed, which the
  // supervisor treats as a crash.
  return "armed";
}

std::optional<RecoveryIntent> intent_from_word(std::string_view word) {
  for (auto intent : {RecoveryIntent::Armed, RecoveryIntent::CleanExit, RecoveryIntent::Restart,
                      RecoveryIntent::UpdateHandoff})
    if (word == intent_word(intent)) return intent;
  return std::nullopt;
}

}  // namespace crash_recovery
