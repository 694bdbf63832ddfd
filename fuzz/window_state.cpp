// The window-state file. The shell's rewrite that keeps a deferred maximise
// must give a document whose main record says maximized; with the GTK backend
// built, its record reader must read what it writes back unchanged.
#include "base/json/read.h"
#include "check.h"
#include "shell/window.h"
#ifdef QEL_FUZZ_WINDOW_RECORDS
#include "platform/gtk/window_state.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto rewritten = shell::window_state_with_main_maximized(text)) {
    auto document = base::json::parse_strict(*rewritten);
    FUZZ_CHECK(document.has_value());
    FUZZ_CHECK(document->is_object() && document->contains("main"));
    FUZZ_CHECK((*document)["main"]["maximized"] == true);
  }
#ifdef QEL_FUZZ_WINDOW_RECORDS
  if (auto records = platform::gtk::parse_window_records(text)) {
    auto again = platform::gtk::parse_window_records(platform::gtk::serialize_window_records(*records));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *records);
  }
#endif
  return 0;
}
