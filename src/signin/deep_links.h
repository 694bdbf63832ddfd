#pragma once
// Sign-in deep links: the browser side of a sign-in hands the completion back
// through qelora://desktop-login links. A link only completes the sign-in that
// this process started; it never starts one and never exchanges by itself.
//
// Links reach the program three ways: the links a launch was opened with
// (setup), links delivered while it runs (the open-URL listener), and the
// arguments of a later launch (the second-instance callback).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.h"
#include "platform/app.h"
#include "signin/desktop_login.h"

namespace signin {

// What a sign-in deep link carries; none for a URL that is not one, or that
// names no login code.
struct DesktopLoginDeepLink {
  std::string login_code;
  std::optional<std::string> completion;
};
std::optional<DesktopLoginDeepLink> read_desktop_login_deep_link(const base::url::Url& url);

// For each URL in order: a link whose code names the pending sign-in stores
// its completion (when it has one), shows the main window and, the first time,
// starts the sign-in's one more poll loop, polling every second. Once a link
// has delivered a completion, later links for that sign-in are ignored, and
// so is a link without a completion once that loop runs; so is a link for a
// sign-in a later start ended. Anything else does nothing at all. Any thread:
// the main thread, or the single-instance listener on the runtime.
void handle_desktop_login_deep_links(platform::App& app, const SignInServices& services,
                                     const std::vector<base::url::Url>& urls);

// The arguments of a later launch, program path included, that parse (trimmed)
// as URLs of the application's scheme, in order.
std::vector<base::url::Url> desktop_deep_links_from_args(const std::vector<std::string>& args);

// A delivery of the deep-link component: a JSON array of URL strings. A
// payload that does not read as one (not JSON, not an array, an element that
// is not a URL) is ignored whole. Main thread.
void handle_open_url_event(platform::App& app, const SignInServices& services, std::string_view payload);

}  // namespace signin
