#include "desktop/external_links.h"

#include <iterator>

namespace desktop {

base::Status validate_external_target(const base::url::Url& url) {
  std::string_view scheme = url.scheme();
  if (scheme == "http" || scheme == "https") {
    auto host = url.host_string();
    if (!host || host->empty()) return base::fail("Desktop external URLs must include a host");
    if (!url.username().empty() || !url.password().empty())
      return base::fail("Desktop external URLs must not include credentials");
    return base::ok();
  }
  if (scheme == "mailto") return base::ok();
  return base::fail("Desktop external URLs must use HTTP, HTTPS, or mailto");
}

base::Status open_url_in_system_browser(platform::App& app, const std::string& url, std::string_view context) {
  auto opened = app.url_opener().open_url(url);
  if (!opened) return base::fail("Unable to open browser for " + std::string(context) + ": " + opened.error());
  return base::ok();
}

bool ExternalOpenThrottle::admit(const std::string& url, Clock::time_point now) {
  for (auto it = m_admitted.begin(); it != m_admitted.end();)
    it = now - it->second >= m_interval ? m_admitted.erase(it) : std::next(it);
  // Whatever is left was admitted within the interval.
  return m_admitted.try_emplace(url, now).second;
}

}  // namespace desktop
