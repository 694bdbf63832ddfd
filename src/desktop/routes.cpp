#include "desktop/routes.h"

#include <array>
#include <utility>
#include <vector>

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

namespace {

// The record of document `number`, made when it is newer than every one
// kept; none for an older one no longer kept.
RecentRoutes::Document* document_record(RecentRoutes& recent, std::uint64_t number) {
  auto& documents = recent.documents;
  if (documents.empty() || documents.back().number < number) {
    documents.push_back(RecentRoutes::Document{number, {}, false});
    if (documents.size() > kRememberedDocuments) documents.pop_front();
    return &documents.back();
  }
  for (auto it = documents.rbegin(); it != documents.rend(); ++it)
    if (it->number == number) return &*it;
  return nullptr;
}

}  // namespace

base::Result<std::optional<DesktopSettings>> record_navigation_update(DesktopState& state,
                                                                      const DesktopNavigationUpdate& update,
                                                                      std::uint64_t document) {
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
    // A poisoned memory of documents only loses its guard: the route is saved.
    auto recent = state.recent_routes.lock();
    if (!recent.poisoned()) {
      if (RecentRoutes::Document* record = document_record(*recent, document)) {
        // A document given up as a loop, reporting itself as it is unloaded.
        if (record->given_up) return std::optional<DesktopSettings>{};
        if (record->routes.empty() || record->routes.back() != *route) record->routes.push_back(*route);
      }
    }
  }

  auto settings = state.settings.lock();
  if (settings.poisoned()) return base::fail(std::string(kSettingsLockUnavailable));
  if (settings->last_route == *route) return std::optional<DesktopSettings>{};
  settings->last_route = *route;
  return std::optional<DesktopSettings>{*settings};
}

namespace {

// The lastRoute stored now; none when the settings slot is poisoned.
std::optional<std::string> stored_last_route(DesktopState& state) {
  auto settings = state.settings.lock();
  if (settings.poisoned()) return std::nullopt;
  return settings->last_route;
}

bool contains(const std::vector<std::string>& routes, const std::string& route) {
  for (const auto& r : routes)
    if (r == route) return true;
  return false;
}

}  // namespace

AppReturn return_to_app(DesktopState& state, std::string_view web_url, std::uint64_t document,
                        platform::UserGesture gesture, std::chrono::steady_clock::time_point now) {
  const std::string default_route = default_desktop_last_route();
  AppReturn back;
  const std::optional<std::string> stored = stored_last_route(state);
  back.route = stored ? normalize_desktop_route(*stored).value_or(default_route) : default_route;
  back.url = append_route(web_url, back.route);
  if (!stored) return back;

  std::vector<std::string> withdrawn;
  {
    auto recent = state.recent_routes.lock();
    if (recent.poisoned()) return back;
    recent->stopped.reset();
    const std::optional<RecentRoutes::Return> last = std::exchange(recent->last_return, std::nullopt);
    // The document the return brought, or, before it committed, the
    // return's own load (a redirect of it). The document sent away before
    // is not one brought back: sending the window away again while the
    // return is under way, it is only sent back once more.
    const bool from_return =
        last && (document == last->from_document + 1 || (document == last->from_document && last->own_load));
    const bool loop = gesture == platform::UserGesture::No && from_return && now - last->at < kLoopWindow;
    if (!loop) {
      recent->last_return = RecentRoutes::Return{back.route, back.url, now, document};
      return back;
    }

    withdrawn.push_back(last->route);
    if (document != last->from_document) {
      if (RecentRoutes::Document* record = document_record(*recent, document)) {
        for (auto& route : record->routes)
          if (!contains(withdrawn, route)) withdrawn.push_back(std::move(route));
        record->routes.clear();
        record->given_up = true;
      }
    }
    // Each withdrawn route is gone from every document, so the loop cannot
    // come back by an older document's report of it.
    std::optional<std::string> fallback;
    for (auto it = recent->documents.rbegin(); it != recent->documents.rend(); ++it) {
      std::erase_if(it->routes, [&](const std::string& route) { return contains(withdrawn, route); });
      if (!fallback && !it->routes.empty()) fallback = it->routes.back();
    }
    back.route = fallback.value_or(default_route);
    back.url = append_route(web_url, back.route);
    back.stop = contains(withdrawn, back.route);
    if (back.stop)
      recent->stopped = RecentRoutes::Stopped{back.route, back.url};
    else
      recent->last_return = RecentRoutes::Return{back.route, back.url, now, document};
  }

  auto settings = state.settings.lock();
  if (settings.poisoned() || settings->last_route == back.route) return back;
  settings->last_route = back.route;
  back.changed = *settings;
  return back;
}

namespace {

bool same_address(std::string_view a, std::string_view b) {
  const auto first = Url::parse(a);
  const auto second = Url::parse(b);
  return first && second && first->href() == second->href();
}

}  // namespace

void note_main_frame_load(DesktopState& state, std::string_view url, std::uint64_t document,
                          std::chrono::steady_clock::time_point now) {
  auto recent = state.recent_routes.lock();
  if (recent.poisoned()) return;
  if (recent->last_return && !same_address(url, recent->last_return->url)) recent->last_return->own_load = false;
  if (!recent->stopped || !same_address(url, recent->stopped->url)) return;
  RecentRoutes::Stopped stopped = std::move(*recent->stopped);
  recent->stopped.reset();
  recent->last_return = RecentRoutes::Return{std::move(stopped.route), std::move(stopped.url), now, document};
}

}  // namespace desktop
