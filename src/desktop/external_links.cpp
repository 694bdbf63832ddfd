#include "desktop/external_links.h"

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

}  // namespace desktop
