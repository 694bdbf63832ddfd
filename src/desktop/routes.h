#pragma once
// Every rule about in-app routes, and the page's report of its route. The
// base addresses they join come from context/web_address.h. Any thread,
// unless marked.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/read.h"
#include "base/result.h"
#include "base/url/url.h"
#include "context/web_address.h"
#include "desktop/settings_record.h"
#include "platform/app.h"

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

// The model's part of command `desktop_navigation_update`, reported by the
// main frame's document number `document` (CommandCall::document): a route
// that is not a sign-in route ends the sign-in navigation window; a route
// that normalises is kept among that document's routes and, when it differs
// from lastRoute, stored. A document given up as a loop (return_to_app)
// reports nothing more. Gives the settings to save when lastRoute changed,
// none otherwise. "Desktop settings lock is unavailable". Any thread.
base::Result<std::optional<DesktopSettings>> record_navigation_update(DesktopState& state,
                                                                      const DesktopNavigationUpdate& update,
                                                                      std::uint64_t document);

// Sent away again by itself this soon after it was brought back to the app,
// the window is in a loop.
inline constexpr std::chrono::seconds kLoopWindow{10};
// How many of the latest documents' routes are kept for a loop to fall back on.
inline constexpr std::size_t kRememberedDocuments = 32;

// Where the main window goes back to once it was sent to a page it does not show.
struct AppReturn {
  // The route, and the address of the web application there.
  std::string route;
  std::string url;
  // The route loops by itself and has nothing to fall back on: the window
  // is not sent there on its own again.
  bool stop = false;
  // The settings to save when lastRoute changed.
  std::optional<DesktopSettings> changed;
};

// The main window was sent away from the app while the main frame held
// document `document`, on the user's gesture or without it. Once, the
// window goes back to the saved route, which stays saved. Without a gesture
// within kLoopWindow after a return, by the document that return brought
// (or by the return's own load, as a server redirect does), it is a loop:
// every route that document reported and the route of the return are
// withdrawn, and the window goes to the newest route an earlier document
// reported, else to the default route, which becomes lastRoute; when the
// default route is the one withdrawn, it stops there. `web_url` is the run's
// web address. With the settings poisoned the window goes to the default
// route and nothing is withdrawn. Main thread.
AppReturn return_to_app(DesktopState& state, std::string_view web_url, std::uint64_t document,
                        platform::UserGesture gesture, std::chrono::steady_clock::time_point now);

// A main-frame load of `url` started while document `document` was shown,
// whatever is decided of it. Another address than the last return's is no
// longer that return's load. The address a stopped loop left on the
// load-failed page (its "Try again") brings the window back to that route:
// leaving again at once, it stops there again. Main thread.
void note_main_frame_load(DesktopState& state, std::string_view url, std::uint64_t document,
                          std::chrono::steady_clock::time_point now);

}  // namespace desktop
