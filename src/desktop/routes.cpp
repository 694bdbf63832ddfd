#include "desktop/routes.h"

#include <array>

#include "base/json/fields.h"
#include "base/text.h"
#include "context/app_page.h"
#include "context/values.h"
#include "desktop/desktop_state.h"

namespace desktop {

namespace {

using base::url::Url;
namespace text = base::text;

constexpr std::array<std::string_view, 6> kSignInSegments = {
    "login", "register", "cli-login", "verify-email", "desktop-login", "reset-password",
};

}  // namespace

bool is_bundled_app_url(const Url& url) { return context::is_app_page_url(url); }

std::string append_route(std::string_view base, std::string_view route) {
  std::string joined(text::trim_trailing_slashes(base));
  if (!route.starts_with('/')) joined += '/';
  joined += route;
  return joined;
}

std::string first_route_segment(std::string_view route) {
  std::string_view rest = text::trim(route);
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) return text::ascii_lower(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

bool is_sign_in_route(std::string_view route) {
  const std::string segment = first_route_segment(route);
  for (std::string_view s : kSignInSegments)
    if (segment == s) return true;
  return false;
}

namespace {

// The routes that are never kept: anything but a path of this origin, the
// root, the launcher page and the sign-in pages. Only the path, without its
// trailing slashes, is judged; the query and the fragment never are.
bool is_refused_route(std::string_view route) {
  if (route.empty() || !route.starts_with('/') || route.starts_with("//")) return true;
  const std::string_view path = text::trim_trailing_slashes(route.substr(0, route.find_first_of("?#")));
  if (path.empty() || path == "/") return true;
  if (first_route_segment(path) == context::kLauncherPage) return true;
  return is_sign_in_route(path);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape "%HH" at `at`, or none.
std::optional<unsigned char> escape_at(std::string_view s, std::size_t at) {
  if (at + 3 > s.size() || s[at] != '%') return std::nullopt;
  const int high = hex_value(s[at + 1]);
  const int low = hex_value(s[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<unsigned char>(high * 16 + low);
}

// A cut can fall inside a percent escape ("%2" of "%2F") or between the
// escapes of one character ("%E2%82" of "%E2%82%AC"). What is left would be
// re-encoded into garbage or decode to no character, so it goes too.
std::string_view without_cut_escape(std::string_view kept) {
  for (std::size_t tail = 1; tail <= 2 && tail <= kept.size(); ++tail) {
    const std::size_t at = kept.size() - tail;
    if (kept[at] == '%' && (tail == 1 || hex_value(kept[at + 1]) >= 0)) {
      kept = kept.substr(0, at);
      break;
    }
  }
  // The trailing escapes, last first: drop a UTF-8 lead byte whose sequence is incomplete, with what follows it.
  std::size_t continuations = 0;
  for (std::size_t end = kept.size(); end >= 3 && continuations < 4; end -= 3) {
    const std::optional<unsigned char> byte = escape_at(kept, end - 3);
    if (!byte) break;
    if ((*byte & 0xC0) == 0x80) {
      ++continuations;
      continue;
    }
    const std::size_t needed = *byte >= 0xF0 ? 3 : *byte >= 0xE0 ? 2 : *byte >= 0xC0 ? 1 : 0;
    if (continuations < needed) kept = kept.substr(0, end - 3);
    break;
  }
  return kept;
}

}  // namespace

std::optional<std::string> normalize_desktop_route(std::string_view route) {
  const std::string_view trimmed = text::trim(route);
  std::string_view kept = text::cut_to_scalars(trimmed, kRouteLengthLimit);
  if (kept.size() < trimmed.size()) kept = without_cut_escape(kept);
  if (is_refused_route(kept)) return std::nullopt;
  // The re-encoding resolves dot segments and reads a backslash as '/', so what it
  // gives is judged again: /x/../login is a sign-in page, /\evil.com another host.
  std::string normalized = strip_desktop_transient_route_params(kept);
  if (is_refused_route(normalized)) return std::nullopt;
  return normalized;
}

std::string default_desktop_last_route() { return std::string(kDefaultRoute); }

std::string strip_desktop_transient_route_params(std::string_view route) {
  std::string input(context::kRouteParseBase);
  input += route;
  const auto url = Url::parse(input);
  if (!url) return std::string(route);

  std::string out = url->pathname();
  if (const std::optional<std::string> query = url->query()) {
    base::url::FormPairs kept;
    for (auto& pair : base::url::parse_form_urlencoded(*query))
      if (pair.first != kTransientRouteParam) kept.push_back(std::move(pair));
    if (!kept.empty()) {
      out += '?';
      out += base::url::serialize_form_urlencoded(kept);
    }
  }
  if (const std::optional<std::string> fragment = url->fragment()) {
    out += '#';
    out += *fragment;
  }
  return out;
}

base::Result<DesktopNavigationUpdate> read_desktop_navigation_update(const base::json::Value& value) {
  static const auto fields = base::json::Fields<DesktopNavigationUpdate>("struct DesktopNavigationUpdate")
                                 .required("route", &DesktopNavigationUpdate::route);
  return fields.read(value);
}

base::Result<std::optional<DesktopSettings>> record_navigation_update(DesktopState& state,
                                                                      const DesktopNavigationUpdate& update,
                                                                      std::chrono::steady_clock::time_point now) {
  if (!is_sign_in_route(update.route)) {
    // Any in-app route but a sign-in one means the sign-in has left the
    // outside pages, so the window for them closes; a poisoned slot still
    // holds a usable value.
    auto flow = state.sign_in_flow.lock();
    flow->started_at.reset();
  }

  const std::optional<std::string> route = normalize_desktop_route(update.route);
  if (!route) return std::optional<DesktopSettings>{};

  {
    // A poisoned memory of departures only loses its guard: the route is saved.
    auto recent = state.recent_routes.lock();
    if (!recent.poisoned()) {
      auto& withdrawn = recent->withdrawn;
      // The page that was just taken back out of lastRoute, reporting itself
      // as it is unloaded (or again, before anything else was shown).
      if (withdrawn && withdrawn->route == *route && now - withdrawn->at < kDepartureMemory)
        return std::optional<DesktopSettings>{};
      withdrawn.reset();
      // Another route is there now: the window was not brought back to the same page.
      if (recent->last_return && recent->last_return->route != *route) recent->last_return.reset();
    }
  }

  std::string before;
  DesktopSettings copy;
  {
    auto settings = state.settings.lock();
    if (settings.poisoned()) return base::fail(std::string(kSettingsLockUnavailable));
    before = settings->last_route;
    if (before != *route) {
      settings->last_route = *route;
      copy = *settings;
    }
  }
  const bool changed = before != *route;
  {
    auto recent = state.recent_routes.lock();
    if (!recent.poisoned()) recent->report = RecentRoutes::Report{*route, now, std::move(before)};
  }
  if (!changed) return std::optional<DesktopSettings>{};
  return std::optional<DesktopSettings>{std::move(copy)};
}

namespace {

// The lastRoute stored now; none when the settings slot is poisoned.
std::optional<std::string> stored_last_route(DesktopState& state) {
  auto settings = state.settings.lock();
  if (settings.poisoned()) return std::nullopt;
  return settings->last_route;
}

// lastRoute becomes `replacement` unless it changed from `stored` meanwhile.
std::optional<DesktopSettings> replace_last_route(DesktopState& state, const std::string& stored,
                                                  const std::string& replacement) {
  auto settings = state.settings.lock();
  if (settings.poisoned() || settings->last_route != stored) return std::nullopt;
  settings->last_route = replacement;
  return *settings;
}

}  // namespace

std::optional<DesktopSettings> withdraw_route_left_unasked(DesktopState& state,
                                                           std::chrono::steady_clock::time_point now) {
  const auto last = stored_last_route(state);
  if (!last) return std::nullopt;
  const std::string& stored = *last;
  const std::string default_route = default_desktop_last_route();
  std::string replacement;
  {
    auto recent = state.recent_routes.lock();
    if (recent.poisoned()) return std::nullopt;
    const auto& report = recent->report;
    if (!report || report->route != stored) return std::nullopt;
    replacement = normalize_desktop_route(report->before).value_or(default_route);
    if (replacement == stored) replacement = default_route;
    if (replacement == stored) return std::nullopt;
    recent->withdrawn = RecentRoutes::Withdrawn{stored, now};
    recent->last_return.reset();
  }
  return replace_last_route(state, stored, replacement);
}

std::optional<DesktopSettings> withdraw_departed_route(DesktopState& state, std::string_view target, Departure how,
                                                       std::chrono::steady_clock::time_point now) {
  // With the settings poisoned the window goes back to the default route, whatever is stored.
  const auto last = stored_last_route(state);
  if (!last) return std::nullopt;
  const std::string& stored = *last;
  const std::string default_route = default_desktop_last_route();
  const std::string returning_to = normalize_desktop_route(stored).value_or(default_route);

  std::optional<std::string> replacement;
  {
    auto recent = state.recent_routes.lock();
    if (recent.poisoned()) return std::nullopt;
    // "Left at once" is counted from the page's own report of its route, not
    // from its finished load. The report comes as the document starts, right
    // after the commit, and it is what made the route the last one; a page
    // that moves itself while it still loads (a script in its body) may never
    // finish before it is gone, and one whose pictures load slowly would count
    // as there only once they are in. An in-app move (pushState) reports and
    // counts the same way: its route is what the window would come back to.
    const auto& report = recent->report;
    const bool just_reported = report && now - report->at < kEarlyDepartureWindow;
    if (just_reported && report->route == stored &&
        normalize_desktop_route(report->before).value_or(default_route) != report->route) {
      // The report made this page the last route a moment ago: the one before stays.
      replacement = report->before;
      recent->withdrawn = RecentRoutes::Withdrawn{stored, now};
      recent->last_return.reset();
    } else if (just_reported || how == Departure::Redirect) {
      // The page was the last route already (a run before saved it, or the
      // user went back to it). Once is not telling: the user may have
      // clicked a link at once. Brought back and sent to the same address at
      // once again, the window is in a loop that only another route ends.
      auto& last = recent->last_return;
      if (last && last->route == returning_to && last->target == target && now - last->at < kDepartureMemory) {
        if (returning_to != default_route) {
          replacement = default_route;
          recent->withdrawn = RecentRoutes::Withdrawn{returning_to, now};
        }
        last.reset();
      } else {
        last = RecentRoutes::Return{returning_to, std::string(target), now};
      }
    } else {
      recent->last_return.reset();
    }
  }
  if (!replacement) return std::nullopt;
  return replace_last_route(state, stored, *replacement);
}

}  // namespace desktop
