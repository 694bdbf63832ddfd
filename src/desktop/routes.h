#pragma once
// Every rule about in-app routes, and the page's report of its route. The
// base addresses they join come from context/web_address.h. Any thread,
// unless marked.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/read.h"
#include "base/result.h"
#include "base/url/url.h"
#include "context/web_address.h"
#include "desktop/settings_record.h"

namespace desktop {

struct DesktopState;

inline constexpr std::string_view kDefaultRoute = "/trade";
// Routes are cut to this many Unicode scalar values before anything else.
inline constexpr std::size_t kRouteLengthLimit = 240;
// The query pair name the watchdog's reload adds; never saved.
inline constexpr std::string_view kTransientRouteParam = "desktop_watchdog";

// One of the two origins of the pages compiled into the program.
bool is_bundled_app_url(const base::url::Url& url);

// base without trailing slashes, then the route with exactly one leading '/'
// added when it has none ("" gives "/"). No other normalisation.
std::string append_route(std::string_view base, std::string_view route);

// The first non-empty path segment, ASCII lower-cased; "" when there is none.
std::string first_route_segment(std::string_view route);

// login, register, cli-login, verify-email, desktop-login, reset-password.
bool is_sign_in_route(std::string_view route);

// The route to remember, or none: the root, the launcher page, sign-in routes
// and anything not starting with a single '/' give none. Cut to 240 scalar
// values first (a percent escape the cut splits is dropped whole); the result
// loses the transient query pair and comes back in the URL parser's
// serialisation (so it may be longer than 240), and is refused by the same
// rules when that serialisation (dot segments resolved, backslashes read as
// slashes) breaks them.
std::optional<std::string> normalize_desktop_route(std::string_view route);

// "/trade": the default lastRoute and the fallback wherever no saved route normalises.
std::string default_desktop_last_route();

// Drops every desktop_watchdog query pair (name compared after decoding,
// exactly). The result is the route parser's serialisation: path and fragment
// percent-encoded, the query re-encoded as form pairs, a '?' left with no pair
// dropped. A route that does not parse comes back unchanged.
std::string strip_desktop_transient_route_params(std::string_view route);

// The page's report of its current route.
struct DesktopNavigationUpdate {
  std::string route;
};

// An object with a `route` string (other keys ignored) or an array of one
// string. Errors name "struct DesktopNavigationUpdate".
base::Result<DesktopNavigationUpdate> read_desktop_navigation_update(const base::json::Value& value);

// The model's part of command `desktop_navigation_update`: a route that is
// not a sign-in route ends the sign-in navigation window; a route that
// normalises and differs from lastRoute is stored, unless it is the route of a
// page that was just withdrawn for leaving at once
// (withdraw_departed_route), reporting it as it is unloaded. The report and
// its time are kept for that rule. Gives the settings to save when lastRoute
// changed, none otherwise. "Desktop settings lock is unavailable". Any thread.
base::Result<std::optional<DesktopSettings>> record_navigation_update(DesktopState& state,
                                                                      const DesktopNavigationUpdate& update,
                                                                      std::chrono::steady_clock::time_point now);

// A page whose route was reported less than this long before it sent the main
// window away left on its own, as far as the last route goes: it is not kept.
inline constexpr std::chrono::milliseconds kEarlyDepartureWindow{1000};
// How long the host remembers such a departure: the return that followed it,
// and the route it withdrew.
inline constexpr std::chrono::seconds kDepartureMemory{10};

// How the main window came to an address it does not show.
enum class Departure {
  // The page it showed went there (a link, a script, a refresh).
  FromPage,
  // A load was redirected there before its page was shown.
  Redirect,
};

// The main window is sent back to the app from `target`, before it returns
// to the last route. When the page there left at once, its route does not
// stay the last route: lastRoute goes back to what it was before the page
// reported itself, or, when the window was brought back to that route and
// left for the same address at once again, to the default route. Gives the
// settings to save when lastRoute changed, none otherwise. Main thread.
std::optional<DesktopSettings> withdraw_departed_route(DesktopState& state, std::string_view target, Departure how,
                                                       std::chrono::steady_clock::time_point now);

// The page the main window shows sent it outside by itself, without the
// user's input (a refresh, a script). Such a page is never the route to come
// back to, however long it was there: when the route it last reported is
// lastRoute, lastRoute goes back to what it was before that report, or to
// the default route when that was the same page, and the page's further
// reports are not kept for kDepartureMemory. Gives the settings to save when
// lastRoute changed, none otherwise (nothing reported, or the page is the
// default route itself). Main thread.
std::optional<DesktopSettings> withdraw_route_left_unasked(DesktopState& state,
                                                           std::chrono::steady_clock::time_point now);

}  // namespace desktop
