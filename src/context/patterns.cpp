#include "context/patterns.h"

#include <algorithm>

namespace context {

base::Result<WindowPattern> WindowPattern::compile(std::string_view pattern) {
  // Classes, alternatives and escapes are glob syntax this build does not use;
  // refusing them keeps a pattern from matching labels nobody meant.
  if (pattern.find_first_of("[]{}\\") != std::string_view::npos) {
    return base::fail("Unsupported window pattern: " + std::string(pattern));
  }
  return WindowPattern(std::string(pattern));
}

bool WindowPattern::matches(std::string_view label) const {
  // Greedy matching with one backtrack point: the last `*` seen.
  const std::string_view pattern = m_pattern;
  std::size_t p = 0, l = 0;
  std::size_t star = std::string_view::npos, star_label = 0;
  while (l < label.size()) {
    // A `*` in the pattern is always a wildcard, even where the label holds a
    // `*`: taken as a literal it would set no backtrack point.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_label = l;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

base::Result<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  auto refuse = [&](std::string_view why) {
    return base::fail("Unsupported URL pattern " + std::string(pattern) + ": " + std::string(why));
  };
  const std::size_t separator = pattern.find("://");
  if (separator == std::string_view::npos || separator == 0) return refuse("no scheme");
  const std::string_view scheme = pattern.substr(0, separator);
  const std::string_view authority = pattern.substr(separator + 3);
  if (authority.empty()) return refuse("no host");
  if (scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") !=
      std::string_view::npos) {
    return refuse("pattern syntax in the scheme");
  }
  if (authority.find_first_of("/?#") != std::string_view::npos) return refuse("not an origin");
  if (authority.find('@') != std::string_view::npos) return refuse("credentials");
  if (authority.find_first_of("*(){}+\\") != std::string_view::npos) {
    return refuse("pattern syntax in the host");
  }

  // The URL parser canonicalises the host (case, IDNA, IPv4 forms) and drops a
  // default port, exactly as the URL being matched will have been canonicalised.
  const auto url = base::url::Url::parse(std::string(scheme) + "://" + std::string(authority) + "/");
  if (!url) return refuse("not a URL");
  if (url->host_kind() == base::url::HostKind::None || url->host_kind() == base::url::HostKind::Empty) {
    return refuse("no host");
  }

  UrlPattern compiled;
  compiled.m_source = std::string(pattern);
  compiled.m_protocol = std::string(url->scheme());
  compiled.m_hostname = url->hostname();
  compiled.m_port = url->port();
  return compiled;
}

bool UrlPattern::matches(const base::url::Url& url) const {
  return url.scheme() == m_protocol && url.hostname() == m_hostname && url.port() == m_port;
}

}  // namespace context
