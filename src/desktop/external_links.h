#pragma once
// Which addresses may leave the app for the system, in what form, and how
// often. The main window's navigation, its new-window requests and the
// browser sign-in all send pages outside, under the same rule and through one
// record (ExternalOpenThrottle::open); the handing over itself is theirs.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "base/url/url.h"
#include "platform/app.h"

namespace desktop {

// Which URLs may leave the app: http/https with a host and no credentials, and mailto.
base::Status validate_external_target(const base::url::Url& url);

// The text handed to the system for a URL that passed
// validate_external_target. A web address: the parsed URL's own
// serialisation, never the text it was parsed from. A mail link is written
// anew from its parts, so that nothing a page wrote reaches the mail client
// but recipients and a message: "mailto:", the address, and only the query
// fields to, cc, bcc, subject and body (names compared case-insensitively
// after decoding, written in lower case), each value decoded once and escaped
// again so that none of it reads as the link's structure; no fragment. Line
// breaks are dropped from every field but body. Written anew again, the text
// stays the same. An error for a mail link with a host (mailto://…) or an
// address that decodes to something holding '/', '?', '#', '&' or a line
// break: it names no plain recipients.
base::Result<std::string> external_handoff(const base::url::Url& url);

// The main window hands one address to the system at most once in this long.
// A page that sends the window to the same address each time the window
// comes back to it (a refresh, a script, a redirect) opens it once, not once
// a load.
inline constexpr std::chrono::seconds kExternalOpenInterval{10};

// What no user input asked for (a page that sends the window outside by
// itself) is handed to the system at most once in this long, whatever the
// address.
inline constexpr std::chrono::seconds kUnaskedOpenInterval{10};

// A click or key press of the user's in the app page's own document allows
// one opening outside for this long after it, whatever the page did in
// between (a timer, a request of its own).
inline constexpr std::chrono::seconds kInputOpeningWindow = platform::kUserInputWindow;

// What an opening outside does when no input of the user's allows it.
enum class WithoutInput {
  OpensNothing,     // a new window
  OpensUnderLimit,  // a navigation of the window, the sign-in page: kUnaskedOpenInterval
};

// Why an opening outside did not go ahead.
enum class HeldBack {
  SameAddress,  // the address went outside within the interval before
  NoInput,      // nothing of the user's allows it, and what no one asked for went outside a moment ago
};

// What went outside lately, and the user's last press with the one opening
// it allows. Addresses are compared as the parsed URL writes them; different
// ones never hold each other back, except those no user input asked for. Not
// thread-safe: kept in a slot of DesktopState, which every opening outside
// locks, on the main thread or off it.
class ExternalOpenThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  ExternalOpenThrottle() = default;
  explicit ExternalOpenThrottle(Clock::duration interval) : m_interval(interval) {}

  // The main window's view reported a press of the user's: a new press
  // stands for every one before it, and the opening one of those allowed is
  // gone with it; a later report of the same press says where it went.
  void note_input(const platform::UserInput& input);

  // An opening of `url` outside at `now`, what every opening outside crosses.
  // A press into the app page's own document less than kInputOpeningWindow
  // before allows one: the first opening that goes ahead on it spends it. A
  // press into a frame, one whose document is not known, an old or a spent
  // one allows none, and the opening is judged as one no one asked for:
  // `without` says what that may do. The address's own interval holds either
  // way. None when it goes ahead (it counts as handed over at `now`).
  std::optional<HeldBack> open(const std::string& url, Clock::time_point now, WithoutInput without);

 private:
  // True when `url` was not admitted in the interval before `now`; it then
  // counts as handed over at `now`. A refusal does not prolong the wait, so an
  // address asked for without end is handed over once per interval.
  bool admit(const std::string& url, Clock::time_point now);
  // admit, for an address no user input asked for: besides, none such was
  // admitted in kUnaskedOpenInterval before `now`, whatever its address. A
  // refusal prolongs neither wait.
  bool admit_unasked(const std::string& url, Clock::time_point now);

  Clock::duration m_interval = kExternalOpenInterval;
  std::optional<Clock::time_point> m_last_unasked;
  // The user's last press, and whether an opening spent what it allows.
  std::optional<platform::UserInput> m_input;
  bool m_input_spent = false;
  // Only addresses admitted within the interval: older ones are dropped on
  // each call, so a page that makes up new addresses cannot grow it for long.
  std::unordered_map<std::string, Clock::time_point> m_admitted;
};

}  // namespace desktop
