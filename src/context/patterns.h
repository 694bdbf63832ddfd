#pragma once
// The two pattern kinds of the command permission grants, compiled once when
// the permission set is built so that checking a call parses nothing. Any thread.
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url/url.h"

namespace context {

// A window-label glob: `*` matches any run of characters, `?` any one
// character, everything else itself. "main" matches only "main".
class WindowPattern {
 public:
  static base::Result<WindowPattern> compile(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& source() const { return m_pattern; }

 private:
  explicit WindowPattern(std::string pattern) : m_pattern(std::move(pattern)) {}
  std::string m_pattern;
};

// A URL pattern written as an origin, "<scheme>://<host>[:<port>]". Read as a
// URL pattern string it fixes protocol, hostname and port (an omitted port is
// the scheme's default) and leaves username, password, path, query and fragment
// as wildcards. Only this form is compiled: a pattern with a path, a query, a
// fragment, credentials or pattern syntax is refused rather than read as
// something narrower or wider than it says.
class UrlPattern {
 public:
  static base::Result<UrlPattern> compile(std::string_view pattern);

  bool matches(const base::url::Url& url) const;
  const std::string& source() const { return m_source; }

 private:
  UrlPattern() = default;
  std::string m_source;
  std::string m_protocol;  // scheme without ':'
  std::string m_hostname;  // canonical host, as the URL's hostname getter gives it
  std::string m_port;      // "" for the scheme's default port
};

}  // namespace context
