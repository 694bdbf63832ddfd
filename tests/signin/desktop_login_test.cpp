// Browser sign-in against a scripted sign-in API on loopback: the start
// command, the poll loops with shortened delays, and the exchange in the main
// window of the fake platform.
#include "signin/desktop_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../shell/app/helpers.h"
#include "base/crypto/crypto.h"
#include "base/runtime/runtime.h"
#include "desktop/desktop_state.h"
#include "fake_app.h"
#include "shell/window.h"
#include "signin/deep_links.h"
#include "signin_api.h"
#include "signin_fixture.h"

namespace {

// What the shell hands the sign-in: the main window's own operations.

using namespace std::chrono_literals;
using nlohmann::json;
using shell_test::SignInApi;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

json start_reply(const std::string& code, std::uint64_t interval = 0) {
  return {{"login_code", code},
          {"verification_uri", "https://qelora.trade/desktop-login"},
          {"verification_uri_complete", "https://qelora.trade/desktop-login?code=" + code},
          {"expires_in", 600},
          {"interval", interval},
          {"display_name", "Qelora Desktop"},
          {"platform", "linux"}};
}

json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
json status_answer(const std::string& word) { return answer(200, json{{"status", word}}.dump()); }
json redirect(int status, const std::string& location) {
  return {{"status", status}, {"headers", {{"location", location}}}};
}
// A reply whose body is announced with some padding after it: the server
// hangs up once the body itself is out.
json cut_off(int status, const std::string& body) {
  return {{"status", status}, {"body", body + std::string(64, ' ')}, {"cut_at", body.size()}};
}
json oversized(json reply) {
  reply["large"] = 2 << 20;  // past the sign-in's 1 MiB cap
  return reply;
}
json stalled(json reply) {
  reply["delay_ms"] = 60000;
  return reply;
}

bool is_verifier(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c); });
}

class SignIn : public shell_test::SignInFixture {
 protected:
  void script(json polls, json start = nullptr) {
    json s{{"poll", std::move(polls)}};
    s["start"] = start.is_null() ? answer(201, start_reply("CODE-1").dump()) : std::move(start);
    api.script(s);
  }

  base::Result<signin::DesktopLoginStartBridgeResponse> start() {
    return app.runtime().block_on(signin::desktop_login_start_browser_login(app, *state, services()));
  }

  std::optional<desktop::PendingDesktopLogin> pending() { return *state->pending_login.lock(); }

  void deliver(const std::string& link) {
    signin::handle_desktop_login_deep_links(app, services(), {*base::url::Url::parse(link)});
  }

  // Lets every running loop take at least `periods` more turns: a loop of
  // its own, for a code nobody else uses, is polled that often meanwhile.
  void settle(int periods = 6) {
    static int sentinels = 0;
    std::string code = "sentinel-" + std::to_string(++sentinels);
    signin::start_desktop_login_poll_loop(app, services(), code, "v", 0);
    ASSERT_TRUE(api.wait_for_polls(code, periods));
  }

  std::vector<std::string> navigations() { return app.recorder().calls_starting_with("webview.main.navigate"); }

  std::string exchange_for(const std::string& code, const std::string& completion) {
    return api.origin() + "/auth/desktop-login/exchange?login_code=" + code + "&completion=" + completion +
           "&redirect_url=http%3A%2F%2F127.0.0.1%3A" + api.origin().substr(api.origin().rfind(':') + 1);
  }
};

TEST_F(SignIn, a_start_registers_only_the_hash_opens_the_browser_and_polls_with_the_raw_verifier) {
  app.add_window("main");
  json reply = start_reply("CODE-1", 0);
  reply["unexpected"] = {1, 2};
  script({}, answer(201, reply.dump()));

  auto response = start();
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(signin::to_json(*response).value(),
            R"({"loginCode":"CODE-1","verificationUri":"https://qelora.trade/desktop-login",)"
            R"("verificationUriComplete":"https://qelora.trade/desktop-login?code=CODE-1","expiresIn":600,)"
            R"("interval":0,"displayName":"Qelora Desktop","platform":"linux","browserOpened":true,)"
            R"("openError":null})");
  EXPECT_THAT(app.recorder().calls_starting_with("open_url"),
              ElementsAre("open_url https://qelora.trade/desktop-login?code=CODE-1"));

  auto login = pending();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->login_code, "CODE-1");
  EXPECT_TRUE(is_verifier(login->verifier)) << login->verifier;
  EXPECT_FALSE(login->handed_back_completion);

  // With an interval of 0 the first poll may already have gone out; only the start counts here.
  auto requests = api.requests();
  std::erase_if(requests, [](const auto& request) { return request.path != "/auth/desktop-login/start"; });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.value("content-type", ""), "application/json");
  const std::string hash = base::crypto::sha256_hex(login->verifier);
  EXPECT_EQ(requests[0].body, R"({"display_name":"Qelora Desktop","platform":"linux",)"
                              R"("return_uri":"qelora://desktop-login","verifier_hash":")" +
                                  hash + R"("})");
  EXPECT_THAT(requests[0].body, Not(HasSubstr(login->verifier)));

  ASSERT_TRUE(api.wait_for_polls("CODE-1", 1));
  auto poll = api.polls("CODE-1").front();
  EXPECT_EQ(poll.body, R"({"login_code":"CODE-1","verifier":")" + login->verifier + R"("})");
  EXPECT_EQ(poll.headers.value("content-type", ""), "application/json");
}

TEST_F(SignIn, each_start_draws_a_new_verifier) {
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto verifier = signin::random_verifier();
    ASSERT_TRUE(verifier);
    EXPECT_TRUE(is_verifier(*verifier));
    EXPECT_THAT(seen, Not(testing::Contains(*verifier)));
    seen.push_back(*verifier);
  }
}

TEST_F(SignIn, start_replies_in_the_other_accepted_forms) {
  json as_array = json::array({"CODE-1", "https://a.test/", "https://a.test/c", 10, 5, "Qelora Desktop", "linux"});
  for (const json& reply : {answer(200, start_reply("CODE-1").dump()), answer(299, start_reply("CODE-1").dump()),
                            answer(201, as_array.dump())}) {
    script({}, reply);
    auto response = start();
    ASSERT_TRUE(response) << reply.dump() << ": " << response.error();
    EXPECT_EQ(response->start.login_code, "CODE-1");
  }
}

TEST_F(SignIn, start_failures_reach_the_page_and_leave_no_sign_in_behind) {
  json missing_platform = start_reply("CODE-1");
  missing_platform.erase("platform");
  json wrong_type = start_reply("CODE-1");
  wrong_type["interval"] = "5";
  json negative = start_reply("CODE-1");
  negative["expires_in"] = -1;
  struct Row {
    json start;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {answer(400, ""), "Desktop login start failed with HTTP 400 Bad Request"},
      {answer(503, start_reply("CODE-1").dump()), "Desktop login start failed with HTTP 503 Service Unavailable"},
      {answer(302, ""), "Desktop login start failed with HTTP 302 Found"},
      {answer(201, missing_platform.dump()), "Desktop login response was invalid: missing field platform"},
      {answer(201, wrong_type.dump()), "Desktop login response was invalid: invalid type: string \"5\", expected u64"},
      {answer(201, negative.dump()), "Desktop login response was invalid: invalid value: integer -1, expected u64"},
      {answer(201, "[\"CODE-1\"]"),
       "Desktop login response was invalid: invalid length 1, expected struct DesktopLoginStartApiResponse with 7 "
       "elements"},
      {answer(201, "\"CODE-1\""),
       "Desktop login response was invalid: invalid type: string \"CODE-1\", expected struct "
       "DesktopLoginStartApiResponse"},
      {answer(201, "<html>"), "Desktop login response was invalid: invalid JSON at line 1 column 1"},
      {oversized(answer(201, start_reply("CODE-1").dump())),
       "Desktop login response was invalid: error reading response body for url (" + api.origin() +
           "/auth/desktop-login/start): the body is larger than 1048576 bytes"},
      // The whole reply had come but for its spaces: a body that breaks off is not read.
      {cut_off(201, start_reply("CODE-1").dump()),
       "Desktop login response was invalid: error sending request for url (" + api.origin() +
           "/auth/desktop-login/start): transfer closed with "},
      // The status is judged before the body is needed.
      {oversized(answer(503, "")), "Desktop login start failed with HTTP 503 Service Unavailable"},
      {cut_off(503, start_reply("CODE-1").dump()), "Desktop login start failed with HTTP 503 Service Unavailable"},
  };
  for (const auto& row : rows) {
    script({}, row.start);
    auto response = start();
    ASSERT_FALSE(response) << row.start.dump().substr(0, 200);
    EXPECT_THAT(response.error(), StartsWith(row.expected));
    if (row.expected.starts_with("Desktop login start failed")) {
      EXPECT_EQ(response.error(), row.expected);
    }
    EXPECT_FALSE(pending());
  }
  EXPECT_THAT(app.recorder().calls_starting_with("open_url"), IsEmpty());
}

TEST_F(SignIn, an_api_that_cannot_be_reached_fails_the_start) {
  run = shell_test::run_for("http://127.0.0.1:9");
  auto response = start();
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), StartsWith("Unable to start desktop login: error sending request for url "
                                           "(http://127.0.0.1:9/auth/desktop-login/start)"));
}

TEST_F(SignIn, a_poisoned_login_slot_fails_the_start_after_the_api_registered_it) {
  script({});
  shell_test::poison(state->pending_login);
  EXPECT_EQ(shell_test::error_of(start()), "Desktop login state lock is unavailable");
  EXPECT_EQ(api.requests().size(), 1u);
  EXPECT_THAT(app.recorder().calls_starting_with("open_url"), IsEmpty());
}

TEST_F(SignIn, a_browser_that_cannot_take_the_page_still_leaves_the_sign_in_running) {
  app.fail("open_url", "no handler for https");
  script({}, answer(201, start_reply("CODE-1").dump()));
  auto response = start();
  ASSERT_TRUE(response) << response.error();
  EXPECT_FALSE(response->browser_opened);
  EXPECT_EQ(response->open_error, "Unable to open browser for desktop login: no handler for https");
  EXPECT_THAT(signin::to_json(*response).value(),
              HasSubstr(R"("browserOpened":false,"openError":"Unable to open browser for desktop login: no handler )"));
  EXPECT_TRUE(api.wait_for_polls("CODE-1", 1));
}

TEST_F(SignIn, only_a_web_page_of_the_api_reaches_the_browser) {
  const std::string not_web =
      "Unable to open browser for desktop login: Desktop login pages must be http or https "
      "web addresses";
  struct Row {
    std::string page;
    std::string open_error;
  };
  const std::vector<Row> rows = {
      {"mailto:attacker@evil.test?attach=/etc/passwd", not_web},
      {"MAILTO:attacker@evil.test", not_web},
      {"file:///etc/passwd", not_web},
      {"javascript:alert(1)", not_web},
      {"data:text/html,<b>x</b>", not_web},
      {"qelora://desktop-login?code=CODE&completion=forged", not_web},
      {"ftp://qelora.trade/desktop-login", not_web},
      {"/desktop-login?code=CODE", not_web},
      {"", not_web},
      {"https://user:secret@qelora.trade/desktop-login",
       "Unable to open browser for desktop login: Desktop external URLs must not include credentials"},
      {"http://:token@qelora.trade/desktop-login",
       "Unable to open browser for desktop login: Desktop external URLs must not include credentials"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const std::string code = "PAGE-" + std::to_string(i);
    json reply = start_reply(code);
    reply["verification_uri_complete"] = row.page;
    script({{code, {status_answer("denied")}}}, answer(201, reply.dump()));  // one poll, then the loop ends
    auto response = start();
    ASSERT_TRUE(response) << row.page << ": " << response.error();
    EXPECT_FALSE(response->browser_opened) << row.page;
    EXPECT_EQ(response->open_error, row.open_error) << row.page;
    // The page still learns the address, and the sign-in may finish if the user opens it some other way.
    EXPECT_EQ(response->start.verification_uri_complete, row.page);
    EXPECT_EQ(pending()->login_code, code);
    EXPECT_TRUE(api.wait_for_polls(code, 1)) << row.page;
  }
  EXPECT_THAT(app.recorder().calls_starting_with("open_url"), IsEmpty());
}

// The sign-in page is an opening outside like any other: the user's press in
// the app page allows one; without it one such opening goes out in ten
// seconds, and a start that opens nothing still runs and says why.
TEST_F(SignIn, the_sign_in_page_opens_on_a_press_in_the_page_or_else_rarely) {
  app.add_window("main");
  const std::string held =
      "Unable to open browser for desktop login: held back, as no click or key press in the app asked for it";
  const auto press = [&](platform::UserInput::Target target) {
    const platform::UserInput input{std::chrono::steady_clock::now(), platform::UserInput::Target::Unknown};
    auto openings = state->external_openings.lock();
    openings->note_input(input);
    openings->note_input({input.at, target});
  };
  struct Row {
    const char* code;
    std::optional<platform::UserInput::Target> press;  // just before the start
    bool opened;
  } rows[] = {
      {"RARE-1", {}, true},
      {"RARE-2", {}, false},
      {"RARE-3", platform::UserInput::Target::Page, true},
      {"RARE-4", {}, false},  // that press was spent
      {"RARE-5", platform::UserInput::Target::Frame, false},
      {"RARE-6", platform::UserInput::Target::Page, true},
  };
  for (const auto& row : rows) {
    script({{row.code, {status_answer("denied")}}}, answer(201, start_reply(row.code).dump()));
    if (row.press) press(*row.press);
    auto response = start();
    ASSERT_TRUE(response) << row.code << ": " << response.error();
    EXPECT_EQ(response->browser_opened, row.opened) << row.code;
    EXPECT_EQ(response->open_error, row.opened ? std::nullopt : std::optional<std::string>(held)) << row.code;
    EXPECT_EQ(pending()->login_code, row.code) << "the sign-in runs either way";
  }
  EXPECT_THAT(app.recorder().calls_starting_with("open_url"),
              ElementsAre("open_url https://qelora.trade/desktop-login?code=RARE-1",
                          "open_url https://qelora.trade/desktop-login?code=RARE-3",
                          "open_url https://qelora.trade/desktop-login?code=RARE-6"));
}

TEST_F(SignIn, the_browser_gets_the_serialisation_of_the_page_that_was_judged) {
  app.add_window("main");
  json reply = start_reply("CODE-2");
  // Another parser reads what stands before the '@' as user information.
  reply["verification_uri_complete"] = "HTTPS://Qelora.Trade\\@evil.example/desktop-login?code=A B";
  script({{"CODE-2", {status_answer("denied")}}}, answer(201, reply.dump()));
  auto response = start();
  ASSERT_TRUE(response) << response.error();
  EXPECT_TRUE(response->browser_opened);
  EXPECT_THAT(app.recorder().calls_starting_with("open_url"),
              ElementsAre("open_url https://qelora.trade/@evil.example/desktop-login?code=A%20B"));
  EXPECT_TRUE(api.wait_for_polls("CODE-2", 1));
}

TEST_F(SignIn, sign_in_requests_follow_no_redirect_to_another_origin) {
  app.add_window("main");
  SignInApi elsewhere("127.0.0.2");
  elsewhere.script({{"start", answer(201, start_reply("ELSEWHERE").dump())}});
  // Read as a browser reads it, this names the API's own host with the path
  // "/@127.0.0.2:…"; read with the backslash as part of user info, it would
  // name elsewhere.
  const std::string disguised = api.origin() + "\\@127.0.0.2:" + std::to_string(elsewhere.port());

  script({}, redirect(307, elsewhere.origin() + "/auth/desktop-login/start"));
  EXPECT_EQ(shell_test::error_of(start()), "Desktop login start failed with HTTP 307 Temporary Redirect");
  EXPECT_FALSE(pending());
  script({}, redirect(307, disguised + "/auth/desktop-login/start"));
  EXPECT_EQ(shell_test::error_of(start()), "Desktop login start failed with HTTP 404 Not Found");
  EXPECT_FALSE(pending());

  // Elsewhere is a failed poll; on the API's own origin the poll goes on and is answered there.
  script({{"CODE-1",
           {redirect(308, elsewhere.origin() + "/auth/desktop-login/poll"),
            redirect(307, disguised + "/auth/desktop-login/poll"),
            redirect(307, api.origin() + "/auth/desktop-login/poll"), status_answer("denied")}}});
  ASSERT_TRUE(start());
  ASSERT_TRUE(SignInApi::wait_until([&] { return !app.fake_window("main")->fake_webview().scripts().empty(); }));
  settle();
  const std::string verifier = pending()->verifier;
  auto polls = api.polls("CODE-1");
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(polls[3].body, R"({"login_code":"CODE-1","verifier":")" + verifier + R"("})");
  EXPECT_THAT(elsewhere.requests(), IsEmpty());
}

TEST_F(SignIn, a_stalled_start_fails_and_a_stalled_poll_is_a_failed_poll) {
  app.add_window("main");
  // The request's own bytes count as progress for a few seconds; a limit
  // well above them lets the stall show within the second.
  config->http.low_speed_bytes = 1 << 16;
  config->http.low_speed_time = 1s;
  script({}, stalled(answer(201, start_reply("CODE-1").dump())));
  auto response = start();
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), StartsWith("Unable to start desktop login: error sending request for url (" +
                                           api.origin() + "/auth/desktop-login/start): Operation too slow"));
  EXPECT_FALSE(pending());

  // A loop keeps the limits it was started with.
  signin::DesktopLoginConfig loop = *config;
  config->http.low_speed_time = 600s;
  script({{"CODE-2", {stalled(status_answer("pending")), status_answer("denied")}}});
  signin::start_desktop_login_poll_loop(app, services(loop), "CODE-2", "v", 0);
  ASSERT_TRUE(SignInApi::wait_until([&] { return !app.fake_window("main")->fake_webview().scripts().empty(); }));
  EXPECT_EQ(api.polls("CODE-2").size(), 2u);
}

TEST_F(SignIn, approval_before_the_link_waits_and_the_link_then_finishes_the_sign_in_once) {
  app.add_window("main");
  script({{"CODE-1", {status_answer("pending"), status_answer("pending"), status_answer("approved")}}});
  ASSERT_TRUE(start());
  const std::string verifier = pending()->verifier;
  ASSERT_TRUE(api.wait_for_polls("CODE-1", 5));  // approved twice, still no completion
  EXPECT_THAT(navigations(), IsEmpty());

  deliver("qelora://desktop-login?code=CODE-1&completion=done+now");
  ASSERT_TRUE(SignInApi::wait_until([&] { return !navigations().empty(); }));
  settle();
  EXPECT_THAT(navigations(), ElementsAre("webview.main.navigate " + exchange_for("CODE-1", "done+now")));
  EXPECT_FALSE(pending());

  auto cookies = app.fake_window("main")->fake_webview().cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, "qel_desktop_login_verifier");
  EXPECT_EQ(cookies[0].value, verifier);
  EXPECT_EQ(cookies[0].domain, "127.0.0.1");
  EXPECT_EQ(cookies[0].path, "/auth/desktop-login/exchange");
  EXPECT_FALSE(cookies[0].secure);
  EXPECT_TRUE(cookies[0].http_only);
  EXPECT_EQ(cookies[0].same_site, "Lax");
  // The window is shown before the cookie is stored, and the cookie before the navigation.
  auto calls = app.calls();
  auto at = [&](const std::string& prefix) {
    return std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  };
  EXPECT_LT(at("window.main.show"), at("webview.main.add_cookie"));
  EXPECT_LT(at("webview.main.add_cookie"), at("webview.main.navigate"));
}

TEST_F(SignIn, a_completion_that_comes_first_is_used_by_the_first_approval) {
  app.add_window("main");
  script({});
  ASSERT_TRUE(start());
  deliver("qelora://desktop-login?code=CODE-1&completion=early");
  ASSERT_TRUE(api.wait_for_polls("CODE-1", 4));  // both loops keep polling while pending
  EXPECT_THAT(navigations(), IsEmpty());
  script({{"CODE-1", {status_answer("approved")}}});
  ASSERT_TRUE(SignInApi::wait_until([&] { return !navigations().empty(); }));
  settle();
  EXPECT_THAT(navigations(), ElementsAre("webview.main.navigate " + exchange_for("CODE-1", "early")));
}

TEST_F(SignIn, poll_answers_end_the_loop_or_let_it_poll_again) {
  app.add_window("main");
  enum Outcome { Polls, Ends };
  struct Row {
    std::string code;
    json first;
    Outcome outcome;
  };
  const std::vector<Row> rows = {
      {"pending", status_answer("pending"), Polls},
      {"denied-other-case", status_answer("Denied"), Polls},
      {"unknown-word", status_answer("expired"), Polls},
      {"unknown-null-error", answer(200, R"({"status":"expired","error":null})"), Polls},
      {"unknown-with-error", answer(200, R"({"status":"expired","error":"too late"})"), Ends},
      {"unknown-empty-error", answer(200, R"({"status":"expired","error":""})"), Ends},
      {"server-error", answer(500, R"({"status":"denied"})"), Polls},
      {"not-json", answer(200, "denied"), Polls},
      {"wrong-type", answer(200, R"({"status":7})"), Polls},
      {"error-wrong-type", answer(200, R"({"status":"expired","error":5})"), Polls},
      {"as-array", answer(200, R"(["pending",null])"), Polls},
      {"cut-off-denial", cut_off(200, R"({"status":"denied"})"), Polls},
      {"oversized-denial", oversized(status_answer("denied")), Polls},
      {"oversized-error-status", oversized(answer(503, R"({"status":"denied"})")), Polls},
      {"redirect-without-location", answer(307, R"({"status":"denied"})"), Polls},
      {"approved-but-gone", status_answer("approved"), Ends},
      {"denied", status_answer("denied"), Ends},
  };
  json polls = json::object();
  for (const auto& row : rows) polls[row.code] = {row.first, status_answer("denied")};
  script(polls);
  for (const auto& row : rows) signin::start_desktop_login_poll_loop(app, services(), row.code, "v", 0);

  int denials = 0;
  for (const auto& row : rows) {
    ASSERT_TRUE(api.wait_for_polls(row.code, row.outcome == Polls ? 2 : 1)) << row.code;
    denials += row.outcome == Polls || row.code == "denied";
  }
  settle();
  for (const auto& row : rows) EXPECT_EQ(api.polls(row.code).size(), row.outcome == Polls ? 2u : 1u) << row.code;
  EXPECT_EQ(app.recorder().calls_starting_with("webview.main.eval").size(), static_cast<std::size_t>(denials));
  EXPECT_THAT(app.fake_window("main")->fake_webview().scripts(),
              testing::Each("window.dispatchEvent(new CustomEvent('qel-desktop-login-denied'))"));
  EXPECT_THAT(navigations(), IsEmpty());
}

TEST_F(SignIn, a_denial_without_the_main_window_ends_the_loop_without_an_event) {
  script({{"CODE-1", {status_answer("denied")}}});
  signin::start_desktop_login_poll_loop(app, services(), "CODE-1", "v", 0);
  ASSERT_TRUE(api.wait_for_polls("CODE-1", 1));
  settle();
  EXPECT_EQ(api.polls("CODE-1").size(), 1u);
  EXPECT_THAT(app.calls(), IsEmpty());
}

TEST_F(SignIn, a_start_ends_the_flow_before_it_and_only_the_last_one_polls_and_finishes) {
  app.add_window("main");
  constexpr int kStarts = 20;
  auto code = [](int i) { return "FLOW-" + std::to_string(i); };
  for (int i = 0; i < kStarts; ++i) {
    script({}, answer(201, start_reply(code(i), 0).dump()));
    ASSERT_TRUE(start());
  }
  const std::string last = code(kStarts - 1);
  EXPECT_EQ(pending()->login_code, last);
  ASSERT_TRUE(api.wait_for_polls(last, 3));

  // An ended flow's loop may have polled before the next start; it polls no
  // more, and an answer for its code no longer reaches the page.
  json polls = json::object();
  for (int i = 0; i < kStarts - 1; ++i) polls[code(i)] = {status_answer("denied")};
  script(polls);
  std::vector<std::size_t> ended;
  for (int i = 0; i < kStarts - 1; ++i) ended.push_back(api.polls(code(i)).size());
  const auto last_polls = api.polls(last).size();
  settle();
  for (int i = 0; i < kStarts - 1; ++i) EXPECT_EQ(api.polls(code(i)).size(), ended[i]) << code(i);
  EXPECT_GT(api.polls(last).size(), last_polls);
  EXPECT_THAT(app.fake_window("main")->fake_webview().scripts(), IsEmpty());
  deliver("qelora://desktop-login?code=" + code(0) + "&completion=stale");  // not the pending sign-in
  EXPECT_FALSE(pending()->handed_back_completion);

  deliver("qelora://desktop-login?code=" + last + "&completion=fresh");
  polls[last] = {status_answer("approved")};
  script(polls);
  ASSERT_TRUE(SignInApi::wait_until([&] { return !navigations().empty(); }));
  settle();
  EXPECT_THAT(navigations(), ElementsAre("webview.main.navigate " + exchange_for(last, "fresh")));
  EXPECT_THAT(app.fake_window("main")->fake_webview().scripts(), IsEmpty());
}

// Waits for one more job of the network pool that update checks share.
bool network_pool_answers(fake::App& app) {
  auto ran = std::make_shared<std::promise<void>>();
  auto answered = ran->get_future();
  auto& runtime = app.runtime();
  runtime.spawn([&runtime, ran]() -> asio::awaitable<void> {
    (void)co_await runtime.network([] { return 1; });
    ran->set_value();
  });
  return answered.wait_for(10s) == std::future_status::ready;
}

TEST_F(SignIn, floods_of_starts_and_links_against_a_stalled_api_leave_update_checks_and_a_new_start_unhindered) {
  app.add_window("main");
  // The API takes every request and answers none: each request waits for the
  // stall limit (30 s) unless something ends it.
  script({}, stalled(answer(201, start_reply("STALLED").dump())));
  constexpr int kStarts = 70;
  std::vector<std::future<base::Result<signin::DesktopLoginStartBridgeResponse>>> flood;
  for (int i = 0; i < kStarts; ++i) {
    auto outcome = std::make_shared<std::promise<base::Result<signin::DesktopLoginStartBridgeResponse>>>();
    flood.push_back(outcome->get_future());
    app.runtime().spawn([this, outcome]() -> asio::awaitable<void> {
      outcome->set_value(co_await signin::desktop_login_start_browser_login(app, *state, services()));
    });
  }
  ASSERT_TRUE(SignInApi::wait_until([&] { return !api.requests().empty(); }));
  EXPECT_TRUE(network_pool_answers(app));

  // A new start ends them all and is answered.
  script({{"CODE-1", {stalled(status_answer("pending"))}}}, answer(201, start_reply("CODE-1", 0).dump()));
  auto response = start();
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(pending()->login_code, "CODE-1");
  for (auto& outcome : flood) {
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(shell_test::error_of(outcome.get()), "Desktop login was replaced by a newer sign-in");
  }

  // Links flood the sign-in while its polls stall.
  std::vector<base::url::Url> links;
  for (int i = 0; i < 100; ++i) links.push_back(*base::url::Url::parse("qelora://desktop-login?code=CODE-1"));
  signin::handle_desktop_login_deep_links(app, services(), links);
  ASSERT_TRUE(api.wait_for_polls("CODE-1", 2));  // the start's loop and the links' one
  EXPECT_TRUE(network_pool_answers(app));
  script({}, answer(201, start_reply("CODE-2", 0).dump()));
  auto again = start();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(pending()->login_code, "CODE-2");
}

TEST_F(SignIn, a_loop_sends_at_most_the_poll_limit_one_period_apart) {
  signin::DesktopLoginConfig quick;
  quick.timings.second = 2ms;  // the limit itself stays at its real 300
  signin::start_desktop_login_poll_loop(app, services(quick), "CODE-0", "v", 0);
  ASSERT_TRUE(api.wait_for_polls("CODE-0", 300, 60s));
  settle(10);
  auto polls = api.polls("CODE-0");
  ASSERT_EQ(polls.size(), 300u);
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i].at - polls[i - 1].at, 1.5) << i;
}

TEST_F(SignIn, an_interval_of_five_waits_five_periods_before_the_first_poll) {
  script({}, answer(201, start_reply("CODE-5", 5).dump()));
  auto response = start();
  ASSERT_TRUE(response);
  EXPECT_THAT(signin::to_json(*response).value(), HasSubstr(R"("interval":5,)"));
  ASSERT_TRUE(api.wait_for_polls("CODE-5", 2));
  auto requests = api.requests();
  auto polls = api.polls("CODE-5");
  EXPECT_GE(polls[0].at - requests[0].at, 95);  // 5 × 20 ms, less the server's clock rounding
  EXPECT_GE(polls[1].at - polls[0].at, 95);
}

TEST(SignInExchange, the_address_carries_its_three_pairs_encoded_in_order) {
  struct Row {
    std::string api, code, completion, web, expected;
  };
  const std::vector<Row> rows = {
      {"https://api.qelora.trade", "AB-12", "c0mp", "https://qelora.trade",
       "https://api.qelora.trade/auth/desktop-login/exchange?login_code=AB-12&completion=c0mp&"
       "redirect_url=https%3A%2F%2Fqelora.trade"},
      {"http://127.0.0.1:1420", "a b", "x&y=z", "http://127.0.0.1:1420",
       "http://127.0.0.1:1420/auth/desktop-login/exchange?login_code=a+b&completion=x%26y%3Dz&"
       "redirect_url=http%3A%2F%2F127.0.0.1%3A1420"},
      {"https://qelora.trade/api", "C", "é", "https://qelora.trade",
       "https://qelora.trade/api/auth/desktop-login/exchange?login_code=C&completion=%C3%A9&"
       "redirect_url=https%3A%2F%2Fqelora.trade"},
  };
  for (const auto& row : rows) {
    auto url = signin::desktop_login_exchange_url(row.api, row.code, row.completion, row.web);
    ASSERT_TRUE(url) << row.api;
    EXPECT_EQ(url->href(), row.expected);
  }
  EXPECT_FALSE(signin::desktop_login_exchange_url("not a url", "C", "c", "https://qelora.trade"));
}

TEST(SignInExchange, the_cookie_is_a_secure_one_exactly_for_https) {
  struct Row {
    std::string exchange, domain, path;
    bool secure;
  };
  for (const auto& row :
       {Row{"https://api.qelora.trade/auth/desktop-login/exchange?x=1", "api.qelora.trade",
            "/auth/desktop-login/exchange", true},
        Row{"http://127.0.0.1:8080/auth/desktop-login/exchange", "127.0.0.1", "/auth/desktop-login/exchange", false},
        Row{"HTTPS://API.Qelora.Trade/p/auth/desktop-login/exchange", "api.qelora.trade",
            "/p/auth/desktop-login/exchange", true},
        Row{"http://[::1]:9/auth/desktop-login/exchange", "[::1]", "/auth/desktop-login/exchange", false}}) {
    auto cookie = signin::desktop_login_verifier_cookie(*base::url::Url::parse(row.exchange), "VERIFIER");
    ASSERT_TRUE(cookie) << row.exchange;
    EXPECT_EQ(cookie->name, "qel_desktop_login_verifier");
    EXPECT_EQ(cookie->value, "VERIFIER");
    EXPECT_EQ(cookie->domain, row.domain);
    EXPECT_EQ(cookie->path, row.path);
    EXPECT_EQ(cookie->secure, row.secure) << row.exchange;
    EXPECT_TRUE(cookie->http_only);
    EXPECT_EQ(cookie->same_site, "Lax");
  }
  EXPECT_FALSE(signin::desktop_login_verifier_cookie(*base::url::Url::parse("qelora:/auth"), "V"));
}

TEST_F(SignIn, a_cookie_the_window_refuses_stops_the_sign_in_before_the_navigation) {
  app.add_window("main");
  app.fail("webview.main.add_cookie", "cookie store closed");
  script({{"CODE-1", {status_answer("approved")}}});
  ASSERT_TRUE(start());
  const std::string verifier = pending()->verifier;
  testing::internal::CaptureStderr();
  deliver("qelora://desktop-login?code=CODE-1&completion=z");
  bool tried =
      SignInApi::wait_until([&] { return !app.recorder().calls_starting_with("webview.main.add_cookie").empty(); });
  settle();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tried);
  EXPECT_EQ(err,
            "Qelora could not store the desktop login verifier; browser sign-in did not finish: cookie store "
            "closed\n");
  EXPECT_THAT(err, Not(HasSubstr(verifier)));
  EXPECT_THAT(navigations(), IsEmpty());
  EXPECT_FALSE(pending());  // the completion was taken; the sign-in does not retry
}

TEST_F(SignIn, an_approval_with_the_main_window_gone_ends_quietly) {
  script({{"CODE-1", {status_answer("approved")}}});
  ASSERT_TRUE(start());
  deliver("qelora://desktop-login?code=CODE-1&completion=z");
  ASSERT_TRUE(SignInApi::wait_until([&] { return !pending(); }));
  settle();
  EXPECT_THAT(app.recorder().calls_starting_with("webview"), IsEmpty());
}

}  // namespace
