#pragma once
// Versions of this application: the one compiled in and the ones an update
// offers or a package is signed for. Semantic versions
// (MAJOR.MINOR.PATCH[-PRE][+BUILD]) with the standard's precedence: numbers
// compared numerically, a pre-release below its release, pre-release
// identifiers compared one by one (numeric below alphanumeric, fewer below
// more), build metadata ignored. Any thread.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace context {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release = {};
  std::vector<std::string> build = {};

  // The exact grammar: no leading zeros in numbers, identifiers of
  // [0-9A-Za-z-], none empty. Errors name the text and what was wrong:
  // invalid version "1.02.3": leading zero in a number
  static base::Result<Version> parse(std::string_view text);
  // A release: three numbers and no pre-release or build part, as the
  // application's own version is. Any other text fails with
  // "Invalid version: <text>".
  static base::Result<Version> parse_release(std::string_view text);
  std::string to_string() const;

  // The same text; for precedence see compare_precedence.
  bool operator==(const Version&) const = default;
};

// Precedence; two versions that differ only in build metadata are equivalent.
std::weak_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace context
