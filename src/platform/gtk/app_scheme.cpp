/*
 * Serves app pages over the custom scheme. register_app_scheme hands WebKit a heap copy of the
 * asset lookup, and on_request answers each request from it through respond, sending an empty 404
 * for anything not found. resolve_page_url turns bare page names into URLs on that origin.
 */
#include "platform/gtk/app_scheme.h"

#include <memory>

#include "base/url/url.h"
#include "platform/gtk/gobject.h"

namespace platform::gtk {

namespace {

using AssetLookup = std::function<std::optional<AppAsset>(std::string_view path)>;

// The body moves to the heap and GBytes wraps it without copying. Its free function deletes the
// string only when the last GBytes reference goes, which can be after this call, since the stream
// and the response keep it alive.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string& mime,
             std::string body) {
  auto* heap = new std::string(std::move(body));
  auto bytes = Handle<GBytes, g_bytes_unref>(g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap));
  auto stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = Ref<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Only host localhost with no port is looked up. A URL that fails to parse, another host or port,
// an empty lookup, or a lookup returning nothing each gets a 404. For kAppOrigin + "/index.html"
// the lookup receives "/index.html".
void on_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  guarded("app-page scheme", [&] {
    const auto& lookup = *static_cast<AssetLookup*>(data);
    auto url = base::url::Url::parse(webkit_uri_scheme_request_get_uri(request));
    std::optional<AppAsset> asset;
    if (url && url->hostname() == "localhost" && url->port().empty() && lookup) asset = lookup(url->pathname());
    if (!asset) {
      respond(request, 404, "Not Found", "text/plain", "");
      return;
    }
    respond(request, 200, "OK", asset->mime_type, std::move(asset->bytes));
  });
}

}  // namespace

std::string resolve_page_url(const std::string& url) {
  // A parseable URL comes back normalized by href(). Otherwise every leading slash is stripped, so
  // "/index.html", "//index.html" and "index.html" all become kAppOrigin + "/index.html", and an
  // empty string becomes kAppOrigin + "/".
  if (auto parsed = base::url::Url::parse(url)) return parsed->href();
  std::string_view path(url);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(path);
}

void register_app_scheme(WebKitWebContext* context, AssetLookup lookup) {
  // WebKit keeps the copied lookup as on_request's user data and deletes it through the destroy
  // callback when it lets the handler go.
  webkit_web_context_register_uri_scheme(context, kAppScheme, &on_request, new AssetLookup(std::move(lookup)),
                                         [](gpointer p) { delete static_cast<AssetLookup*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace platform::gtk
