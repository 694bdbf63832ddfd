#include "platform/gtk/gobject.h"

namespace platform::gtk {

void report_callback_exception(const char* where, const char* what) noexcept {
  std::fprintf(stderr, "%s: uncaught exception: %s\n", where, what);
}

}  // namespace platform::gtk
