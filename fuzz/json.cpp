// The strict JSON reader on any bytes, in both duplicate-key modes. A value it
// accepts must write out and read back as the same value.
#include "base/json/read.h"
#include "base/json/write.h"
#include "check.h"

namespace json = base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  for (auto duplicates : {json::DuplicateKeys::Reject, json::DuplicateKeys::KeepLast}) {
    auto value = json::parse_strict(input, duplicates);
    if (!value) {
      FUZZ_CHECK(!value.error().empty());
      continue;
    }
    auto written = json::compact_sorted(*value);
    FUZZ_CHECK(written.has_value());
    auto again = json::parse_strict(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
  }
  return 0;
}
