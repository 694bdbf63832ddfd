// One line of the engine's output, read as the engine host reads it: valid
// UTF-8, a carriage return dropped, strict JSON keeping a repeated key's last
// value; then the parts of a message the host decodes (a request's settings
// patch, a reply's identity).
#include "base/json/read.h"
#include "base/text.h"
#include "check.h"
#include "engine/engine.h"
#include "desktop/settings.h"

namespace {

using base::json::Value;

const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

void read_line(std::string line) {
  if (!base::text::is_valid_utf8(line)) return;
  if (line.ends_with('\r')) line.pop_back();
  auto message = base::json::parse_strict(line, base::json::DuplicateKeys::KeepLast);
  if (!message) return;
  if (const Value* params = member(*message, "params")) {
    static const Value kNull = nullptr;
    const Value* patch = member(*params, "patch");
    (void)desktop::read_desktop_settings_patch(patch ? *patch : kNull);
  }
  if (const Value* result = member(*message, "result"); result && !result->is_null())
    (void)engine::read_engine_identity(*result);
  if (const Value* error = member(*message, "error")) (void)member(*error, "message");
}

}  // namespace

// The input is the engine's output stream: one message per line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    read_line(std::string(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
