#pragma once
// The app-page scheme: qelora-app://localhost/<path>, served from the asset
// lookup. Registered on the web context as secure and CORS-enabled, so app
// pages are a secure context and can load their module scripts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/compat.h"
#include "platform/gtk/gtk_app.h"

namespace platform::gtk {

inline constexpr const char* kAppScheme = "qelora-app";
inline constexpr const char* kAppOrigin = "qelora-app://localhost";

// "index.html" -> "qelora-app://localhost/index.html"; an absolute URL stays as it is.
std::string resolve_page_url(const std::string& url);

void register_app_scheme(WebKitWebContext* context,
                         std::function<std::optional<AppAsset>(std::string_view path)> lookup);

}  // namespace platform::gtk
