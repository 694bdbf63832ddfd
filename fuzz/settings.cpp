// The settings file reader on any bytes. Settings it accepts must write out
// and read back unchanged.
#include "desktop/settings.h"

#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto settings = desktop::read_desktop_settings(fuzz::as_text(data, size));
  if (!settings) {
    FUZZ_CHECK(!settings.error().empty());
    return 0;
  }
  auto written = desktop::write_desktop_settings(*settings);
  FUZZ_CHECK(written.has_value());
  auto again = desktop::read_desktop_settings(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *settings);
  return 0;
}
