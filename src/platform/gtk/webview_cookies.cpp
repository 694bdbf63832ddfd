/*
 * Connects the web view's cookie calls to WebKit's asynchronous cookie manager. cookies_for_url
 * asks for the cookies of a URL and turns each SoupCookie into a Cookie. add_cookie checks a
 * Cookie, builds a SoupCookie from it and stores it. Both fail at once through done when the view
 * is not usable. Otherwise the std::function is moved to the heap and passed as the async user
 * data, and the completion lambda takes it back into a unique_ptr, so it is freed after the one
 * reply even when done is empty.
 */
#include <memory>

#include "platform/gtk/main_queue.h"
#include "platform/gtk/webkit_handles.h"
#include "platform/gtk/webview.h"
#include "platform/thread_check.h"

namespace platform::gtk {

namespace {

// Maps libsoup's policy to its SameSite attribute name, the reverse of the parsing in add_cookie.
const char* same_site_name(SoupSameSitePolicy policy) {
  switch (policy) {
    case SOUP_SAME_SITE_POLICY_NONE: return "None";
    case SOUP_SAME_SITE_POLICY_LAX: return "Lax";
    case SOUP_SAME_SITE_POLICY_STRICT: return "Strict";
  }
  // A value outside the three known policies is reported as "Lax".
  return "Lax";
}

// The manager belongs to the view's web context, so views sharing that context share its cookies.
WebKitCookieManager* cookie_manager(WebKitWebView* view) {
  return webkit_web_context_get_cookie_manager(webkit_web_view_get_context(view));
}

}  // namespace

void GtkWebviewImpl::cookies_for_url(const std::string& url,
                                     std::function<void(base::Result<std::vector<Cookie>>)> done) {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  // The failure goes to done synchronously and WebKit is never called.
  if (auto s = usable(); !s) {
    if (done) done(base::fail(s.error()));
    return;
  }
  using Done = std::function<void(base::Result<std::vector<Cookie>>)>;
  WebKitCookieManager* manager = cookie_manager(view());
  webkit_cookie_manager_get_cookies(
      manager, url.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership of the heap copy made below, so it is deleted when this lambda returns.
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GErrorHandle error;
        CookieListHandle list(
            webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out()));
        // Starts as an empty list, so a successful lookup with no cookies reports success with
        // zero entries.
        base::Result<std::vector<Cookie>> out = std::vector<Cookie>{};
        if (error) {
          out = base::fail(error->message);
        } else {
          for (GList* i = list.get(); i; i = i->next) {
            auto* c = static_cast<SoupCookie*>(i->data);
            Cookie cookie;
            cookie.name = soup_cookie_get_name(c);
            cookie.value = soup_cookie_get_value(c);
            cookie.domain = soup_cookie_get_domain(c);
            cookie.path = soup_cookie_get_path(c);
            cookie.secure = soup_cookie_get_secure(c);
            cookie.http_only = soup_cookie_get_http_only(c);
            cookie.same_site = same_site_name(soup_cookie_get_same_site_policy(c));
            out->push_back(std::move(cookie));
          }
        }
        // An empty std::function is skipped, and a non-empty one is run through guarded under this
        // label.
        if (*done) guarded("cookie callback", [&] { (*done)(std::move(out)); });
      },
      new Done(std::move(done)));
}

void GtkWebviewImpl::add_cookie(const Cookie& cookie, std::function<void(base::Status)> done) {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  // Returns void, so "return fail_now(...)" both reports the failure synchronously and ends the
  // method.
  auto fail_now = [&](std::string message) {
    if (done) done(base::fail(std::move(message)));
  };
  if (auto s = usable(); !s) return fail_now(s.error());
  if (cookie.name.empty()) return fail_now("a cookie needs a name");
  if (cookie.domain.empty()) return fail_now("a cookie needs a domain");
  // Left empty when the cookie has no SameSite value, so no policy is set on the SoupCookie.
  std::optional<SoupSameSitePolicy> policy;
  if (cookie.same_site) {
    // The match is exact and case-sensitive, so "lax" fails with "unknown SameSite value lax".
    if (*cookie.same_site == "None")
      policy = SOUP_SAME_SITE_POLICY_NONE;
    else if (*cookie.same_site == "Lax")
      policy = SOUP_SAME_SITE_POLICY_LAX;
    else if (*cookie.same_site == "Strict")
      policy = SOUP_SAME_SITE_POLICY_STRICT;
    else
      return fail_now("unknown SameSite value " + *cookie.same_site);
  }
  // An empty path becomes "/", and a max-age of -1 makes this a session cookie with no expiry.
  SoupCookieHandle c(soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                     cookie.path.empty() ? "/" : cookie.path.c_str(), -1));
  soup_cookie_set_secure(c.get(), cookie.secure);
  soup_cookie_set_http_only(c.get(), cookie.http_only);
  if (policy) soup_cookie_set_same_site_policy(c.get(), *policy);
  using Done = std::function<void(base::Status)>;
  webkit_cookie_manager_add_cookie(
      cookie_manager(view()), c.get(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GErrorHandle error;
        base::Status status = base::ok();
        if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out()))
          status = base::fail(error ? error->message : "the cookie could not be added");
        if (*done) guarded("cookie callback", [&] { (*done)(std::move(status)); });
      },
      new Done(std::move(done)));
}

}  // namespace platform::gtk
