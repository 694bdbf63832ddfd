#pragma once
// A URL's href rebuilt from its getters alone, the way a page's script would
// put it back together. Any difference from href() means the parser's record
// of where each part starts and ends is off.
#include <string>

#include "base/url/url.h"

namespace test_url {

inline std::string rebuild(const base::url::Url& url) {
  std::string out = url.protocol();
  if (url.host_kind() != base::url::HostKind::None) {
    out += "//";
    const std::string username = url.username(), password = url.password();
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += url.host();
  } else if (!url.has_opaque_path() && url.pathname().starts_with("//")) {
    out += "/.";
  }
  out += url.pathname();
  if (auto query = url.query()) out += "?" + *query;
  if (auto fragment = url.fragment()) out += "#" + *fragment;
  return out;
}

}  // namespace test_url
