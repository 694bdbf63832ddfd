#pragma once
// Slot<T>: a value behind a mutex that remembers when a holder left its guard
// by an exception. Later lock() calls still get the value but report the
// poisoning, and each caller takes its own fallback (fail with a fixed
// message, use a default, or skip its step).
#include <exception>
#include <mutex>
#include <utility>

namespace base {

template <class T>
class Slot {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : m_slot(std::exchange(other.m_slot, nullptr)),
          m_lock(std::move(other.m_lock)),
          m_exceptions(other.m_exceptions),
          m_was_poisoned(other.m_was_poisoned) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

    ~Guard() {
      // Leaving by an exception that started while we held the lock poisons
      // the slot, as a thread that died mid-update would.
      if (m_slot && std::uncaught_exceptions() > m_exceptions) m_slot->m_poisoned = true;
    }

    // True when an earlier holder left by an exception.
    bool poisoned() const { return m_was_poisoned; }

    T& operator*() { return m_slot->m_value; }
    T* operator->() { return &m_slot->m_value; }
    const T& operator*() const { return m_slot->m_value; }
    const T* operator->() const { return &m_slot->m_value; }

   private:
    friend class Slot;
    explicit Guard(Slot& slot)
        : m_slot(&slot),
          m_lock(slot.m_mutex),
          m_exceptions(std::uncaught_exceptions()),
          m_was_poisoned(slot.m_poisoned) {}

    Slot* m_slot;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions;
    bool m_was_poisoned;
  };

  Slot() = default;
  explicit Slot(T value) : m_value(std::move(value)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Any thread. Blocks until the slot is free.
  Guard lock() { return Guard(*this); }

  // Read a copy; nullopt-like fallback is the caller's business via poisoned().
  bool is_poisoned() {
    std::lock_guard lock(m_mutex);
    return m_poisoned;
  }

 private:
  std::mutex m_mutex;
  T m_value{};
  bool m_poisoned = false;
};

}  // namespace base
