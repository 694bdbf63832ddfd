#include "shell/navigation.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "base/text.h"
#include "context/values.h"
#include "desktop/desktop_state.h"
#include "desktop/routes.h"
#include "shell/settings_service.h"

namespace shell {

using desktop::append_route;
using desktop::default_desktop_last_route;
using desktop::DesktopState;
using desktop::is_bundled_app_url;
using desktop::validate_external_target;

namespace {

using base::url::Url;

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The origin of a URL when it is a tuple origin; opaque origins equal nothing.
std::optional<std::string> tuple_origin(const Url& url) {
  std::string origin = url.origin();
  if (origin == "null") return std::nullopt;
  return origin;
}

}  // namespace

DesktopNavigationPolicy DesktopNavigationPolicy::configured(const context::RunConfig& run) {
  DesktopNavigationPolicy policy = from_addresses(run.web_url, run.api_url);
  policy.m_sign_in_url = run.sign_in_url;
  return policy;
}

DesktopNavigationPolicy DesktopNavigationPolicy::from_addresses(std::optional<std::string> web_url,
                                                                std::optional<std::string> api_url) {
  DesktopNavigationPolicy policy;
  for (const auto* address : {&web_url, &api_url}) {
    if (!*address) continue;
    if (auto parsed = Url::parse(**address)) {
      if (auto origin = tuple_origin(*parsed)) policy.m_app_origins.push_back(std::move(*origin));
    }
  }
  policy.m_shown_external_origins.emplace_back(context::kCheckoutOrigin);
  if (api_url) {
    if (auto sign_in = Url::parse(append_route(*api_url, context::kSignInStartRoute)))
      policy.m_sign_in_url = std::move(*sign_in);
  }
  policy.m_allow_loopback_pages = false;
  return policy;
}

bool DesktopNavigationPolicy::has_listed_origin(const Url& url, const std::vector<std::string>& origins) const {
  auto origin = tuple_origin(url);
  if (!origin) return false;
  for (const auto& listed : origins)
    if (listed == *origin) return true;
  return false;
}

bool DesktopNavigationPolicy::is_app_page(const Url& url) const {
  if (is_bundled_app_url(url)) return true;
  if (m_allow_loopback_pages && url.is_loopback()) return true;
  return has_listed_origin(url, m_app_origins);
}

bool DesktopNavigationPolicy::shows_page(const Url& url) const {
  return is_app_page(url) || has_listed_origin(url, m_shown_external_origins);
}

bool DesktopNavigationPolicy::starts_sign_in(const Url& url) const {
  if (!m_sign_in_url) return false;
  auto sign_in_origin = tuple_origin(*m_sign_in_url);
  auto origin = tuple_origin(url);
  return sign_in_origin && origin && *sign_in_origin == *origin && m_sign_in_url->pathname() == url.pathname();
}

NavigationDecision DesktopNavigationPolicy::main_frame(const Url& url, bool sign_in_window_running) const {
  std::string_view scheme = url.scheme();
  if (scheme == "mailto") return NavigationDecision::OpenExternally;
  if (is_http_scheme(scheme)) {
    if (!validate_external_target(url)) return NavigationDecision::Block;
    if (shows_page(url)) return NavigationDecision::Allow;
    if (!sign_in_window_running) return NavigationDecision::OpenExternally;
    return scheme == "https" ? NavigationDecision::Allow : NavigationDecision::OpenExternally;
  }
  if (scheme == context::kAppPageScheme)
    return is_bundled_app_url(url) ? NavigationDecision::Allow : NavigationDecision::Block;
  if (scheme == "about") {
    std::string path = url.pathname();
    return path == "blank" || path == "srcdoc" ? NavigationDecision::Allow : NavigationDecision::Block;
  }
  if (scheme == "blob") {
    // A blob belongs to the origin of the URL inside it.
    auto inner = Url::parse(url.pathname());
    if (inner && is_http_scheme(inner->scheme()) && shows_page(*inner)) return NavigationDecision::Allow;
    return NavigationDecision::Block;
  }
  return NavigationDecision::Block;
}

namespace {

// Schemes whose documents the navigation hook lets through for the page-load
// handler to judge, even where the policy would block them.
bool judged_at_load(std::string_view scheme) { return scheme == "blob" || scheme == "data" || scheme == "about"; }

// Schemes the view loads (or runs) itself once a navigation goes ahead. Any
// other cannot be shown at all: the view fails it before anything is fetched,
// and the main frame's failure is judged again as the main frame's.
bool loaded_by_the_view(std::string_view scheme) {
  return is_http_scheme(scheme) || judged_at_load(scheme) || scheme == context::kAppPageScheme || scheme == "file" ||
         scheme == "resource" || scheme == "javascript" || scheme == "ftp";
}

// Whether the main frame's load under way was asked for without the user's input.
bool load_is_unasked(DesktopState* state) {
  if (!state) return false;
  auto recent = state->recent_routes.lock();
  return !recent.poisoned() && recent->unasked_load;
}

void note_load_cause(DesktopState* state, platform::UserGesture gesture) {
  if (!state) return;
  auto recent = state->recent_routes.lock();
  if (!recent.poisoned()) recent->unasked_load = gesture == platform::UserGesture::No;
}

bool handle_main_frame_navigation(platform::App& app, const DesktopNavigationPolicy& policy, DesktopState* state,
                                  const Url& url, platform::UserGesture gesture, SteadyTime now) {
  // Judged as if no sign-in ran: the started page load decides with the window in view.
  NavigationDecision decision = policy.main_frame(url, false);
  if (state) {
    // A poisoned flow is used as it is: it only widens what may show for a while.
    auto flow = state->sign_in_flow.lock();
    if (policy.starts_sign_in(url)) flow->started_at = now;
  }
  note_load_cause(state, gesture);

  std::string_view scheme = url.scheme();
  if (decision == NavigationDecision::OpenExternally && scheme != "mailto") decision = NavigationDecision::Allow;
  if (decision == NavigationDecision::Block && judged_at_load(scheme)) decision = NavigationDecision::Allow;

  switch (decision) {
    case NavigationDecision::Allow:
      return true;
    case NavigationDecision::OpenExternally:
      open_navigation_externally(app, state, url, now);
      return false;
    case NavigationDecision::Block:
      base::text::write_stderr_line("Qelora blocked a navigation the app window does not show");
      return false;
  }
  return false;
}

}  // namespace

bool handle_main_navigation(platform::App& app, const DesktopNavigationPolicy& policy,
                            const NavigationServices& services, const Url& url, platform::NavigationFrame frame,
                            platform::UserGesture gesture, SteadyTime now) {
  using platform::NavigationFrame;
  if (frame == NavigationFrame::Main)
    return handle_main_frame_navigation(app, policy, services.state.get(), url, gesture, now);

  // A frame acts on nothing: it neither starts the sign-in window nor opens
  // anything outside. It may show any web page with a host and without
  // credentials (a chart widget, a captcha, a payment field): only the main
  // frame's pages are judged, and a frame reaches no command whatever it
  // shows. Other schemes stay refused, silently, where the main frame would
  // send them outside (mail, another program's scheme).
  const std::string_view scheme = url.scheme();
  if (frame == NavigationFrame::Sub) {
    if (is_http_scheme(scheme)) return static_cast<bool>(validate_external_target(url));
    const NavigationDecision decision = policy.main_frame(url, false);
    return decision == NavigationDecision::Allow || judged_at_load(scheme);
  }

  // Undetermined: it may be the main frame's or a frame's. What no frame may
  // load and the view would fetch or run (credentials, file:) is refused at
  // once, whoever asked; the rest goes ahead and is judged once the view
  // knows whose it is (the main frame's page load, a frame's response, or
  // the main frame's load of an address it cannot show, such as mailto: or
  // another program's scheme), so only the main frame's is reported.
  const NavigationDecision decision = policy.main_frame(url, false);
  if (decision == NavigationDecision::Block && loaded_by_the_view(scheme) && !judged_at_load(scheme)) {
    base::text::write_stderr_line("Qelora blocked a navigation the app window does not show");
    return false;
  }
  return true;
}

bool handle_main_navigation(platform::App& app, const DesktopNavigationPolicy& policy,
                            const NavigationServices& services, const Url& url, platform::NavigationFrame frame,
                            platform::UserGesture gesture) {
  return handle_main_navigation(app, policy, services, url, frame, gesture, std::chrono::steady_clock::now());
}

namespace {

enum class Handoff { Opened, HeldBackForAddress, HeldBackWithoutInput, Failed };

// Validates `url` and hands the text external_handoff writes of it to the
// system when the openings record lets it go (desktop::ExternalOpenThrottle::open:
// the user's last press, the address's own interval, the limit of what no one
// asked for). Before the state exists (early in start-up) nothing holds an
// address back.
Handoff hand_outside(platform::App& app, DesktopState* state, const Url& url, desktop::WithoutInput without,
                     std::string_view context, SteadyTime now) {
  if (!validate_external_target(url)) return Handoff::Failed;
  const base::Result<std::string> handed = desktop::external_handoff(url);
  if (!handed) return Handoff::Failed;
  const std::string& text = *handed;
  if (state) {
    // A poisoned record is used as it is: without it a page could open the
    // browser on every load again.
    std::optional<desktop::HeldBack> held = state->external_openings.lock()->open(text, now, without);
    if (held == desktop::HeldBack::SameAddress) return Handoff::HeldBackForAddress;
    if (held == desktop::HeldBack::NoInput) return Handoff::HeldBackWithoutInput;
  }
  return open_url_in_system_browser(app, text, context) ? Handoff::Opened : Handoff::Failed;
}

}  // namespace

void handle_new_window_request(platform::App& app, desktop::DesktopState* state, const Url& url,
                               platform::UserGesture gesture, SteadyTime now) {
  // Only the user's press in the app page itself opens one, once: a frame's
  // press, a spent or an old one opens nothing. Before the state exists the
  // view's word on the press is all there is.
  Handoff handoff = Handoff::HeldBackWithoutInput;
  if (state || gesture == platform::UserGesture::Yes)
    handoff = hand_outside(app, state, url, desktop::WithoutInput::OpensNothing, "desktop new-window link", now);
  if (handoff == Handoff::Failed || handoff == Handoff::HeldBackWithoutInput)
    base::text::write_stderr_line("Qelora blocked or failed to open a desktop new-window request");
}

void handle_new_window_request(platform::App& app, desktop::DesktopState* state, const Url& url,
                               platform::UserGesture gesture) {
  handle_new_window_request(app, state, url, gesture, std::chrono::steady_clock::now());
}

void handle_main_page_load(platform::App& app, const DesktopNavigationPolicy& policy,
                           const NavigationServices& services, platform::Webview& webview, const Url& url,
                           platform::PageLoadEvent event, SteadyTime now) {
  // The engine host's manifest check is woken on every finished page load.
  if (event == platform::PageLoadEvent::Finished) {
    if (services.page_finished) services.page_finished();
    return;
  }
  DesktopState* const state = services.state.get();
  // A redirect's target, or a committed address other than the one that
  // started, is judged exactly as a started page: it may start or end the
  // sign-in window, and what the window does not show never stays there.

  bool running = false;
  NavigationDecision decision;
  if (state) {
    auto flow = state->sign_in_flow.lock();  // used as it is when poisoned
    if (policy.starts_sign_in(url)) {
      flow->started_at = now;
      running = true;
    } else if (policy.is_app_page(url)) {
      flow->started_at.reset();
    } else if (!flow->started_at) {
      running = false;
    } else if (now - *flow->started_at < kSignInNavigationWindow) {
      running = true;  // a page load does not extend the window
    } else {
      flow->started_at.reset();
    }
    decision = policy.main_frame(url, running);
  } else {
    decision = policy.main_frame(url, policy.starts_sign_in(url));
  }

  if (state && event == platform::PageLoadEvent::Started)
    desktop::note_main_frame_load(*state, url.href(), webview.document(), now);
  if (decision == NavigationDecision::Allow) return;

  // Sent away by the page or its server, or by what the user did: back to
  // the app first, so the window never rests on a page it does not show,
  // unless the route there is what keeps sending it away.
  const platform::UserGesture gesture = load_is_unasked(state) ? platform::UserGesture::No : platform::UserGesture::Yes;
  desktop::AppReturn back;
  if (state) {
    back = desktop::return_to_app(*state, services.run.web_url, webview.document(), gesture, now);
    // A failed save is dropped: memory holds the route, the next save writes it.
    if (back.changed) (void)save_settings(app, *back.changed);
  } else {
    back.route = default_desktop_last_route();
    back.url = append_route(services.run.web_url, back.route);
  }
  if (Url::parse(back.url)) {
    if (back.stop)
      (void)webview.show_stopped_load(back.url, std::string(kStoppedLoopReason));
    else
      (void)webview.navigate(back.url);
  }
  if (decision == NavigationDecision::OpenExternally) open_navigation_externally(app, state, url, now);
}

void handle_main_page_load(platform::App& app, const DesktopNavigationPolicy& policy,
                           const NavigationServices& services, platform::Webview& webview, const Url& url,
                           platform::PageLoadEvent event) {
  handle_main_page_load(app, policy, services, webview, url, event, std::chrono::steady_clock::now());
}

void open_navigation_externally(platform::App& app, DesktopState* state, const Url& url, SteadyTime now) {
  // Held back: the system has it already, or nothing of the user's allows it
  // and something no one asked for went out a moment ago. The navigation
  // stays refused, and nothing is written, or a page sending the window there
  // on each load would fill the log. The reason of a failure stays out of the
  // log: it may quote the URL, credentials included.
  if (hand_outside(app, state, url, desktop::WithoutInput::OpensUnderLimit, "desktop link", now) == Handoff::Failed)
    base::text::write_stderr_line("Qelora could not open a link outside the app window");
}

void open_navigation_externally(platform::App& app, DesktopState* state, const Url& url) {
  open_navigation_externally(app, state, url, std::chrono::steady_clock::now());
}

base::Status open_url_in_system_browser(platform::App& app, const std::string& url, std::string_view context) {
  auto opened = app.url_opener().open_url(url);
  if (!opened) return base::fail("Unable to open browser for " + std::string(context) + ": " + opened.error());
  return base::ok();
}

base::Status desktop_browser_open_url(platform::App& app, std::string_view url, const context::RunConfig& run) {
  auto configured = Url::parse(run.web_url);
  if (!configured)
    return base::fail("Configured desktop app URL is invalid: " + std::string(base::url::describe(configured.error())));
  auto target = Url::parse(base::text::trim(url));
  if (!target) return base::fail("Desktop browser URL is invalid: " + std::string(base::url::describe(target.error())));

  bool same_origin = target->scheme() == configured->scheme() && target->host_string() == configured->host_string() &&
                     target->effective_port() == configured->effective_port();
  if (!same_origin) return base::fail("Desktop browser URLs must stay on the configured Qelora origin");
  return open_url_in_system_browser(app, target->href(), "desktop browser link");
}

base::Status desktop_navigation_update(platform::App& app, DesktopState& state,
                                       const desktop::DesktopNavigationUpdate& update, std::uint64_t document) {
  base::Result<std::optional<desktop::DesktopSettings>> recorded =
      desktop::record_navigation_update(state, update, document);
  if (!recorded) return base::fail(std::move(recorded.error()));
  if (!*recorded) return base::ok();
  return save_settings(app, **recorded);
}

}  // namespace shell
