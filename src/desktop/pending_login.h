#pragma once
// The browser sign-in in progress, kept until its completion is taken, and
// the record of the sign-in flow that runs now. The browser sign-in owns
// their rules; these are only the records.
#include <optional>
#include <stop_token>
#include <string>

#include "base/runtime/lane.h"

namespace desktop {

struct PendingDesktopLogin {
  std::string login_code;                             // the code the start endpoint returned
  std::string verifier;                               // the raw verifier of that start; memory only
  std::optional<std::string> handed_back_completion;  // delivered by a sign-in deep link
  // The flow of the start that made it: stopped once a later start began.
  // Without a stop state, the sign-in counts as the flow that runs now.
  std::stop_token flow;
  // Whether a sign-in deep link has started this sign-in's one-second loop.
  bool link_loop_started = false;
};

// How many of the network pool's threads the browser sign-in holds at most,
// its start and poll requests together.
inline constexpr unsigned kSignInRequestLimit = 4;

// One sign-in flow runs at a time: each start stops the flow before it and
// becomes the one that runs. Every request of the sign-in goes through one
// lane of the network pool.
struct BrowserSignInFlow {
  std::stop_source current{std::nostopstate};  // none before the first start
  base::runtime::Lane requests{kSignInRequestLimit};
};

}  // namespace desktop
