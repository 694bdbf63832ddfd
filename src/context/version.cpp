/*
 * Parses and orders version strings of the form MAJOR.MINOR.PATCH with optional "-" pre-release
 * and "+" build identifiers. parse strips the build suffix first and the pre-release second, so a
 * "-" inside build metadata is never read as a pre-release start; only then does it check the
 * three numbers. parse_release also refuses any suffix. compare_precedence ignores build
 * identifiers, so versions differing only in build compare equivalent.
 */
#include "context/version.h"

#include <charconv>

namespace context {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "0" is accepted but "01" is refused. from_chars reports out of range for a value past 2^64-1,
// e.g. "18446744073709551616".
base::Result<std::uint64_t> number(std::string_view part, std::string_view text) {
  if (!is_digits(part)) return base::fail("invalid version \"" + std::string(text) + "\": expected a number");
  if (part.size() > 1 && part[0] == '0')
    return base::fail("invalid version \"" + std::string(text) + "\": leading zero in a number");
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  if (ec != std::errc() || end != part.data() + part.size())
    return base::fail("invalid version \"" + std::string(text) + "\": number out of range");
  return out;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and "" gives one empty piece, so callers
// see the empty identifier and refuse it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

base::Result<Version> Version::parse(std::string_view text) {
  std::string_view rest = text;
  Version v;
  // The first "+" starts the build, so "1.0.0-a+b" yields build "b" and leaves "1.0.0-a" for the
  // pre-release step.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!is_identifier(id))
        return base::fail("invalid version \"" + std::string(text) + "\": empty or invalid build identifier");
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  // The first "-" starts the pre-release, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(id))
        return base::fail("invalid version \"" + std::string(text) + "\": empty or invalid pre-release identifier");
      // Only purely numeric identifiers are held to no leading zero: "07" is refused, "0a" is
      // accepted.
      if (is_digits(id) && id.size() > 1 && id[0] == '0')
        return base::fail("invalid version \"" + std::string(text) + "\": leading zero in a pre-release number");
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto parts = split(rest, '.');
  if (parts.size() != 3) return base::fail("invalid version \"" + std::string(text) + "\": expected MAJOR.MINOR.PATCH");
  auto major = number(parts[0], text);
  if (!major) return base::fail(major.error());
  auto minor = number(parts[1], text);
  if (!minor) return base::fail(minor.error());
  auto patch = number(parts[2], text);
  if (!patch) return base::fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

base::Result<Version> Version::parse_release(std::string_view text) {
  auto version = parse(text);
  if (!version || !version->pre_release.empty() || !version->build.empty())
    return base::fail("Invalid version: " + std::string(text));
  return version;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::weak_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above any pre-release of it.
  if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
    bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // No leading zeros, so the longer number is the larger one.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::weak_ordering::less : std::weak_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // When every shared identifier is equal, the longer list ranks higher: 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace context
