#include "context/app_page.h"

#include "context/values.h"

namespace context {

bool is_app_page_url(const base::url::Url& url) {
  const std::string_view scheme = url.scheme();
  if (scheme == kAppPageScheme) return url.hostname() == kAppPageHost;
  if (scheme == "http" || scheme == "https") return url.hostname() == kAppPageHttpHost;
  return false;
}

}  // namespace context
