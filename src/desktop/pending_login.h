#pragma once
// The browser sign-in in progress, kept until its completion is taken. The
// browser sign-in owns its rules; this is only the record.
#include <optional>
#include <string>

namespace desktop {

struct PendingDesktopLogin {
  std::string login_code;  // the code the start endpoint returned
  std::string verifier;    // the raw verifier of that start; memory only
  std::optional<std::string> handed_back_completion;  // delivered by a sign-in deep link
};

}  // namespace desktop
