// The page's command arguments: a JSON argument object whose members go to the
// record readers of the commands that take records (settings patch, navigation
// update, watchdog ping, engine identity), each also handed the whole value.
#include "base/json/read.h"
#include "check.h"
#include "engine/engine.h"
#include "desktop/routes.h"
#include "desktop/settings.h"
#include "watchdog/ping.h"

namespace {

using base::json::Value;

template <class Reader>
void read_with(Reader reader, const Value& value) {
  auto read = reader(value);
  if (!read) FUZZ_CHECK(!read.error().empty());
}

void read_all(const Value& value) {
  read_with(desktop::read_desktop_settings_patch, value);
  read_with(desktop::read_desktop_navigation_update, value);
  read_with(watchdog::read_desktop_runtime_watchdog_ping, value);
  if (auto identity = engine::read_engine_identity(value)) {
    // The page's form of an identity reads back as the same identity.
    auto again = engine::read_engine_identity(Value::parse(engine::to_json(*identity).dump()));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *identity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = base::json::parse_strict(fuzz::as_text(data, size));
  if (!args) return 0;
  read_all(*args);
  if (args->is_object())
    for (const auto& [key, member] : args->items()) read_all(member);
  return 0;
}
