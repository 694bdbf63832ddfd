#pragma once
// The notifications waiting for a notification service that takes them one
// at a time, apart from any toolkit and any clock of its own, so that what is
// dropped and when is tested without a bus or a wait.
//
// A notification is refused at once, with a text that says why, when 64
// already wait, or when the service left the last one unanswered (its call
// timed out) and another is already on its way to find out whether it
// answers again. One that has waited longer than 30 s is dropped rather than
// shown late, and so is every one waiting when a call goes unanswered: each
// would have waited its own time-out behind it. Those were taken in already,
// so their dropping is not reported.
//
// Not synchronised: its owner keeps it under a lock of its own.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace platform {

template <typename Item>
class NotificationQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxWaiting = 64;
  // Later than this a notification says something that is no longer news.
  static constexpr Clock::duration kMaxWait = std::chrono::seconds(30);

  enum class Answer { Given, None };

  // Takes `item` in at `now`, or refuses it.
  base::Status push(Item item, Clock::time_point now) {
    if (m_unanswered && (m_in_flight || !m_waiting.empty()))
      return base::fail(
          "the notification was dropped: the notification service left the last one unanswered and has not answered "
          "since");
    if (m_waiting.size() >= kMaxWaiting)
      return base::fail("the notification was dropped: " + std::to_string(kMaxWaiting) +
                        " notifications are already waiting for the notification service");
    m_waiting.push_back({std::move(item), now});
    return base::ok();
  }

  bool has_waiting() const { return !m_waiting.empty(); }

  // The next one to hand to the service at `now`, past those that waited too
  // long; none when nothing is left. The one taken is on its way until
  // finished() says what came of it.
  std::optional<Item> take(Clock::time_point now) {
    while (!m_waiting.empty() && now - m_waiting.front().since > kMaxWait) m_waiting.pop_front();
    if (m_waiting.empty()) return std::nullopt;
    Item next = std::move(m_waiting.front().item);
    m_waiting.pop_front();
    m_in_flight = true;
    return next;
  }

  // Whether the service answered the one taken last, with a notification
  // shown or an error; any answer means it answers again.
  void finished(Answer answer) {
    m_in_flight = false;
    m_unanswered = answer == Answer::None;
    if (m_unanswered) m_waiting.clear();
  }

 private:
  struct Waiting {
    Item item;
    Clock::time_point since;
  };
  std::deque<Waiting> m_waiting;
  bool m_in_flight = false;
  bool m_unanswered = false;
};

}  // namespace platform
