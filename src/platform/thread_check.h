#pragma once
// QEL_ASSERT_MAIN_THREAD(on_main): a function that must run on the main thread
// says so in code. `on_main` is how the caller knows (App::on_main_thread(),
// or the backend's own check); a call from another thread prints the function
// and aborts, so that a test fails where the call was made. The check costs a
// thread-id comparison; a build configured with QEL_THREAD_CHECKS off leaves
// it out.
#include <cstdio>
#include <cstdlib>

namespace platform {

[[noreturn]] inline void main_thread_violation(const char* function) noexcept {
  std::fprintf(stderr, "%s must run on the main thread, but ran on another one\n", function);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform

#if defined(QEL_THREAD_CHECKS) && QEL_THREAD_CHECKS
#define QEL_ASSERT_MAIN_THREAD(on_main)                                     \
  do {                                                                      \
    if (!(on_main)) ::platform::main_thread_violation(__PRETTY_FUNCTION__); \
  } while (false)
#else
// Not evaluated, but still a use of what it names.
#define QEL_ASSERT_MAIN_THREAD(on_main) \
  do {                                  \
    (void)sizeof((on_main) ? 1 : 0);    \
  } while (false)
#endif
