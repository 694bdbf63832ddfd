#pragma once
// Browser sign-in: the page asks the host to sign the user in through the
// system browser. The host registers a fresh verifier's hash with the sign-in
// API, opens the API's sign-in page in the browser, polls the API in the
// background, and once the API approves and a sign-in deep link has handed
// the completion back, opens the API's exchange address in the main window
// with the raw verifier in a cookie.
//
// The raw verifier leaves the host only in the poll requests and in the
// exchange cookie; it is never written to a log, a file or standard error.
//
// One sign-in flow runs at a time: a start ends the flow before it (its start
// request, if still under way, and its poll loops stop, and what they would
// have done is not done), and a sign-in deep link completes a flow at most
// once. All requests of the sign-in share one lane of the network pool, so
// no number of starts and links keeps other network work (an update check)
// waiting.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json/read.h"
#include "base/result.h"
#include "base/url/url.h"
#include "context/run_config.h"
#include "platform/app.h"

namespace desktop {
struct DesktopState;
}

namespace signin {

// What the sign-in does to the main window. The window's code builds on this
// module, so it hands these in.
struct MainWindowActions {
  // Shows the main window, unminimized and focused. Main thread.
  std::function<void(platform::App&)> show;
  // Applies a maximize that a hidden start put off, for the window being shown. Any thread.
  std::function<void(platform::App&, platform::Window&)> restore_deferred_maximize;
};

// The waits of the sign-in, in one place so that tests can shorten them.
struct DesktopLoginTimings {
  // What one second of the API's `interval` lasts.
  std::chrono::milliseconds second{1000};
  // The most poll requests one loop sends.
  unsigned max_polls = 300;
  // The poll period, in seconds, of a loop started by a sign-in deep link.
  std::uint64_t deep_link_interval = 1;
};

// How the sign-in talks to the API and how long it waits. The product runs
// with the defaults; tests hand in their own. A poll loop keeps the
// configuration it was started with.
struct DesktopLoginConfig {
  DesktopLoginTimings timings;
  // Whatever this says about redirects, the sign-in's requests follow none
  // that leaves the API's origin: a 307 or 308 would carry the raw verifier
  // along.
  base::http::Options http = default_http_options();

  // The HTTP client's defaults (its connect and stall limits included), with
  // the replies capped: a sign-in reply is a few hundred bytes, so a server
  // sending more is not worth reading.
  static base::http::Options default_http_options() {
    base::http::Options options;
    options.max_body_bytes = 1 << 20;
    options.redirects = base::http::Redirects::SameOrigin;
    return options;
  }
};

// What the sign-in works with: the model (none before the setup step made it,
// and then a link changes nothing), what it does to the main window, its
// configuration, and the run's, whose API address it signs in with and whose
// web address the exchange returns to.
struct SignInServices {
  std::shared_ptr<desktop::DesktopState> state;
  MainWindowActions window;
  DesktopLoginConfig config;
  context::RunConfig run;
};

inline constexpr std::string_view kDesktopLoginReturnUri = "qelora://desktop-login";
inline constexpr std::string_view kDesktopLoginDisplayName = "Qelora Desktop";
inline constexpr std::string_view kDesktopLoginVerifierCookie = "qel_desktop_login_verifier";
inline constexpr std::string_view kDesktopLoginDeniedScript =
    "window.dispatchEvent(new CustomEvent('qel-desktop-login-denied'))";
// What a start fails with when a later start ended it before it was done.
inline constexpr std::string_view kDesktopLoginReplaced = "Desktop login was replaced by a newer sign-in";

// The start endpoint's reply.
struct DesktopLoginStartApiResponse {
  std::string login_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
  std::string display_name;
  std::string platform;
};
base::Result<DesktopLoginStartApiResponse> read_desktop_login_start_response(const base::json::Value& value);

// The poll endpoint's reply.
struct DesktopLoginPollApiResponse {
  std::string status;
  std::optional<std::string> error;
};
base::Result<DesktopLoginPollApiResponse> read_desktop_login_poll_response(const base::json::Value& value);

// The command's reply to the page.
struct DesktopLoginStartBridgeResponse {
  DesktopLoginStartApiResponse start;
  bool browser_opened = false;
  std::optional<std::string> open_error;
};
// Compact JSON, keys in the page's order.
base::Result<std::string> to_json(const DesktopLoginStartBridgeResponse& response);

// 64 letters and digits from the secure random source. Any thread.
base::Result<std::string> random_verifier();

// The start request's body: only the verifier's hash goes out.
std::string desktop_login_start_body(std::string_view verifier_hash);
// The poll request's body, with the raw verifier.
std::string desktop_login_poll_body(std::string_view login_code, std::string_view verifier);

// Command `desktop_login_start_browser_login`. Runs on the runtime's workers;
// the request goes to the network pool, the opener to the blocking pool.
// Begins a new flow and ends the one before it.
asio::awaitable<base::Result<DesktopLoginStartBridgeResponse>> desktop_login_start_browser_login(
    platform::App& app, desktop::DesktopState& state, SignInServices services);

// Starts one poll loop as a task of the async runtime and returns at once. The
// first poll goes out one period after the start (`interval` seconds, or one
// second for 0); the loop ends on approval with the completion taken, on
// denial, when the sign-in is gone, or after the last poll. Any thread.
// Without the model a loop finds its sign-in gone at the first approval.
// A stop of `flow` ends the loop within one second of the API's, a poll under
// way included, and its answer is ignored; a loop without a flow ends only
// by itself.
void start_desktop_login_poll_loop(platform::App& app, const SignInServices& services, std::string login_code,
                                   std::string verifier, std::uint64_t interval, std::stop_token flow = {});

// What an approved poll finds in `pending_login` for its code.
struct HandedBackLogin {
  enum class Kind { Completion, NotYet, Gone };
  Kind kind = Kind::Gone;
  std::string completion;  // Completion only
};
// Takes the completion (emptying the slot) when the pending sign-in has this
// code and a completion. Any thread.
HandedBackLogin take_handed_back_login(desktop::DesktopState* state, std::string_view login_code);

// The exchange address: the API's exchange path with the login code, the
// completion and the web address to return to. None when it does not parse.
std::optional<base::url::Url> desktop_login_exchange_url(std::string_view api, std::string_view login_code,
                                                         std::string_view completion, std::string_view web);

// The verifier cookie for the exchange address; none when it has no host.
std::optional<platform::Cookie> desktop_login_verifier_cookie(const base::url::Url& exchange, std::string verifier);

}  // namespace signin
