/*
 * A mutex-guarded deque with a condition variable, shared by every sender and the one receiver.
 * Each EventSender adds itself to the sender count when constructed or copied and removes itself
 * when destroyed, and the last one to leave wakes the receiver. The receiver still drains queued
 * events after that, reporting Closed only once the queue is empty and no sender remains.
 */
#pragma once
// The supervisor's event channel: unbounded, first in first out, any number
// of senders, one receiver. It closes when the last sender is gone.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace engine {

struct Event {
  enum class Kind { Exited, Reload, Stop };
  Kind kind = Kind::Stop;
  std::uint64_t generation = 0;  // Exited only

  static Event exited(std::uint64_t generation) { return {Kind::Exited, generation}; }
  static Event reload() { return {Kind::Reload, 0}; }
  static Event stop() { return {Kind::Stop, 0}; }
};

namespace detail {
struct EventQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Event> events;
  std::size_t senders = 0;
};
}  // namespace detail

class EventSender {
 public:
  explicit EventSender(std::shared_ptr<detail::EventQueue> queue) : m_queue(std::move(queue)) { join(); }
  EventSender(const EventSender& other) : m_queue(other.m_queue) { join(); }
  EventSender& operator=(const EventSender&) = delete;
  // notify_all at zero lets a receiver waiting without a deadline see the close.
  ~EventSender() {
    std::lock_guard lock(m_queue->mutex);
    if (--m_queue->senders == 0) m_queue->ready.notify_all();
  }

  void send(Event event) {
    std::lock_guard lock(m_queue->mutex);
    m_queue->events.push_back(event);
    m_queue->ready.notify_one();
  }

 private:
  void join() {
    std::lock_guard lock(m_queue->mutex);
    ++m_queue->senders;
  }
  std::shared_ptr<detail::EventQueue> m_queue;
};

class EventReceiver {
 public:
  enum class Status { Received, TimedOut, Closed };
  struct Outcome {
    Status status;
    Event event;
  };

  explicit EventReceiver(std::shared_ptr<detail::EventQueue> queue) : m_queue(std::move(queue)) {}

  Outcome receive() { return receive_until(std::nullopt); }
  Outcome receive_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(m_queue->mutex);
    // Used as the wait predicate, so spurious wakeups go back to waiting.
    auto has_news = [&] { return !m_queue->events.empty() || m_queue->senders == 0; };
    if (deadline) {
      // wait_until returns the predicate's value at the deadline, so an event that arrives by then
      // is still received rather than timed out.
      if (!m_queue->ready.wait_until(lock, *deadline, has_news)) return {Status::TimedOut, {}};
    } else {
      m_queue->ready.wait(lock, has_news);
    }
    // Events sent before the close are delivered first; Closed comes only after them.
    if (m_queue->events.empty()) return {Status::Closed, {}};
    Event event = m_queue->events.front();
    m_queue->events.pop_front();
    return {Status::Received, event};
  }

 private:
  std::shared_ptr<detail::EventQueue> m_queue;
};

inline std::pair<EventSender, EventReceiver> make_event_channel() {
  auto queue = std::make_shared<detail::EventQueue>();
  // The temporary sender is copied into the pair and then destroyed, taking the count 1, 2, 1: the
  // channel starts with one sender.
  return {EventSender(queue), EventReceiver(queue)};
}

}  // namespace engine
