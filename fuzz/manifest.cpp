// The engine manifest reader on any bytes (a download, or bundle.json). A
// manifest it accepts must write out and read back unchanged, and the
// structural rules must not depend on which of the two forms was read.
#include "engine/manifest.h"

#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = engine::read_manifest(fuzz::as_text(data, size));
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().empty());
    return 0;
  }
  auto written = engine::write_manifest(*manifest);
  FUZZ_CHECK(written.has_value());
  auto again = engine::read_manifest(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *manifest);
  FUZZ_CHECK(engine::manifest_is_valid(*again) == engine::manifest_is_valid(*manifest));
  (void)engine::signed_message(*manifest);
  return 0;
}
