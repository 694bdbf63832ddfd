#pragma once
// Which addresses may leave the app for the system, and handing one over.
// The main window's navigation and the browser sign-in both send pages
// outside, under the same rule.
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url/url.h"
#include "platform/app.h"

namespace desktop {

// Which URLs may leave the app: http/https with a host and no credentials, and mailto.
base::Status validate_external_target(const base::url::Url& url);

// Hands the URL to the system's default application for its scheme. `context`
// names the kind of link in the error ("desktop link", ...). Any thread.
base::Status open_url_in_system_browser(platform::App& app, const std::string& url, std::string_view context);

}  // namespace desktop
