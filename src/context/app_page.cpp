/*
 * Recognises the program's own page origin by scheme and hostname alone.
 */
#include "context/app_page.h"

#include "context/values.h"

namespace context {

bool is_app_page_url(const base::url::Url& url) {
  return url.scheme() == kAppPageScheme && url.hostname() == kAppPageHost;
}

}  // namespace context
