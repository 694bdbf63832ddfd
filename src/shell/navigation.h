#pragma once
// What the main window may show. It shows the remote web application (its web
// and API origins), the program's own pages, the payment provider's hosted
// checkout and, for a limited time while a sign-in runs, any https page;
// everything else is refused or handed to the system (browser, mail client).
//
// All handlers run on the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url/url.h"
#include "context/run_config.h"
#include "desktop/external_links.h"
#include "desktop/routes.h"
#include "platform/app.h"

namespace shell {

enum class NavigationDecision {
  Allow,           // load it in the main window
  OpenExternally,  // do not load it; hand it to the system
  Block,           // do not load it
};

// How long after the sign-in start URL loaded any https page may show.
inline constexpr std::chrono::seconds kSignInNavigationWindow{600};

class DesktopNavigationPolicy {
 public:
  // From the run's web and API addresses and its sign-in start address.
  static DesktopNavigationPolicy configured(const context::RunConfig& run);
  // From given addresses, the sign-in start address derived from the API
  // address as the run's configuration does.
  static DesktopNavigationPolicy from_addresses(std::optional<std::string> web_url, std::optional<std::string> api_url);

  // The program's own pages, loopback pages when allowed, and the origins of
  // the web and API addresses.
  bool is_app_page(const base::url::Url& url) const;
  // App pages and the shown external origins (the hosted checkout).
  bool shows_page(const base::url::Url& url) const;
  // The sign-in start URL: same origin and same path; query and fragment aside.
  bool starts_sign_in(const base::url::Url& url) const;
  // The decision for a top-level document, given whether the sign-in
  // navigation window runs.
  NavigationDecision main_frame(const base::url::Url& url, bool sign_in_window_running) const;

  const std::vector<std::string>& app_origins() const { return m_app_origins; }
  const std::vector<std::string>& shown_external_origins() const { return m_shown_external_origins; }
  const std::optional<base::url::Url>& sign_in_url() const { return m_sign_in_url; }
  bool allow_loopback_pages() const { return m_allow_loopback_pages; }

 private:
  DesktopNavigationPolicy() = default;
  bool has_listed_origin(const base::url::Url& url, const std::vector<std::string>& origins) const;

  // ASCII serialisations of tuple origins; an opaque origin is never listed.
  std::vector<std::string> m_app_origins;
  std::vector<std::string> m_shown_external_origins;
  std::optional<base::url::Url> m_sign_in_url;
  bool m_allow_loopback_pages = false;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// What the main window's navigation handlers work with: the model (none
// before the setup step made it, and then no sign-in window runs and nothing
// holds an address back), what a finished page load wakes (the engine host's
// manifest check, once there is an engine host) and the run's configuration,
// whose web address a refused page load returns the window to.
struct NavigationServices {
  std::shared_ptr<desktop::DesktopState> state;
  std::function<void()> page_finished;
  context::RunConfig run;
};

// Navigation hook of the main webview: true lets the webview load the URL.
// For the main frame, only mail links and refused targets stop here; the
// page-load handler makes the final call with the sign-in window taken into
// account. A frame's navigation has no side effect at all (no sign-in window, nothing
// opened outside) and is refused where the main frame would be sent outside.
// When the view cannot yet tell whose it is, only what no frame may load is
// refused, and the rest is judged later.
bool handle_main_navigation(platform::App& app, const DesktopNavigationPolicy& policy,
                            const NavigationServices& services, const base::url::Url& url,
                            platform::NavigationFrame frame, platform::UserGesture gesture, SteadyTime now);
bool handle_main_navigation(platform::App& app, const DesktopNavigationPolicy& policy,
                            const NavigationServices& services, const base::url::Url& url,
                            platform::NavigationFrame frame, platform::UserGesture gesture);

// New-window hook: the program never opens a second window, so the request is
// always denied. It opens outside only on the user's press in the app page
// itself, once per press (desktop::ExternalOpenThrottle::open), under the
// rules of a navigation outside (validate_external_target, the handed-on
// serialisation, the once-per-address hold of desktop::kExternalOpenInterval,
// which writes nothing). Anything else (a frame's press, a spent or an old
// one, a refused target, a failed opening) writes its line. Before the state
// exists, `gesture` is the view's word on the press.
void handle_new_window_request(platform::App& app, desktop::DesktopState* state, const base::url::Url& url,
                               platform::UserGesture gesture, SteadyTime now);
void handle_new_window_request(platform::App& app, desktop::DesktopState* state, const base::url::Url& url,
                               platform::UserGesture gesture);

// Page-load hook of the main webview. On a started load of a page the window
// does not show, or a redirect of the load to one, it returns the window to
// the app (desktop::return_to_app: the saved route, or, when the document
// brought back there sends the window away again by itself, a route before
// it) and, when the page belongs outside, opens it there, as what no one
// asked for when the load was not the user's. Where the route to return to
// is the one that loops, the window shows the load-failed page for it
// instead (Webview::show_stopped_load, with kStoppedLoopReason).
void handle_main_page_load(platform::App& app, const DesktopNavigationPolicy& policy,
                           const NavigationServices& services, platform::Webview& webview, const base::url::Url& url,
                           platform::PageLoadEvent event, SteadyTime now);
void handle_main_page_load(platform::App& app, const DesktopNavigationPolicy& policy,
                           const NavigationServices& services, platform::Webview& webview, const base::url::Url& url,
                           platform::PageLoadEvent event);

// What the load-failed page says of a route the window stopped loading.
inline constexpr std::string_view kStoppedLoopReason =
    "Qelora stopped loading this page: each time it opened, it sent the window outside the app.";

// Command `desktop_navigation_update`, reported by the main frame's document
// number `document` (platform::CommandCall::document):
// desktop::record_navigation_update, then the settings file follows a
// changed lastRoute. Errors: "Desktop settings lock is unavailable", or
// save_settings's (memory keeps the route). Main thread (any thread is safe).
base::Status desktop_navigation_update(platform::App& app, desktop::DesktopState& state,
                                       const desktop::DesktopNavigationUpdate& update, std::uint64_t document);

// Validates and opens a navigation outside, handing on the text
// desktop::external_handoff writes of it (a mail link rebuilt); failures are written to standard error. The
// openings record decides (desktop::ExternalOpenThrottle::open): the user's
// press in the app page allows one, and without it the limit of what no one
// asked for (desktop::kUnaskedOpenInterval) holds; an address handed over
// within desktop::kExternalOpenInterval before `now` is not handed over
// again. Nothing is written for those. Without the model nothing holds an
// address back.
void open_navigation_externally(platform::App& app, desktop::DesktopState* state, const base::url::Url& url,
                                SteadyTime now);
void open_navigation_externally(platform::App& app, desktop::DesktopState* state, const base::url::Url& url);

// Hands the URL to the system's default application for its scheme. `context`
// names the kind of link in the error ("desktop link", ...). Any thread.
base::Status open_url_in_system_browser(platform::App& app, const std::string& url, std::string_view context);

// Command `desktop_browser_open_url`: opens a URL of the run's web address's
// own origin in the system browser.
base::Status desktop_browser_open_url(platform::App& app, std::string_view url, const context::RunConfig& run);

}  // namespace shell
