/*
 * Chooses where the watchdog sends a stalled page and marks that route as a watchdog reload. The
 * trading area is reloaded as it is. Another known area whose second segment names a target is
 * sent to the default route with that target appended. Every other route goes to the default
 * route. append_desktop_watchdog_reload_param strips the transient parameters, adds the marker to
 * the query and keeps any fragment.
 */
#include "watchdog/reload_route.h"

#include <array>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/url/url.h"
#include "context/values.h"
#include "desktop/routes.h"

namespace watchdog {
namespace {

// Areas whose second segment names something the trading area can show.
constexpr std::array<std::string_view, 6> kAreasWithTradeTarget = {
    "ai", "system", "history", "screener", "analytics", "leaderboard",
};

bool has_trade_target(std::string_view area) {
  for (std::string_view known : kAreasWithTradeTarget)
    if (area == known) return true;
  return false;
}

// The non-empty segments of the route's path, trailing slashes ignored.
std::vector<std::string_view> path_segments(std::string_view route) {
  // The query and fragment are cut off before splitting, so "/a//b/?x=1" yields ["a", "b"].
  std::string_view path = route.substr(0, route.find_first_of("?#"));
  path = base::text::trim_trailing_slashes(path);
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) segments.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

std::string runtime_watchdog_reload_route(std::string_view route) {
  // A route that does not normalise is treated as the default route.
  const std::string normalized = desktop::normalize_desktop_route(route).value_or(std::string(desktop::kDefaultRoute));
  const std::vector<std::string_view> segments = path_segments(normalized);
  if (segments.empty()) return append_desktop_watchdog_reload_param(desktop::kDefaultRoute);

  // Only the area name is compared case-insensitively. The target keeps its case, so
  // "/Screener/BTC" becomes the default route followed by "/BTC".
  const std::string area = base::text::ascii_lower(segments[0]);
  if (area == "trade") return append_desktop_watchdog_reload_param(normalized);
  if (has_trade_target(area) && segments.size() >= 2) {
    std::string_view target = base::text::trim(segments[1]);
    if (!target.empty()) {
      std::string trade_route(desktop::kDefaultRoute);
      trade_route += '/';
      trade_route += target;
      return append_desktop_watchdog_reload_param(trade_route);
    }
  }
  return append_desktop_watchdog_reload_param(desktop::kDefaultRoute);
}

std::string append_desktop_watchdog_reload_param(std::string_view route) {
  // The base is prefixed so that a bare path parses as a URL. Only the pathname, query and
  // fragment are copied out, so the base never appears in the result.
  std::string input(context::kRouteParseBase);
  input += desktop::strip_desktop_transient_route_params(route);
  const auto url = base::url::Url::parse(input);
  // A route that cannot be parsed falls back to a fixed reload route rather than failing.
  if (!url) return std::string(kFallbackReloadRoute);

  // Any remaining query is kept, and the marker is joined after it with '&'.
  std::string query = url->query().value_or(std::string());
  if (!query.empty()) query += '&';
  query += base::url::serialize_form_urlencoded(
      {{std::string(desktop::kTransientRouteParam), std::string(kReloadMarkerValue)}});

  // The query always holds at least the marker, so the '?' is never left dangling.
  std::string out = url->pathname();
  out += '?';
  out += query;
  if (const std::optional<std::string> fragment = url->fragment()) {
    out += '#';
    out += *fragment;
  }
  return out;
}

}  // namespace watchdog
