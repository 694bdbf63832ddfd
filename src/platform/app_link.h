#pragma once
// The application handle as background threads and tasks reach it. The App
// outlives every call made through the link: release() waits for the calls
// in progress to end and turns every later one away, so a thread that comes
// after it finds no App and skips its step.
//
// A call through the link must not wait for the main thread for ever: the
// composition root releases its links once the main loop has ended, when a
// wait for the main thread returns at once.
#include <mutex>
#include <shared_mutex>

#include "platform/app.h"

namespace platform {

class AppLink {
 public:
  explicit AppLink(App& app) : m_app(&app) {}
  AppLink(const AppLink&) = delete;
  AppLink& operator=(const AppLink&) = delete;

  // Runs fn(app) unless released; false when released. Any thread.
  template <class F>
  bool with(F&& fn) {
    std::shared_lock lock(m_mutex);
    if (!m_app) return false;
    fn(*m_app);
    return true;
  }

  // Waits for the calls in progress, then refuses every later one. Any thread
  // but one inside a call through this link; idempotent.
  void release() {
    std::unique_lock lock(m_mutex);
    m_app = nullptr;
  }

  bool released() const {
    std::shared_lock lock(m_mutex);
    return m_app == nullptr;
  }

 private:
  mutable std::shared_mutex m_mutex;
  App* m_app;
};

}  // namespace platform
