#pragma once
// Pages that the program serves itself (the launcher page). Any thread.
#include "base/url/url.h"

namespace context {

// True for the two origins under which the compiled-in pages are served:
// scheme qelora-app with host localhost, or http/https with the host exactly
// qelora-app.localhost. Ports and paths are not looked at.
bool is_app_page_url(const base::url::Url& url);

}  // namespace context
