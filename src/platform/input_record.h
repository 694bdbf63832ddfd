#pragma once
// Where the user's last press on a web view went. The toolkit delivers the
// press (only the display server produces it); a script of the program's own,
// in every document of the page, then reports the trusted pointer or key
// event it saw there and whether its document is the top one. The press
// comes first, its report after it; a press no document reports (a
// scrollbar, a document the script does not reach) stays Unknown, which
// never counts as the page's.
//
// Main thread of the view; no toolkit types.
#include <chrono>
#include <optional>

#include "platform/app.h"

namespace platform {

class InputRecord {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a press waits for its document's report before a request that
  // depends on it is judged without one.
  static constexpr std::chrono::milliseconds kReportWait{500};

  // A press reached the view: it stands for every press before it.
  UserInput press(Clock::time_point at) {
    m_last = UserInput{at, UserInput::Target::Unknown};
    return *m_last;
  }

  // A document reported a trusted press. It names the last press, unless
  // that one is named already: a frame's report then still takes it out of
  // the page (a press goes to one document, and a frame must never be taken
  // for the page), the page's changes nothing. The press as it stands now
  // when this changed it, else none.
  std::optional<UserInput> reported(bool top) {
    if (!m_last) return std::nullopt;
    const auto target = top ? UserInput::Target::Page : UserInput::Target::Frame;
    if (m_last->target == target) return std::nullopt;
    if (m_last->target != UserInput::Target::Unknown && top) return std::nullopt;
    m_last->target = target;
    return *m_last;
  }

  // The last press went into the page's top document less than
  // kUserInputWindow before `now`.
  bool in_page(Clock::time_point now) const {
    return m_last && m_last->target == UserInput::Target::Page && now - m_last->at < kUserInputWindow;
  }

  // The last press has no report yet and may still get one: a request now
  // could rest on it.
  bool awaiting_report(Clock::time_point now) const {
    return m_last && m_last->target == UserInput::Target::Unknown && now - m_last->at < kReportWait;
  }
  // When the report of the last press is given up on.
  std::optional<Clock::time_point> report_deadline() const {
    if (!m_last || m_last->target != UserInput::Target::Unknown) return std::nullopt;
    return m_last->at + kReportWait;
  }

 private:
  std::optional<UserInput> m_last;
};

}  // namespace platform
