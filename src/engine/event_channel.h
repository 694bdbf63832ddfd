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
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Event> queue;
  std::size_t senders = 0;
};
}  // namespace detail

class EventSender {
 public:
  explicit EventSender(std::shared_ptr<detail::ChannelCore> core) : m_core(std::move(core)) { join(); }
  EventSender(const EventSender& other) : m_core(other.m_core) { join(); }
  EventSender& operator=(const EventSender&) = delete;
  ~EventSender() {
    std::lock_guard lock(m_core->mutex);
    if (--m_core->senders == 0) m_core->ready.notify_all();
  }

  void send(Event event) {
    std::lock_guard lock(m_core->mutex);
    m_core->queue.push_back(event);
    m_core->ready.notify_one();
  }

 private:
  void join() {
    std::lock_guard lock(m_core->mutex);
    ++m_core->senders;
  }
  std::shared_ptr<detail::ChannelCore> m_core;
};

class EventReceiver {
 public:
  enum class Status { Received, TimedOut, Closed };
  struct Outcome {
    Status status;
    Event event;
  };

  explicit EventReceiver(std::shared_ptr<detail::ChannelCore> core) : m_core(std::move(core)) {}

  Outcome receive() { return receive_until(std::nullopt); }
  Outcome receive_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(m_core->mutex);
    auto has_news = [&] { return !m_core->queue.empty() || m_core->senders == 0; };
    if (deadline) {
      if (!m_core->ready.wait_until(lock, *deadline, has_news)) return {Status::TimedOut, {}};
    } else {
      m_core->ready.wait(lock, has_news);
    }
    if (m_core->queue.empty()) return {Status::Closed, {}};
    Event event = m_core->queue.front();
    m_core->queue.pop_front();
    return {Status::Received, event};
  }

 private:
  std::shared_ptr<detail::ChannelCore> m_core;
};

inline std::pair<EventSender, EventReceiver> make_event_channel() {
  auto core = std::make_shared<detail::ChannelCore>();
  return {EventSender(core), EventReceiver(core)};
}

}  // namespace engine
