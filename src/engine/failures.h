#pragma once
// The boundaries of the engine host's steps. The host never ends because of
// its engine: whatever a step throws becomes that step's failure, and a job
// that would still let something escape stops with a report instead.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/text.h"

namespace engine {

// The text of the exception being handled. Only inside a catch block.
inline std::string current_exception_text() noexcept {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs one fallible step (returning base::Result or base::Status); an exception
// it throws is returned as its failure, with `what` before the exception's text.
template <class F>
auto failing_on_exception(std::string_view what, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    return base::fail(std::string(what) + ": " + current_exception_text());
  }
}

// Runs a step whose failure nobody hears of; an exception ends the step only.
template <class F>
void ignoring_exceptions(F&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

// Runs the body of a job of the host (a blocking job, a task) as its last
// boundary: what escapes it ends the job with a report, and the host goes on.
template <class F>
void as_last_boundary(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    base::text::write_stderr_line("Qelora desktop engine thread stopped: " + current_exception_text());
  }
}

}  // namespace engine
