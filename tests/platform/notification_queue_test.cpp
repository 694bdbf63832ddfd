// What waits for the notification service and what is refused or dropped, on
// a clock the test moves by hand.
#include "platform/notification_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using Queue = platform::NotificationQueue<int>;
using Answer = Queue::Answer;
using std::chrono::seconds;

const Queue::Clock::time_point t0{};
const std::string kFull =
    "the notification was dropped: 64 notifications are already waiting for the notification service";
const std::string kUnanswered =
    "the notification was dropped: the notification service left the last one unanswered and has not answered since";

std::string refusal(const base::Status& status) { return status ? "taken in" : status.error(); }

// Everything still to be handed over at `now`, in order, each answered.
std::vector<int> drain(Queue& queue, Queue::Clock::time_point now) {
  std::vector<int> out;
  while (std::optional<int> next = queue.take(now)) {
    out.push_back(*next);
    queue.finished(Answer::Given);
  }
  return out;
}

TEST(NotificationQueue, past_64_waiting_a_notification_is_refused_with_a_text_that_says_so) {
  Queue queue;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(queue.push(i, t0)) << i;
  EXPECT_EQ(refusal(queue.push(64, t0)), kFull);
  // The one on its way to the service no longer waits: one more fits.
  ASSERT_EQ(queue.take(t0), 0);
  EXPECT_TRUE(queue.push(65, t0));
  EXPECT_EQ(refusal(queue.push(66, t0)), kFull);
  queue.finished(Answer::Given);
  std::vector<int> expected;
  for (int i = 1; i < 64; ++i) expected.push_back(i);
  expected.push_back(65);
  EXPECT_EQ(drain(queue, t0), expected);
}

TEST(NotificationQueue, one_that_waited_longer_than_30_s_is_dropped_rather_than_shown_late) {
  Queue queue;
  ASSERT_TRUE(queue.push(1, t0));
  ASSERT_TRUE(queue.push(2, t0 + seconds(1)));
  ASSERT_TRUE(queue.push(3, t0 + seconds(10)));
  // A slow service took its time with the first.
  ASSERT_EQ(queue.take(t0), 1);
  queue.finished(Answer::Given);
  // 30 s exactly is still in time; a moment later the second is stale.
  ASSERT_EQ(queue.take(t0 + seconds(31)), 2);
  queue.finished(Answer::Given);
  EXPECT_EQ(drain(queue, t0 + seconds(41)), std::vector<int>{}) << "the third waited 31 s";
  EXPECT_FALSE(queue.has_waiting());
}

// Behind a call that timed out, each of the waiting ones would wait as long
// again: they are dropped, and only one goes out at a time until the service
// answers again.
TEST(NotificationQueue, after_an_unanswered_call_the_waiting_are_dropped_and_one_at_a_time_finds_out) {
  Queue queue;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(i, t0));
  ASSERT_EQ(queue.take(t0), 0);
  queue.finished(Answer::None);
  EXPECT_FALSE(queue.has_waiting());

  for (Answer probe : {Answer::None, Answer::Given}) {
    ASSERT_TRUE(queue.push(10, t0)) << "the next one asks the service again";
    EXPECT_EQ(refusal(queue.push(11, t0)), kUnanswered) << "waiting behind it";
    ASSERT_EQ(queue.take(t0), 10);
    EXPECT_EQ(refusal(queue.push(12, t0)), kUnanswered) << "while it is on its way";
    queue.finished(probe);
  }
  // The service answered: notifications queue as before.
  for (int i = 20; i < 23; ++i) ASSERT_TRUE(queue.push(i, t0));
  EXPECT_EQ(drain(queue, t0), (std::vector<int>{20, 21, 22}));
}

}  // namespace
