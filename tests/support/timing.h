#pragma once
// Deadlines of the tests, scaled to the build. The sanitizer build makes every
// process start, thread hop and allocation several times slower, and CI may
// run many suites on two cores, so a deadline a test shortens for speed is
// multiplied by kSlowdown there. Only deadlines are scaled: the time a test
// spends waiting is still set by the events it waits for.
#include <chrono>

#ifndef QEL_TEST_SLOWDOWN
#define QEL_TEST_SLOWDOWN 1
#endif

namespace test_timing {

inline constexpr int kSlowdown = QEL_TEST_SLOWDOWN;

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> deadline) {
  return deadline * kSlowdown;
}

}  // namespace test_timing
