#include "signin/deep_links.h"

#include <memory>
#include <stop_token>
#include <utility>

#include "base/json/read.h"
#include "base/text.h"
#include "context/values.h"
#include "desktop/desktop_state.h"
#include "desktop/routes.h"
#include "signin/desktop_login.h"

namespace signin {

using desktop::DesktopState;

namespace {

constexpr std::string_view kSignInSegment = "desktop-login";

// The path's segments after its leading "/"; a path that does not start with
// "/" (an opaque one) has none.
std::vector<std::string_view> path_segments(const std::string& path) {
  std::vector<std::string_view> segments;
  if (!path.starts_with('/')) return segments;
  std::string_view rest = std::string_view(path).substr(1);
  for (;;) {
    auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

// The value of the first pair with exactly this key, trimmed; only the first
// pair counts, even when it is empty and a later one is not.
std::optional<std::string> first_pair(const base::url::FormPairs& pairs, std::string_view key) {
  for (const auto& [name, value] : pairs)
    if (name == key) return std::string(base::text::trim(value));
  return std::nullopt;
}

void show_main_window_from(platform::App& app, const MainWindowActions& actions) {
  if (!actions.show) return;
  if (app.on_main_thread()) return actions.show(app);
  // Off the main thread the window is shown without holding up the caller.
  platform::App* shell_app = &app;
  app.post([shell_app, show = actions.show] { show(*shell_app); });
}

}  // namespace

std::optional<DesktopLoginDeepLink> read_desktop_login_deep_link(const base::url::Url& url) {
  if (url.scheme() != context::kDeepLinkScheme) return std::nullopt;
  const std::string path = url.has_opaque_path() ? std::string() : url.pathname();
  const auto segments = path_segments(path);
  const bool sign_in_host = url.host_string() == kSignInSegment;
  const bool sign_in_path = !segments.empty() && segments.front() == kSignInSegment;
  if (!sign_in_host && !sign_in_path) return std::nullopt;

  const auto pairs = base::url::parse_form_urlencoded(url.query().value_or(""));
  DesktopLoginDeepLink link;
  if (auto code = first_pair(pairs, "code"); code && !code->empty()) {
    link.login_code = std::move(*code);
  } else if (!segments.empty()) {
    std::string_view last = base::text::trim(segments.back());
    if (last.empty() || last == kSignInSegment) return std::nullopt;
    link.login_code = std::string(last);
  } else {
    return std::nullopt;
  }
  if (auto completion = first_pair(pairs, "completion"); completion && !completion->empty())
    link.completion = std::move(*completion);
  return link;
}

void handle_desktop_login_deep_links(platform::App& app, const SignInServices& services,
                                     const std::vector<base::url::Url>& urls) {
  DesktopState* state = services.state.get();
  for (const auto& url : urls) {
    auto link = read_desktop_login_deep_link(url);
    if (!link) continue;
    if (!state) continue;

    std::string login_code, verifier;
    std::stop_token flow;
    bool start_loop = false;
    {
      auto pending = state->pending_login.lock();
      if (pending.poisoned()) continue;
      // A link for another or a finished sign-in does nothing, not even show the window.
      if (!*pending || (*pending)->login_code != link->login_code) continue;
      desktop::PendingDesktopLogin& login = **pending;
      // Nor does one for a sign-in that a later start ended, or that a link
      // has completed already, or one that brings nothing new: no completion,
      // and the one-second loop runs already.
      if (login.flow.stop_requested() || login.handed_back_completion) continue;
      if (!link->completion && login.link_loop_started) continue;
      if (link->completion) login.handed_back_completion = std::move(link->completion);
      start_loop = !login.link_loop_started;
      login.link_loop_started = true;
      login_code = login.login_code;
      verifier = login.verifier;
      flow = login.flow;
    }

    show_main_window_from(app, services.window);
    if (!start_loop) continue;
    start_desktop_login_poll_loop(app, services, std::move(login_code), std::move(verifier),
                                  services.config.timings.deep_link_interval, std::move(flow));
  }
}

std::vector<base::url::Url> desktop_deep_links_from_args(const std::vector<std::string>& args) {
  std::vector<base::url::Url> links;
  for (const auto& arg : args) {
    auto url = base::url::Url::parse(base::text::trim(arg));
    if (url && url->scheme() == context::kDeepLinkScheme) links.push_back(std::move(*url));
  }
  return links;
}

void handle_open_url_event(platform::App& app, const SignInServices& services, std::string_view payload) {
  auto value = base::json::parse_strict(payload);
  if (!value || !value->is_array()) return;
  std::vector<base::url::Url> urls;
  for (const auto& element : *value) {
    if (!element.is_string()) return;
    auto url = base::url::Url::parse(element.get_ref<const std::string&>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  handle_desktop_login_deep_links(app, services, urls);
}

}  // namespace signin
