#pragma once
// Pages that the program serves itself (the launcher page). Any thread.
#include "base/url/url.h"

namespace context {

// True for the one origin under which the compiled-in pages are served:
// scheme qelora-app with host localhost. Ports and paths are not looked at.
// An http/https page is never one of them, whatever its host: loopback names
// reach any local listener, not this program.
bool is_app_page_url(const base::url::Url& url);

}  // namespace context
