/*
 * Serialises nlohmann values through one dump template that asks for strict UTF-8 handling and
 * turns the library's exception into a failed Result without its bracketed tag. The four writers
 * differ only in value type, which fixes key order, and in indent: -1 for compact, 2 for pretty.
 */
#include "base/json/write.h"

#include <string_view>

namespace base::json {

namespace {

// nlohmann prefixes its messages with "[json.exception.type_error.316] "; the
// rest is the useful part.
std::string without_exception_tag(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    // Only a tag closed by "] " is cut; without one the message stays whole.
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

template <class Json>
Result<std::string> dump(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(without_exception_tag(e.what()));
  }
}

}  // namespace

Result<std::string> compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
Result<std::string> compact_sorted(const nlohmann::json& value) { return dump(value, -1); }
Result<std::string> pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }
Result<std::string> pretty_sorted(const nlohmann::json& value) { return dump(value, 2); }

}  // namespace base::json
