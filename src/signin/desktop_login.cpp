#include "signin/desktop_login.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/json/fields.h"
#include "base/json/write.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "context/values.h"
#include "desktop/desktop_state.h"
#include "desktop/external_links.h"
#include "desktop/routes.h"

namespace signin {

using desktop::DesktopState;
using desktop::kLoginStateLockUnavailable;
using desktop::PendingDesktopLogin;
using desktop::validate_external_target;

namespace {

constexpr std::string_view kStartPath = "/auth/desktop-login/start";
constexpr std::string_view kPollPath = "/auth/desktop-login/poll";
constexpr std::string_view kExchangePath = "/auth/desktop-login/exchange";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kVerifierLength = 64;
// Beyond this an interval sleeps for decades anyway; the cap only keeps the
// arithmetic of the period from overflowing.
constexpr std::uint64_t kLongestInterval = 1'000'000'000;
// The main thread answers a cookie store within moments; a window torn down
// meanwhile may never answer, and the loop must still end.
constexpr auto kCookieStoreWait = std::chrono::seconds(30);

const base::http::Headers kJsonBody = {{"Content-Type", "application/json"}};

// A redirect away from the API's origin is not followed: its reply is a
// status like any other that is not 2xx.
base::Result<base::http::Client> sign_in_client(const DesktopLoginConfig& config) {
  base::http::Options options = config.http;
  options.redirects = base::http::Redirects::SameOrigin;
  return base::http::Client::create(std::move(options));
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Begins a new sign-in flow and stops the one before it: its start, if it is
// still waiting for the API, and its poll loops end, and whatever they were
// waiting for is ignored. A poisoned record is used as it is.
std::stop_token begin_flow(DesktopState& state) {
  std::stop_source earlier{std::nostopstate};
  std::stop_token token;
  {
    auto flow = state.browser_sign_in.lock();
    earlier = std::exchange(flow->current, std::stop_source());
    token = flow->current.get_token();
  }
  // Outside the lock: the stop ends the earlier flow's requests right here.
  earlier.request_stop();
  return token;
}

// The lane that all requests of the sign-in share; none without the model.
std::optional<base::runtime::Lane> request_lane(DesktopState* state) {
  if (!state) return std::nullopt;
  return state->browser_sign_in.lock()->requests;  // used as it is when poisoned
}

// Runs a request of the sign-in on the network pool, in the sign-in's lane
// when there is one.
template <class F>
asio::awaitable<base::runtime::BlockingResultOf<F>> sign_in_request(base::runtime::Runtime& runtime,
                                                                    const std::optional<base::runtime::Lane>& lane,
                                                                    F request) {
  if (lane) co_return co_await runtime.network(std::move(request), *lane);
  co_return co_await runtime.network(std::move(request));
}

// The page the API names is opened in the system browser, so it must be a web
// page: the address comes from the network, and a mailto, file or other
// program's scheme would hand it to some other application.
base::Result<base::url::Url> sign_in_page(const std::string& page) {
  auto url = base::url::Url::parse(page);
  if (!url || (url->scheme() != "http" && url->scheme() != "https"))
    return base::fail("Desktop login pages must be http or https web addresses");
  if (auto valid = validate_external_target(*url); !valid) return base::fail(valid.error());
  return std::move(*url);
}

// Why the sign-in page was not opened, for the page to show.
std::string_view held_back_reason(desktop::HeldBack held) {
  switch (held) {
    case desktop::HeldBack::SameAddress:
      return "the same page was opened a moment ago";
    case desktop::HeldBack::NoInput:
      return "held back, as no click or key press in the app asked for it";
  }
  return "held back";
}

std::shared_ptr<platform::Window> main_window(platform::App& app) {
  return app.window(std::string(context::kMainWindowLabel));
}

// Parses a reply body and reads it as a record; any failure is the reader's text.
template <class T, class Reader>
base::Result<T> read_reply(const std::string& body, Reader reader) {
  auto value = base::json::parse_strict(body);
  if (!value) return base::fail(value.error());
  return reader(*value);
}

// Sends the start request: a 2xx response, or the command's error. Blocking.
base::Result<base::http::Response> post_start(const DesktopLoginConfig& config, const std::string& url,
                                              const std::string& body, std::stop_token flow) {
  auto client = sign_in_client(config);
  if (!client) return base::fail("Unable to start desktop login: " + client.error());
  auto reply = client->post_detailed(url, body, kJsonBody, std::move(flow));
  if (!reply && reply.error().kind == base::http::Error::Kind::Send)
    return base::fail("Unable to start desktop login: " + reply.error().message);
  // The status is judged first: an error status whose body broke off or grew
  // past the cap is still that status.
  const long status = reply ? reply->status : reply.error().status;
  if (!is_success(status)) return base::fail("Desktop login start failed with HTTP " + base::http::status_text(status));
  if (!reply) return base::fail("Desktop login response was invalid: " + reply.error().message);
  return std::move(*reply);
}

enum class PollOutcome { Continue, End };

// Stores the cookie and navigates the main window to the exchange address.
// Blocking: it waits for the main thread. Runs on the blocking pool.
void perform_exchange(platform::App& app, const MainWindowActions& actions, const std::string& api,
                      const std::string& web, const std::string& login_code, const std::string& completion,
                      const std::string& verifier) {
  auto exchange = desktop_login_exchange_url(api, login_code, completion, web);
  if (!exchange) return;
  auto cookie = desktop_login_verifier_cookie(*exchange, verifier);
  if (!cookie) return;
  // The window and its cookie store belong to the main thread; this thread
  // only waits for them there.
  std::shared_ptr<platform::Window> window;
  auto stored = std::make_shared<std::promise<base::Status>>();
  auto answer = stored->get_future();
  app.post_and_wait([&] {
    window = main_window(app);
    if (!window) return;
    (void)window->show();
    if (actions.restore_deferred_maximize) actions.restore_deferred_maximize(app, *window);
    window->webview().add_cookie(*cookie, [stored](base::Status status) {
      try {
        stored->set_value(std::move(status));
      } catch (const std::future_error&) {
        // Answered twice; the first answer counts.
      }
    });
  });
  if (!window) return;
  base::Status status = answer.wait_for(kCookieStoreWait) == std::future_status::ready
                            ? answer.get()
                            : base::fail("the cookie store did not answer");
  if (!status) {
    base::text::write_stderr_line(
        "Qelora could not store the desktop login verifier; browser sign-in did not finish: " + status.error());
    return;
  }
  app.post_and_wait([&] { (void)window->webview().navigate(exchange->href()); });
}

// One poll: any failure to reach or read the API is silent and the loop goes
// on. Once the flow is stopped, the answer is ignored and the loop ends.
asio::awaitable<PollOutcome> poll_once(platform::App& app, desktop::DesktopState* state,
                                       const MainWindowActions& actions, const base::http::Client& client,
                                       const std::optional<base::runtime::Lane>& lane, const std::stop_token& flow,
                                       const std::string& api, const std::string& web, const std::string& login_code,
                                       const std::string& verifier) {
  auto& runtime = app.runtime();
  auto request = [&client, flow, url = api + std::string(kPollPath),
                  body = desktop_login_poll_body(login_code, verifier)] {
    return client.post(url, body, kJsonBody, flow);
  };
  auto reply = co_await sign_in_request(runtime, lane, std::move(request));
  if (flow.stop_requested()) co_return PollOutcome::End;
  if (!reply || !is_success(reply->status)) co_return PollOutcome::Continue;
  auto poll = read_reply<DesktopLoginPollApiResponse>(reply->body, read_desktop_login_poll_response);
  if (!poll) co_return PollOutcome::Continue;

  if (poll->status == "pending") co_return PollOutcome::Continue;
  if (poll->status == "denied") {
    platform::App* shell_app = &app;
    app.post([shell_app] {
      if (auto window = main_window(*shell_app)) (void)window->webview().eval(std::string(kDesktopLoginDeniedScript));
    });
    co_return PollOutcome::End;
  }
  if (poll->status == "approved") {
    HandedBackLogin handed = take_handed_back_login(state, login_code);
    switch (handed.kind) {
      case HandedBackLogin::Kind::NotYet:
        co_return PollOutcome::Continue;
      case HandedBackLogin::Kind::Gone:
        co_return PollOutcome::End;
      case HandedBackLogin::Kind::Completion:
        break;
    }
    auto exchange = [&app, &actions, &api, &web, &login_code, &verifier, completion = std::move(handed.completion)] {
      perform_exchange(app, actions, api, web, login_code, completion, verifier);
    };
    (void)co_await runtime.blocking(std::move(exchange));
    co_return PollOutcome::End;
  }
  // A word the host does not know: an error ends the sign-in, anything else may still settle.
  co_return poll->error ? PollOutcome::End : PollOutcome::Continue;
}

asio::awaitable<void> run_poll_loop(platform::App& app, std::shared_ptr<DesktopState> state, MainWindowActions actions,
                                    std::string api, std::string web, std::string login_code, std::string verifier,
                                    std::uint64_t interval, DesktopLoginConfig config, std::stop_token flow) {
  const DesktopLoginTimings& timings = config.timings;
  auto client = sign_in_client(config);
  const auto lane = request_lane(state.get());
  const std::uint64_t seconds = std::min<std::uint64_t>(interval == 0 ? 1 : interval, kLongestInterval);
  for (unsigned poll = 0; poll < timings.max_polls; ++poll) {
    // A second at a time, so that a stopped flow's loop ends within one.
    for (std::uint64_t second = 0; second < seconds; ++second) {
      co_await app.runtime().sleep(timings.second);
      if (flow.stop_requested()) co_return;
    }
    if (!client) continue;
    if (co_await poll_once(app, state.get(), actions, *client, lane, flow, api, web, login_code, verifier) ==
        PollOutcome::End)
      co_return;
  }
}

// The start reply's fields, described once: the endpoint names them in
// snake case, the page in camel case.
enum class StartNames { Api, Page };

const base::json::Fields<DesktopLoginStartApiResponse>& start_fields(StartNames names) {
  using Start = DesktopLoginStartApiResponse;
  const auto describe = [](StartNames names) {
    const auto key = [names](std::string_view api, std::string_view page) {
      return names == StartNames::Api ? api : page;
    };
    return base::json::Fields<Start>("struct DesktopLoginStartApiResponse")
        .required(key("login_code", "loginCode"), &Start::login_code)
        .required(key("verification_uri", "verificationUri"), &Start::verification_uri)
        .required(key("verification_uri_complete", "verificationUriComplete"), &Start::verification_uri_complete)
        .required(key("expires_in", "expiresIn"), &Start::expires_in)
        .required("interval", &Start::interval)
        .required(key("display_name", "displayName"), &Start::display_name)
        .required("platform", &Start::platform);
  };
  static const auto api = describe(StartNames::Api);
  static const auto page = describe(StartNames::Page);
  return names == StartNames::Api ? api : page;
}

}  // namespace

base::Result<DesktopLoginStartApiResponse> read_desktop_login_start_response(const base::json::Value& value) {
  return start_fields(StartNames::Api).read(value);
}

base::Result<DesktopLoginPollApiResponse> read_desktop_login_poll_response(const base::json::Value& value) {
  using Poll = DesktopLoginPollApiResponse;
  static const auto fields = base::json::Fields<Poll>("struct DesktopLoginPollApiResponse")
                                 .required("status", &Poll::status)
                                 .optional("error", &Poll::error);
  return fields.read(value);
}

base::Result<std::string> to_json(const DesktopLoginStartBridgeResponse& response) {
  // The page's names for the start reply's fields, then the command's own.
  using Bridge = DesktopLoginStartBridgeResponse;
  static const auto fields = base::json::Fields<Bridge>("struct DesktopLoginStartBridgeResponse")
                                 .include(&Bridge::start, start_fields(StartNames::Page))
                                 .required("browserOpened", &Bridge::browser_opened)
                                 .optional("openError", &Bridge::open_error);
  return base::json::compact(fields.write(response));
}

base::Result<std::string> random_verifier() {
  std::string verifier;
  verifier.reserve(kVerifierLength);
  // Bytes of 248 and above are drawn again: 248 is the largest multiple of 62
  // a byte holds, so every character stays equally likely.
  while (verifier.size() < kVerifierLength) {
    auto bytes = base::crypto::secure_random_bytes(kVerifierLength);
    if (!bytes) return base::fail(bytes.error());
    for (std::uint8_t byte : *bytes) {
      if (byte >= 248 || verifier.size() == kVerifierLength) continue;
      verifier.push_back(kAlphabet[byte % kAlphabet.size()]);
    }
  }
  return verifier;
}

std::string desktop_login_start_body(std::string_view verifier_hash) {
  nlohmann::ordered_json body;
  body["display_name"] = kDesktopLoginDisplayName;
  body["platform"] = context::kPlatform;
  body["return_uri"] = kDesktopLoginReturnUri;
  body["verifier_hash"] = verifier_hash;
  return body.dump();
}

std::string desktop_login_poll_body(std::string_view login_code, std::string_view verifier) {
  nlohmann::ordered_json body;
  body["login_code"] = login_code;
  body["verifier"] = verifier;
  // A code that is not UTF-8 (none the start reader lets through) goes back
  // with replacement characters instead of throwing inside a poll loop.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// GCC 12 warns that the coroutine frame is freed with a mismatched operator
// delete (-Wmismatched-new-delete): a known false positive for Asio's
// awaitable frames, whose operator new and delete are a matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<base::Result<DesktopLoginStartBridgeResponse>> desktop_login_start_browser_login(
    platform::App& app, DesktopState& state, SignInServices services) {
  const std::string& api = services.run.api_url;

  auto verifier = random_verifier();
  if (!verifier) co_return base::fail("Unable to start desktop login: " + verifier.error());
  std::string hash = base::crypto::sha256_hex(*verifier);

  auto& runtime = app.runtime();
  const DesktopLoginConfig& config = services.config;
  // From here on this start is the sign-in that runs; a later start ends it.
  const std::stop_token flow = begin_flow(state);
  const auto lane = request_lane(&state);
  auto request = [&config, flow, url = api + std::string(kStartPath), body = desktop_login_start_body(hash)] {
    return post_start(config, url, body, flow);
  };
  auto reply = co_await sign_in_request(runtime, lane, std::move(request));
  if (flow.stop_requested()) co_return base::fail(std::string(kDesktopLoginReplaced));
  if (!reply) co_return base::fail(reply.error());
  auto start = read_reply<DesktopLoginStartApiResponse>(reply->body, read_desktop_login_start_response);
  if (!start) co_return base::fail("Desktop login response was invalid: " + start.error());

  {
    // Filled before the browser opens, so a link that comes straight back finds it.
    auto pending = state.pending_login.lock();
    if (pending.poisoned()) co_return base::fail(std::string(kLoginStateLockUnavailable));
    if (flow.stop_requested()) co_return base::fail(std::string(kDesktopLoginReplaced));
    *pending = PendingDesktopLogin{start->login_code, *verifier, std::nullopt, flow};
  }

  DesktopLoginStartBridgeResponse response;
  response.start = *start;
  auto open = [&app, &state, target = start->verification_uri_complete]() -> base::Status {
    constexpr std::string_view kUnableToOpen = "Unable to open browser for desktop login: ";
    auto page = sign_in_page(target);
    if (!page) return base::fail(std::string(kUnableToOpen) + page.error());
    // The sign-in page goes outside under the rule of every opening: on the
    // user's press in the app page, or else rarely. A poisoned record is
    // used as it is.
    const std::optional<desktop::HeldBack> held = state.external_openings.lock()->open(
        page->href(), std::chrono::steady_clock::now(), desktop::WithoutInput::OpensUnderLimit);
    if (held) return base::fail(std::string(kUnableToOpen) + std::string(held_back_reason(*held)));
    if (auto opened = app.url_opener().open_url(page->href()); !opened)
      return base::fail(std::string(kUnableToOpen) + opened.error());
    return base::ok();
  };
  auto opened = co_await runtime.blocking(std::move(open));
  response.browser_opened = opened.has_value();
  if (!opened) response.open_error = opened.error();

  start_desktop_login_poll_loop(app, services, start->login_code, *verifier, start->interval, flow);
  co_return response;
}
#pragma GCC diagnostic pop

void start_desktop_login_poll_loop(platform::App& app, const SignInServices& services, std::string login_code,
                                   std::string verifier, std::uint64_t interval, std::stop_token flow) {
  platform::App* shell_app = &app;
  app.runtime().spawn([shell_app, state = services.state, actions = services.window, api = services.run.api_url,
                       web = services.run.web_url, login_code = std::move(login_code), verifier = std::move(verifier),
                       interval, config = services.config, flow = std::move(flow)]() mutable {
    return run_poll_loop(*shell_app, std::move(state), std::move(actions), std::move(api), std::move(web),
                         std::move(login_code), std::move(verifier), interval, std::move(config), std::move(flow));
  });
}

HandedBackLogin take_handed_back_login(DesktopState* state, std::string_view login_code) {
  if (!state) return {};
  auto pending = state->pending_login.lock();
  if (pending.poisoned() || !*pending || (*pending)->login_code != login_code) return {};
  if (!(*pending)->handed_back_completion) return {HandedBackLogin::Kind::NotYet, {}};
  HandedBackLogin taken{HandedBackLogin::Kind::Completion, std::move(*(*pending)->handed_back_completion)};
  pending->reset();
  return taken;
}

std::optional<base::url::Url> desktop_login_exchange_url(std::string_view api, std::string_view login_code,
                                                         std::string_view completion, std::string_view web) {
  auto base = base::url::Url::parse(std::string(api) + std::string(kExchangePath));
  if (!base) return std::nullopt;
  std::string query = base::url::serialize_form_urlencoded({{"login_code", std::string(login_code)},
                                                            {"completion", std::string(completion)},
                                                            {"redirect_url", std::string(web)}});
  // The pairs join whatever query the API address already had.
  std::string href = base->href();
  if (auto fragment = base->fragment()) href.resize(href.size() - fragment->size() - 1);
  auto existing = base->query();
  href += existing ? (existing->empty() ? "" : "&") : "?";
  href += query;
  auto exchange = base::url::Url::parse(href);
  if (!exchange) return std::nullopt;
  return std::move(*exchange);
}

std::optional<platform::Cookie> desktop_login_verifier_cookie(const base::url::Url& exchange, std::string verifier) {
  auto host = exchange.host_string();
  if (!host || host->empty()) return std::nullopt;
  platform::Cookie cookie;
  cookie.name = std::string(kDesktopLoginVerifierCookie);
  cookie.value = std::move(verifier);
  cookie.domain = *host;
  cookie.path = exchange.pathname();
  cookie.secure = exchange.scheme() == "https";
  cookie.http_only = true;
  cookie.same_site = "Lax";
  return cookie;
}

}  // namespace signin
