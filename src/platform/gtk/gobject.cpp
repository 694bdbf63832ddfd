#include "platform/gtk/gobject.h"

#include "base/text.h"

namespace platform::gtk {

void report_callback_exception(const char* where, const char* what) noexcept {
  // Building the line can itself fail once memory has run out: then the line
  // is lost, never the program.
  try {
    base::text::write_stderr_line(std::string(where) + ": uncaught exception: " + what);
  } catch (...) {
  }
}

}  // namespace platform::gtk
