#pragma once
// JSON writers. Any thread.
//
// Key order follows the value's type: nlohmann::ordered_json keeps the order in
// which keys were added (declaration order of the record that built it, used
// for everything the page sees); nlohmann::json keeps keys in ascending byte
// order at every level (used for everything sent to the engine).
//
// Strings are written as UTF-8 with only '"', '\\' and control characters
// escaped. A double keeps a fractional part (80.0, 80.5). The only failure is a
// string that is not UTF-8; its text names the offending byte.
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base::json {

// No spaces, no line feeds: {"a":1,"b":[true,null]}
Result<std::string> compact(const nlohmann::ordered_json& value);
Result<std::string> compact_sorted(const nlohmann::json& value);

// Two-space indentation, "key": value, no line feed after the last line:
// {
//   "a": 1,
//   "b": [
//     true
//   ]
// }
Result<std::string> pretty(const nlohmann::ordered_json& value);
Result<std::string> pretty_sorted(const nlohmann::json& value);

}  // namespace base::json
