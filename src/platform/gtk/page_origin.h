#pragma once
// Which document origins the command channel compares.
#include <optional>
#include <string>

namespace base::url { class Url; }

namespace platform::gtk {

// The origin two documents must share, or nullopt for a URL that can never
// match (opaque origins: data:, about:, file:). The app-page scheme's
// "qelora-app://localhost" counts as a tuple origin, as WebKit treats it,
// although the URL Standard gives non-special schemes an opaque one.
std::optional<std::string> document_origin(const base::url::Url& url);

}  // namespace platform::gtk
