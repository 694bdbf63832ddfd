#pragma once
// Fallible operations return Result<T>: the value, or the system's own message
// text. Exceptions never cross a module boundary.
#include <expected>
#include <string>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace base
