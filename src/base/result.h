#pragma once
// Fallible operations return Result<T>: the value, or the system's own message
// text. Exceptions never cross a module boundary.
#include <expected>
#include <string>
#include <utility>

namespace base {

// A result nobody looks at is an error dropped without a word, so ignoring
// one does not compile (-Werror=unused-result); a drop that is meant says so
// with a cast to void and the reason beside it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using std::expected<T, std::string>::expected;
  Result(const std::expected<T, std::string>& other) : std::expected<T, std::string>(other) {}
  Result(std::expected<T, std::string>&& other) : std::expected<T, std::string>(std::move(other)) {}

  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const std::expected<T, std::string>&>(a) == static_cast<const std::expected<T, std::string>&>(b);
  }
};

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace base
