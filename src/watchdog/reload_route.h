#pragma once
// Where the watchdog reloads a stalled page: inside the trading area, with the
// query pair desktop_watchdog=reloaded so the page can tell why it was
// reloaded. The pair is transient: routes lose it before they are saved.
#include <string>
#include <string_view>

namespace watchdog {

inline constexpr std::string_view kReloadMarkerValue = "reloaded";
// Answer of every route that cannot be parsed.
inline constexpr std::string_view kFallbackReloadRoute = "/trade?desktop_watchdog=reloaded";

// The route to reload on, marker included: a route under /trade keeps its
// query and fragment; a route under /ai, /system, /history, /screener,
// /analytics or /leaderboard with a second segment goes to /trade/<segment>;
// everything else (and a route that does not normalise) goes to /trade.
std::string runtime_watchdog_reload_route(std::string_view route);

// The route without any earlier marker and with one marker appended to its
// query, in the URL parser's serialisation (path and fragment percent-encoded,
// dot segments resolved). A route that does not parse gives
// "/trade?desktop_watchdog=reloaded".
std::string append_desktop_watchdog_reload_param(std::string_view route);

}  // namespace watchdog
