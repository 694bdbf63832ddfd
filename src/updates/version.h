#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) with the standard's
// precedence: numbers compared numerically, a pre-release below its release,
// pre-release identifiers compared one by one (numeric below alphanumeric,
// fewer below more), build metadata ignored. Any thread.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace updates {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The exact grammar: no leading zeros in numbers, identifiers of
  // [0-9A-Za-z-], none empty. Errors name the text and what was wrong.
  static base::Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// Precedence; two versions that differ only in build metadata are equivalent.
std::weak_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace updates
