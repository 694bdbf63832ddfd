#pragma once
// Detached threads that report, instead of throwing, when the system refuses one.
#include <exception>
#include <thread>
#include <utility>

namespace engine {

template <class F>
bool start_detached(F&& body) noexcept {
  try {
    std::thread(std::forward<F>(body)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace engine
