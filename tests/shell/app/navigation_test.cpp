#include "shell/navigation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/desktop_state.h"
#include "desktop/external_links.h"
#include "desktop/settings.h"
#include "fake_app.h"
#include "helpers.h"
#include "shell/settings_service.h"

namespace {

using base::url::Url;
using shell::NavigationDecision;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr NavigationDecision Allow = NavigationDecision::Allow;
constexpr NavigationDecision Open = NavigationDecision::OpenExternally;
constexpr NavigationDecision Block = NavigationDecision::Block;

Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  if (!parsed) throw std::invalid_argument("test URL does not parse: " + std::string(text));
  return *parsed;
}

shell::DesktopNavigationPolicy built_in_policy() {
  return shell::DesktopNavigationPolicy::from_addresses("https://qelora.trade", "https://api.qelora.trade");
}

const char* name(NavigationDecision d) { return d == Allow ? "Allow" : d == Open ? "OpenExternally" : "Block"; }

TEST(NavigationPolicy, configured_takes_the_origins_of_both_addresses_and_the_sign_in_url) {
  auto run = shell_test::run_for("http://localhost:5173/app", "http://127.0.0.1:9000/v1");
  auto policy = shell::DesktopNavigationPolicy::configured(run);
  EXPECT_THAT(policy.app_origins(), ElementsAre("http://localhost:5173", "http://127.0.0.1:9000"));
  EXPECT_THAT(policy.shown_external_origins(), ElementsAre("https://checkout.qelora-pay.com"));
  ASSERT_TRUE(policy.sign_in_url());
  EXPECT_EQ(policy.sign_in_url()->href(), "http://127.0.0.1:9000/v1/auth/google/start");
  EXPECT_FALSE(policy.allow_loopback_pages());

  auto built_in = shell::DesktopNavigationPolicy::configured(context::built_in_run_config());
  EXPECT_THAT(built_in.app_origins(), ElementsAre("https://qelora.trade", "https://api.qelora.trade"));
  ASSERT_TRUE(built_in.sign_in_url());
  EXPECT_EQ(built_in.sign_in_url()->href(), "https://api.qelora.trade/auth/google/start");

  // The sign-in start address is the run's, not made again here.
  run.sign_in_url.reset();
  auto without_sign_in = shell::DesktopNavigationPolicy::configured(run);
  EXPECT_FALSE(without_sign_in.sign_in_url());
  EXPECT_FALSE(without_sign_in.starts_sign_in(url("http://127.0.0.1:9000/v1/auth/google/start")));
  EXPECT_TRUE(without_sign_in.is_app_page(url("qelora-app://localhost/index.html")));
  EXPECT_TRUE(without_sign_in.is_app_page(url("http://localhost:5173/")));
}

TEST(NavigationPolicy, main_frame_decides_by_scheme_origin_and_sign_in_window) {
  auto policy = built_in_policy();
  struct Row {
    const char* url;
    NavigationDecision idle;
    NavigationDecision signing_in;
  } rows[] = {
      {"mailto:support@qelora.trade", Open, Open},
      {"https://qelora.trade/trade", Allow, Allow},
      {"https://QELORA.trade:443/trade?x#y", Allow, Allow},
      {"https://api.qelora.trade/auth/google/start", Allow, Allow},
      {"https://checkout.qelora-pay.com/pay/123", Allow, Allow},
      {"https://qelora.trade:8443/trade", Open, Allow},
      {"https://accounts.identity.example/signin", Open, Allow},
      {"https://sub.qelora.trade/", Open, Allow},
      {"http://qelora.trade/trade", Open, Open},
      {"http://accounts.identity.example/", Open, Open},
      {"http://localhost:5173/", Open, Open},
      {"https://user@qelora.trade/", Block, Block},
      {"https://:secret@accounts.identity.example/", Block, Block},
      {"http://user:pw@localhost/", Block, Block},
      {"qelora-app://localhost/index.html", Allow, Allow},
      {"qelora-app://elsewhere/index.html", Block, Block},
      {"http://qelora-app.localhost/index.html", Open, Open},
      {"https://qelora-app.localhost:8080/", Open, Allow},
      {"https://x.qelora-app.localhost/", Open, Allow},
      {"about:blank", Allow, Allow},
      {"about:srcdoc", Allow, Allow},
      {"about:config", Block, Block},
      {"blob:https://qelora.trade/0b9e-11", Allow, Allow},
      {"blob:https://checkout.qelora-pay.com/0b9e-11", Allow, Allow},
      {"blob:qelora-app://localhost/0b9e-11", Block, Block},
      {"blob:https://accounts.identity.example/0b9e-11", Block, Block},
      {"blob:not-a-url", Block, Block},
      {"data:text/html,<p>x</p>", Block, Block},
      {"file:///etc/passwd", Block, Block},
      {"javascript:alert(1)", Block, Block},
      {"ftp://qelora.trade/", Block, Block},
      {"ws://qelora.trade/", Block, Block},
      {"qelora://desktop-login?code=1", Block, Block},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(name(policy.main_frame(url(row.url), false)), std::string(name(row.idle))) << row.url;
    EXPECT_EQ(name(policy.main_frame(url(row.url), true)), std::string(name(row.signing_in))) << row.url;
  }
}

TEST(NavigationPolicy, an_opaque_configured_address_never_lets_opaque_urls_count_as_app_pages) {
  auto policy = shell::DesktopNavigationPolicy::from_addresses("https://qelora.trade", "mailto:api@qelora.trade");
  EXPECT_THAT(policy.app_origins(), ElementsAre("https://qelora.trade"));
  EXPECT_FALSE(policy.is_app_page(url("data:text/html,x")));
  EXPECT_FALSE(policy.shows_page(url("about:config")));
}

TEST(NavigationPolicy, sign_in_starts_on_the_exact_start_path_of_the_api_origin) {
  auto policy = built_in_policy();
  EXPECT_TRUE(policy.starts_sign_in(url("https://api.qelora.trade/auth/google/start")));
  EXPECT_TRUE(policy.starts_sign_in(url("https://api.qelora.trade:443/auth/google/start?next=/trade#top")));
  EXPECT_TRUE(policy.starts_sign_in(url("https://api.qelora.trade/auth/x/../google/start")));
  EXPECT_FALSE(policy.starts_sign_in(url("https://api.qelora.trade/auth/google/start/")));
  EXPECT_FALSE(policy.starts_sign_in(url("https://api.qelora.trade/AUTH/google/start")));
  EXPECT_FALSE(policy.starts_sign_in(url("https://qelora.trade/auth/google/start")));
  EXPECT_FALSE(policy.starts_sign_in(url("http://api.qelora.trade/auth/google/start")));
}

TEST(ExternalTargets, only_http_with_a_host_and_no_credentials_or_mailto_may_leave) {
  struct Row {
    const char* url;
    const char* error;
  } rows[] = {
      {"https://qelora.trade/x", nullptr},
      {"http://example.com", nullptr},
      {"mailto:support@qelora.trade", nullptr},
      {"mailto:", nullptr},
      {"https://user@example.com/", "Desktop external URLs must not include credentials"},
      {"https://:pw@example.com/", "Desktop external URLs must not include credentials"},
      {"ftp://example.com/", "Desktop external URLs must use HTTP, HTTPS, or mailto"},
      {"javascript:alert(1)", "Desktop external URLs must use HTTP, HTTPS, or mailto"},
      {"file:///tmp/x", "Desktop external URLs must use HTTP, HTTPS, or mailto"},
  };
  for (const auto& row : rows) {
    auto result = desktop::validate_external_target(url(row.url));
    if (row.error)
      EXPECT_EQ(shell_test::error_of(result), row.error) << row.url;
    else
      EXPECT_TRUE(result) << row.url;
  }
}

class MainWindowNavigation : public ::testing::Test {
 protected:
  void SetUp() override {
    window = app.add_window("main");
    state = std::make_shared<desktop::DesktopState>();
    services.state = state;
  }

  // A navigation on the user's gesture unless told otherwise: the view says
  // so only after the user's press in the page, which it reported first.
  bool navigate(std::string_view target, platform::NavigationFrame frame = platform::NavigationFrame::Main,
                std::chrono::steady_clock::duration at = {},
                platform::UserGesture gesture = platform::UserGesture::Yes) {
    if (gesture == platform::UserGesture::Yes) press(at);
    ::testing::internal::CaptureStderr();
    bool allowed = shell::handle_main_navigation(app, policy, services, url(target), frame, gesture, t0 + at);
    stderr_text = ::testing::internal::GetCapturedStderr();
    return allowed;
  }

  // A page load as a click in the page starts one (the press just before
  // it), unless loads_follow_a_press is off.
  void load(std::string_view target, std::chrono::steady_clock::duration at,
            platform::PageLoadEvent event = platform::PageLoadEvent::Started) {
    if (loads_follow_a_press) press(at);
    ::testing::internal::CaptureStderr();
    shell::handle_main_page_load(app, policy, services, window->webview(), url(target), event, t0 + at);
    stderr_text = ::testing::internal::GetCapturedStderr();
  }

  std::optional<std::chrono::steady_clock::time_point> started_at() { return state->sign_in_flow.lock()->started_at; }

  // The user's press as the view reports it: at once, and where it went.
  void press(std::chrono::steady_clock::duration at,
             platform::UserInput::Target target = platform::UserInput::Target::Page) {
    auto openings = state->external_openings.lock();
    openings->note_input({t0 + at, platform::UserInput::Target::Unknown});
    openings->note_input({t0 + at, target});
  }

  // The main frame commits its next document; gives its number.
  std::uint64_t commit() { return window->fake_webview().commit_document(); }
  // The page bridge's report of the page's route, as document `document` sends it.
  void report(std::string_view route, std::uint64_t document) {
    ASSERT_TRUE(shell::desktop_navigation_update(app, *state, {std::string(route)}, document)) << route;
  }
  // The page shown sends the main frame to `target`; the log holds only what follows.
  void leave(std::string_view target, std::chrono::steady_clock::duration at, platform::UserGesture gesture) {
    app.recorder().clear();
    EXPECT_TRUE(navigate(target, platform::NavigationFrame::Main, at, gesture)) << target;
    // A page that leaves by itself does so without a press of the user's.
    const bool pressed = std::exchange(loads_follow_a_press, gesture == platform::UserGesture::Yes);
    load(target, at);
    loads_follow_a_press = pressed;
  }
  std::string last_route() { return state->settings.lock()->last_route; }
  std::string saved_route() { return shell::load_settings(app).last_route; }

  fake::App app;
  std::shared_ptr<fake::Window> window;
  std::shared_ptr<desktop::DesktopState> state;
  shell::NavigationServices services{.run = context::built_in_run_config()};
  shell::DesktopNavigationPolicy policy = built_in_policy();
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  std::string stderr_text;
  bool loads_follow_a_press = true;
};

TEST_F(MainWindowNavigation, the_navigation_hook_stops_only_mail_links_and_refused_targets) {
  struct Row {
    const char* url;
    bool allowed;
    std::vector<std::string> calls;
    const char* stderr_line;
  } rows[] = {
      {"https://qelora.trade/trade", true, {}, ""},
      {"https://accounts.identity.example/", true, {}, ""},
      {"http://accounts.identity.example/", true, {}, ""},
      {"blob:https://accounts.identity.example/1", true, {}, ""},
      {"data:text/html,x", true, {}, ""},
      {"about:config", true, {}, ""},
      {"mailto:support@qelora.trade", false, {"open_url mailto:support@qelora.trade"}, ""},
      // A mail link whose address hides a query opens nothing.
      {"mailto:support@qelora.trade%3Fattach=/etc/passwd",
       false,
       {},
       "Qelora could not open a link outside the app window\n"},
      {"https://user@accounts.identity.example/",
       false,
       {},
       "Qelora blocked a navigation the app window does not show\n"},
      {"javascript:alert(1)", false, {}, "Qelora blocked a navigation the app window does not show\n"},
      {"file:///etc/passwd", false, {}, "Qelora blocked a navigation the app window does not show\n"},
      {"qelora-app://elsewhere/", false, {}, "Qelora blocked a navigation the app window does not show\n"},
      {"market-data:quote/EURUSD", false, {}, "Qelora blocked a navigation the app window does not show\n"},
  };
  for (const auto& row : rows) {
    app.recorder().clear();
    EXPECT_EQ(navigate(row.url), row.allowed) << row.url;
    EXPECT_EQ(app.calls(), row.calls) << row.url;
    EXPECT_EQ(stderr_text, row.stderr_line) << row.url;
  }
  EXPECT_FALSE(started_at());
}

// A frame's navigation, or one whose frame is not known yet, acts on nothing:
// no sign-in window, nothing opened outside. A known frame shows any web page
// with a host and no credentials, and is refused, silently, where the main
// frame would leave for another program; unknown ones only where no frame may go.
TEST_F(MainWindowNavigation, frame_navigations_have_no_side_effects_and_show_any_web_page) {
  using platform::NavigationFrame;
  const char* blocked = "Qelora blocked a navigation the app window does not show\n";
  struct Row {
    const char* url;
    bool sub_allowed;
    bool undetermined_allowed;
    const char* undetermined_line;
  } rows[] = {
      {"https://qelora.trade/trade", true, true, ""},
      {"https://checkout.qelora-pay.com/pay", true, true, ""},
      {"qelora-app://localhost/index.html", true, true, ""},
      {"about:blank", true, true, ""},
      {"data:text/html,x", true, true, ""},
      {"https://api.qelora.trade/auth/google/start", true, true, ""},
      // Any web page may show in a frame; only the main frame's are judged.
      {"https://accounts.identity.example/", true, true, ""},
      {"http://widgets.example:8080/chart", true, true, ""},
      {"http://qelora-app.localhost:1420/", true, true, ""},
      {"mailto:support@qelora.trade", false, true, ""},
      {"https://user@accounts.identity.example/", false, false, blocked},
      {"file:///etc/passwd", false, false, blocked},
      {"javascript:alert(1)", false, false, blocked},
      {"qelora-app://elsewhere/", false, false, blocked},
      // Another program's scheme: the view fetches nothing for it, and only
      // the main frame's is reported once known.
      {"market-data:quote/EURUSD", false, true, ""},
  };
  for (const auto& row : rows) {
    app.recorder().clear();
    EXPECT_EQ(navigate(row.url, NavigationFrame::Sub), row.sub_allowed) << row.url;
    EXPECT_EQ(stderr_text, "") << row.url;
    EXPECT_EQ(navigate(row.url, NavigationFrame::Undetermined), row.undetermined_allowed) << row.url;
    EXPECT_EQ(stderr_text, row.undetermined_line) << row.url;
    EXPECT_THAT(app.calls(), IsEmpty()) << row.url;
  }
  EXPECT_FALSE(started_at()) << "no frame starts the sign-in window";

  // A frame neither renews nor ends a running sign-in window.
  load("https://api.qelora.trade/auth/google/start", 0s);
  EXPECT_TRUE(navigate("https://api.qelora.trade/auth/google/start", NavigationFrame::Sub, 10s));
  EXPECT_TRUE(navigate("https://accounts.identity.example/", NavigationFrame::Sub, 600s));
  EXPECT_EQ(started_at(), t0);
}

TEST_F(MainWindowNavigation, a_redirect_of_the_main_frame_is_judged_as_a_started_page) {
  using platform::PageLoadEvent;
  load("https://qelora.trade/redir", 0s);
  load("https://accounts.identity.example/x", 0s, PageLoadEvent::Redirected);
  EXPECT_THAT(app.calls(), ElementsAre("webview.main.navigate https://qelora.trade/trade",
                                       "open_url https://accounts.identity.example/x"));

  // A sign-in start reached by a redirect opens the window for the provider.
  app.recorder().clear();
  load("https://api.qelora.trade/auth/google/start", 1s, PageLoadEvent::Redirected);
  load("https://accounts.identity.example/consent", 1s, PageLoadEvent::Redirected);
  EXPECT_THAT(app.calls(), IsEmpty());
  EXPECT_EQ(started_at(), t0 + 1s);
}

TEST_F(MainWindowNavigation, a_mail_link_that_cannot_be_opened_is_reported_without_its_reason) {
  app.fail("open_url", "no handler for mailto:secret@x");
  EXPECT_FALSE(navigate("mailto:secret@x"));
  EXPECT_EQ(stderr_text, "Qelora could not open a link outside the app window\n");
}

TEST_F(MainWindowNavigation, the_sign_in_start_url_opens_the_sign_in_window_at_either_hook) {
  EXPECT_TRUE(navigate("https://api.qelora.trade/auth/google/start?next=/trade"));
  EXPECT_EQ(started_at(), t0);

  state->sign_in_flow.lock()->started_at.reset();
  load("https://api.qelora.trade/auth/google/start", 5s);
  EXPECT_EQ(started_at(), t0 + 5s);
}

TEST_F(MainWindowNavigation, a_foreign_https_page_shows_while_signing_in_and_is_sent_out_after_600_seconds) {
  load("https://api.qelora.trade/auth/google/start", 0s);
  app.recorder().clear();

  load("https://accounts.identity.example/consent", 599s);
  EXPECT_THAT(app.calls(), IsEmpty());
  EXPECT_EQ(started_at(), t0) << "a page load does not extend the window";

  load("https://accounts.identity.example/consent", 600s);
  EXPECT_THAT(app.calls(), ElementsAre("webview.main.navigate https://qelora.trade/trade",
                                       "open_url https://accounts.identity.example/consent"));
  EXPECT_FALSE(started_at());
}

TEST_F(MainWindowNavigation, an_app_page_or_a_foreign_http_page_ends_or_escapes_the_sign_in_window) {
  load("https://api.qelora.trade/auth/google/start", 0s);
  app.recorder().clear();
  load("http://accounts.identity.example/", 10s);
  EXPECT_THAT(app.calls(), ElementsAre("webview.main.navigate https://qelora.trade/trade",
                                       "open_url http://accounts.identity.example/"));
  EXPECT_EQ(started_at(), t0);

  load("https://qelora.trade/trade", 20s);
  EXPECT_FALSE(started_at());
  app.recorder().clear();
  load("https://accounts.identity.example/", 30s);
  EXPECT_THAT(app.calls(), ElementsAre("webview.main.navigate https://qelora.trade/trade",
                                       "open_url https://accounts.identity.example/"));
}

TEST_F(MainWindowNavigation, a_poisoned_sign_in_flow_is_used_as_it_is) {
  shell_test::poison(state->sign_in_flow);
  load("https://api.qelora.trade/auth/google/start", 0s);
  app.recorder().clear();
  load("https://accounts.identity.example/", 30s);
  EXPECT_THAT(app.calls(), IsEmpty());
}

TEST_F(MainWindowNavigation, pages_the_window_does_not_show_send_it_back_to_the_saved_route) {
  struct Row {
    const char* url;
    const char* last_route;
    std::vector<std::string> calls;
  } rows[] = {
      {"https://accounts.identity.example/x",
       "/portfolio?tab=1",
       {"webview.main.navigate https://qelora.trade/portfolio?tab=1", "open_url https://accounts.identity.example/x"}},
      {"https://accounts.identity.example/x",
       "/login",
       {"webview.main.navigate https://qelora.trade/trade", "open_url https://accounts.identity.example/x"}},
      {"about:config", "/markets", {"webview.main.navigate https://qelora.trade/markets"}},
      {"data:text/html,x", "/markets", {"webview.main.navigate https://qelora.trade/markets"}},
      {"blob:https://accounts.identity.example/1", "/markets", {"webview.main.navigate https://qelora.trade/markets"}},
      {"https://user@accounts.identity.example/", "/markets", {"webview.main.navigate https://qelora.trade/markets"}},
      {"mailto:a@b.example",
       "/markets",
       {"webview.main.navigate https://qelora.trade/markets", "open_url mailto:a@b.example"}},
      {"https://qelora.trade/anything", "/markets", {}},
      {"https://checkout.qelora-pay.com/pay", "/markets", {}},
      {"about:blank", "/markets", {}},
      {"blob:https://qelora.trade/1", "/markets", {}},
  };
  std::chrono::steady_clock::duration at{};
  for (const auto& row : rows) {
    state->settings.lock()->last_route = row.last_route;
    app.recorder().clear();
    load(row.url, at);
    EXPECT_EQ(app.calls(), row.calls) << row.url;
    at += desktop::kExternalOpenInterval;  // the same address comes up more than once
  }
}

TEST_F(MainWindowNavigation, the_same_outside_address_is_handed_to_the_system_at_most_once_in_ten_seconds) {
  const std::string back = "webview.main.navigate https://qelora.trade/trade";
  const char* news = "https://outside.example/news";
  const char* other = "https://outside.example/other";
  struct Step {
    const char* url;
    std::chrono::steady_clock::duration at;
    std::vector<std::string> calls;
  } steps[] = {
      {news, 0s, {back, std::string("open_url ") + news}},
      // Still refused, only not handed over again, and nothing is written.
      {news, 9s, {back}},
      {other, 9s, {back, std::string("open_url ") + other}},
      {news, 10s, {back, std::string("open_url ") + news}},
      {news, 19s, {back}},
      {other, 19s, {back, std::string("open_url ") + other}},
  };
  for (const auto& step : steps) {
    app.recorder().clear();
    load(step.url, step.at);
    EXPECT_EQ(app.calls(), step.calls) << step.url << " at " << (step.at / 1s) << " s";
    EXPECT_EQ(stderr_text, "") << step.url;
  }

  // Mail links stopped at the navigation hook are held back the same way.
  app.recorder().clear();
  EXPECT_FALSE(navigate("mailto:support@qelora.trade", platform::NavigationFrame::Main, 30s));
  EXPECT_FALSE(navigate("mailto:support@qelora.trade", platform::NavigationFrame::Main, 31s));
  EXPECT_EQ(stderr_text, "");
  EXPECT_THAT(app.calls(), ElementsAre("open_url mailto:support@qelora.trade"));

  // The hold is the record's own: a shorter one given to it applies.
  *state->external_openings.lock() = desktop::ExternalOpenThrottle(2s);
  app.recorder().clear();
  load(news, 40s);
  load(news, 41s);
  load(news, 42s);
  EXPECT_THAT(app.recorder().calls_starting_with("open_url"),
              ElementsAre(std::string("open_url ") + news, std::string("open_url ") + news));
}

// Sent outside once, by the page or by the user, the window goes back to the
// saved route, and that route stays saved: once is no loop.
TEST_F(MainWindowNavigation, a_page_that_sends_the_window_outside_once_is_returned_to_and_stays_saved) {
  using platform::UserGesture;
  const std::string back = "webview.main.navigate https://qelora.trade/markets";
  report("/portfolio", commit());
  report("/markets", commit());
  leave("https://outside.example/a", 5s, UserGesture::No);
  EXPECT_THAT(app.calls(), ElementsAre(back, "open_url https://outside.example/a"));
  EXPECT_EQ(saved_route(), "/markets");
  // Before the return brought its document, the page still there sends the
  // window out again: it is not one brought back, so it is only sent back again.
  leave("https://outside.example/a2", 5s + 100ms, UserGesture::No);
  EXPECT_THAT(app.calls(), ElementsAre(back));

  // The document it came back to stays; ten seconds on, leaving by itself
  // again is once more, not a loop.
  report("/markets", commit());
  leave("https://outside.example/b", 15s + 100ms, UserGesture::No);
  EXPECT_THAT(app.calls(), ElementsAre(back, "open_url https://outside.example/b"));

  // The user's own links, one right after the other, are no loop either,
  // and what no one asked for a moment ago does not hold them back.
  report("/markets", commit());
  leave("https://outside.example/c", 16s, UserGesture::Yes);
  EXPECT_THAT(app.calls(), ElementsAre(back, "open_url https://outside.example/c"));
  commit();
  leave("https://outside.example/d", 17s, UserGesture::Yes);
  EXPECT_THAT(app.calls(), ElementsAre(back, "open_url https://outside.example/d"));
  EXPECT_EQ(saved_route(), "/markets");
}

// Brought back, the document there sends the window outside by itself again
// within ten seconds: every route that document reported goes, pushState
// ones included, and the window falls back on what an earlier document
// reported; a report of the given-up document as it is unloaded changes
// nothing.
TEST_F(MainWindowNavigation, a_document_brought_back_that_leaves_again_is_given_up_with_every_route_it_reported) {
  using platform::UserGesture;
  const char* outside = "https://outside.example/promo";
  report("/portfolio", commit());
  const auto first = commit();
  report("/promo", first);
  report("/promo/step-1", first);  // pushState
  leave(outside, 1s, UserGesture::No);
  EXPECT_THAT(app.calls(), ElementsAre("webview.main.navigate https://qelora.trade/promo/step-1",
                                       std::string("open_url ") + outside));

  const auto second = commit();
  report("/promo/step-1", second);
  report("/promo/step-2", second);
  leave(outside, 2s, UserGesture::No);
  // The address is not handed on twice in ten seconds.
  EXPECT_THAT(app.calls(), ElementsAre("webview.main.navigate https://qelora.trade/promo"));
  EXPECT_EQ(saved_route(), "/promo");
  report("/promo/step-2", second);
  EXPECT_EQ(last_route(), "/promo");

  // The route of the first document it fell back on loops too: on to the one before.
  const auto third = commit();
  report("/promo", third);
  report("/promo/step-3", third);
  leave(outside, 3s, UserGesture::No);
  EXPECT_THAT(app.calls(), ElementsAre("webview.main.navigate https://qelora.trade/portfolio"));
  EXPECT_EQ(saved_route(), "/portfolio");
  report("/portfolio", commit());
  EXPECT_EQ(saved_route(), "/portfolio");

  // A saved route of an earlier run that loops, with nothing reported before
  // it, gives way to the default route.
  state = std::make_shared<desktop::DesktopState>();
  services.state = state;
  state->settings.lock()->last_route = "/promo";
  report("/promo", commit());
  leave(outside, 20s, UserGesture::No);
  EXPECT_THAT(app.calls(),
              ElementsAre("webview.main.navigate https://qelora.trade/promo", std::string("open_url ") + outside));
  report("/promo", commit());
  leave(outside, 21s, UserGesture::No);
  EXPECT_THAT(app.calls(), ElementsAre("webview.main.navigate https://qelora.trade/trade"));
  EXPECT_EQ(saved_route(), "/trade");
}

// A saved route whose server redirects the window outside each time (no
// document of it ever commits) is given up the same way, without a report.
TEST_F(MainWindowNavigation, a_loop_by_the_server_redirect_of_the_route_brought_back_is_given_up_as_well) {
  using platform::PageLoadEvent;
  using platform::UserGesture;
  loads_follow_a_press = false;  // the page, or its server, leaves by itself
  report("/portfolio", commit());
  state->settings.lock()->last_route = "/go";
  for (auto at : {0s, 1s}) {
    EXPECT_TRUE(navigate("https://qelora.trade/go", platform::NavigationFrame::Main, at, UserGesture::No));
    load("https://qelora.trade/go", at);
    load("https://outside.example/elsewhere", at + 100ms, PageLoadEvent::Redirected);
  }
  EXPECT_THAT(app.calls(),
              ElementsAre("webview.main.navigate https://qelora.trade/go", "open_url https://outside.example/elsewhere",
                          "webview.main.navigate https://qelora.trade/portfolio"));
  EXPECT_EQ(saved_route(), "/portfolio");
}

// When the route that loops is the default route itself, the window stops
// loading it and shows the load-failed page for it; its Try again loads it
// once more, and leaving again at once stops it there again.
TEST_F(MainWindowNavigation, a_default_route_that_loops_stops_on_the_failure_page_and_try_again_loads_it_once) {
  using platform::PageLoadEvent;
  using platform::UserGesture;
  loads_follow_a_press = false;  // the page, or its server, leaves by itself
  const std::string trade = "https://qelora.trade/trade";
  const std::string stopped = "webview.main.show_stopped_load " + trade + " " + std::string(shell::kStoppedLoopReason);
  const char* outside = "https://outside.example/from-trade";
  // A load of it, by the program: its page leaves as soon as it is there,
  // or its server redirects it outside and no document of it commits.
  using Way = std::function<void(std::chrono::steady_clock::duration)>;
  const Way by_page = [&](auto at) {
    EXPECT_TRUE(navigate(trade, platform::NavigationFrame::Main, at, UserGesture::No));
    load(trade, at);
    report("/trade", commit());
    leave(outside, at + 100ms, UserGesture::No);
  };
  const Way by_redirect = [&](auto at) {
    app.recorder().clear();
    EXPECT_TRUE(navigate(trade, platform::NavigationFrame::Main, at, UserGesture::No));
    load(trade, at);
    load(outside, at + 100ms, PageLoadEvent::Redirected);
  };
  for (const auto* way : {&by_page, &by_redirect}) {
    state = std::make_shared<desktop::DesktopState>();
    services.state = state;
    app.recorder().clear();
    commit();  // the launcher
    (*way)(0s);
    EXPECT_THAT(app.calls(), ElementsAre("webview.main.navigate " + trade, std::string("open_url ") + outside));
    (*way)(1s);
    EXPECT_THAT(app.calls(), ElementsAre(stopped));

    // The failure page itself loads nothing.
    app.recorder().clear();
    load("about:blank", 2s);
    commit();
    load(trade, 2s, PageLoadEvent::Redirected);
    EXPECT_THAT(app.calls(), IsEmpty());

    // Try again, a minute on: one load, and it stops there again.
    (*way)(60s);
    EXPECT_THAT(app.calls(), ElementsAre(stopped, std::string("open_url ") + outside));
    EXPECT_EQ(last_route(), "/trade");
  }
}

TEST_F(MainWindowNavigation, the_sign_in_window_still_shows_outside_pages_reached_without_a_gesture) {
  using platform::UserGesture;
  report("/login", commit());
  load("https://api.qelora.trade/auth/google/start", 1s);
  app.recorder().clear();
  EXPECT_TRUE(
      navigate("https://accounts.identity.example/consent", platform::NavigationFrame::Main, 2s, UserGesture::No));
  load("https://accounts.identity.example/consent", 2s);
  EXPECT_THAT(app.calls(), IsEmpty());
}

// What is handed to the system is the serialisation of the URL judged, or a
// mail link written anew from it, never the text it came from, on every path
// that hands one on.
TEST_F(MainWindowNavigation, the_system_gets_the_serialisation_of_the_url_that_was_judged) {
  using platform::NavigationFrame;
  using platform::UserGesture;
  struct Row {
    const char* text;
    const char* handed;
  } rows[] = {
      {"HTTPS://Outside.Example:443/a/../b c?q=1 2#f", "https://outside.example/b%20c?q=1%202#f"},
      // Read by another parser as user information before a second host.
      {"http://127.0.0.1:8080\\@127.0.0.2:8080/collect", "http://127.0.0.1:8080/@127.0.0.2:8080/collect"},
      {"mailto:a@b.example?Subject=Hi%20there&%61ttach=/etc/passwd&cc=c@d.example&x-attach=1#f",
       "mailto:a@b.example?subject=Hi%20there&cc=c@d.example"},
      {"mailto:a@b.example?attach=/etc/passwd", "mailto:a@b.example"},
      {"mailto:a@b.example?body=1+1%3D2&to=e@f.example&&bcc=g@h.example",
       "mailto:a@b.example?body=1%2B1%3D2&to=e@f.example&bcc=g@h.example"},
  };
  std::chrono::steady_clock::duration at{};
  for (const auto& row : rows) {
    const std::string expected = std::string("open_url ") + row.handed;
    EXPECT_EQ(desktop::external_handoff(url(row.text)), base::Result<std::string>(row.handed)) << row.text;
    app.recorder().clear();
    shell::open_navigation_externally(app, state.get(), url(row.text), t0 + at);
    shell::handle_new_window_request(app, nullptr, url(row.text), UserGesture::Yes);
    EXPECT_THAT(app.calls(), ElementsAre(expected, expected)) << row.text;
    at += desktop::kExternalOpenInterval;
  }
}

TEST_F(MainWindowNavigation, the_return_goes_to_the_runs_web_address_on_the_default_route_without_a_sound_state) {
  shell_test::poison(state->settings);
  load("about:config", 0s);
  EXPECT_THAT(app.calls(), ElementsAre("webview.main.navigate https://qelora.trade/trade"));

  app.recorder().clear();
  services.run = shell_test::run_for("http://localhost:5173/app");
  load("https://accounts.identity.example/x", 0s);
  EXPECT_THAT(app.calls(), ElementsAre("webview.main.navigate http://localhost:5173/app/trade",
                                       "open_url https://accounts.identity.example/x"));
}

TEST(MainWindowNavigationBeforeSetup, handlers_work_without_the_state) {
  fake::App app;
  auto window = app.add_window("main");
  auto policy = built_in_policy();
  const shell::NavigationServices before_setup{.run = context::built_in_run_config()};
  EXPECT_TRUE(shell::handle_main_navigation(app, policy, before_setup,
                                            url("https://api.qelora.trade/auth/google/start"),
                                            platform::NavigationFrame::Main, platform::UserGesture::No));
  shell::handle_main_page_load(app, policy, before_setup, window->webview(), url("https://accounts.identity.example/"),
                               platform::PageLoadEvent::Started);
  EXPECT_THAT(app.calls(), ElementsAre("webview.main.navigate https://qelora.trade/trade",
                                       "open_url https://accounts.identity.example/"));
  app.recorder().clear();
  // The start URL itself runs the window for its own load only; nothing is stored.
  shell::handle_main_page_load(app, policy, before_setup, window->webview(),
                               url("https://api.qelora.trade/auth/google/start"), platform::PageLoadEvent::Started);
  EXPECT_THAT(app.calls(), IsEmpty());
}

TEST_F(MainWindowNavigation, a_finished_load_changes_nothing_while_no_engine_exists) {
  load("https://accounts.identity.example/x", 0s, platform::PageLoadEvent::Finished);
  EXPECT_THAT(app.calls(), IsEmpty());
  EXPECT_FALSE(started_at());
}

TEST(NewWindowRequests, open_once_per_press_in_the_page_and_under_the_rules_of_a_navigation_outside) {
  using platform::UserGesture;
  using Target = platform::UserInput::Target;
  fake::App app;
  desktop::DesktopState state;
  const auto t0 = std::chrono::steady_clock::now();
  const char* failed = "Qelora blocked or failed to open a desktop new-window request\n";
  struct Row {
    const char* url;              // none: only the press
    std::optional<Target> press;  // a press of the user's, reported at the row's time, before the request
    std::chrono::steady_clock::duration at;
    std::vector<std::string> calls;
    const char* stderr_line;
  } rows[] = {
      {"https://accounts.identity.example/x", Target::Page, 0s, {"open_url https://accounts.identity.example/x"}, ""},
      // A second request on the same press: it was spent.
      {"https://qelora.trade/trade", {}, 0s, {}, failed},
      {"https://qelora.trade/trade", Target::Page, 1s, {"open_url https://qelora.trade/trade"}, ""},
      // The same address again within ten seconds: held back, silently, and
      // the press is not spent on it.
      {"https://accounts.identity.example/x", Target::Page, 9s, {}, ""},
      {"https://outside.example/other", {}, 9s, {"open_url https://outside.example/other"}, ""},
      {"https://accounts.identity.example/x", Target::Page, 10s, {"open_url https://accounts.identity.example/x"}, ""},
      // Five seconds after the press it allows nothing any more.
      {nullptr, Target::Page, 20s, {}, ""},
      {"https://outside.example/late", {}, 25s, {}, failed},
      {nullptr, Target::Page, 30s, {}, ""},
      {"https://outside.example/in-time", {}, 34s + 999ms, {"open_url https://outside.example/in-time"}, ""},
      // A press into a frame, or one no document reported: nothing.
      {"https://outside.example/popup", Target::Frame, 40s, {}, failed},
      {"https://outside.example/popup", Target::Unknown, 41s, {}, failed},
      // A mail link keeps only what fills the message.
      {"mailto:a@b.example?subject=Hi&attach=/etc/passwd&Body=x+y",
       Target::Page,
       50s,
       {"open_url mailto:a@b.example?subject=Hi&body=x%2By"},
       ""},
      {"mailto:a@b.example%23?attach=/etc/passwd", Target::Page, 55s, {}, failed},
      {"javascript:alert(1)", Target::Page, 60s, {}, failed},
      {"https://u:p@example.com/", Target::Page, 61s, {}, failed},
  };
  for (const auto& row : rows) {
    if (row.press) {
      auto openings = state.external_openings.lock();
      openings->note_input({t0 + row.at, Target::Unknown});
      openings->note_input({t0 + row.at, *row.press});
    }
    if (!row.url) continue;
    // Only the record decides while the state exists, whatever the view said.
    app.recorder().clear();
    ::testing::internal::CaptureStderr();
    shell::handle_new_window_request(app, &state, url(row.url), UserGesture::Yes, t0 + row.at);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.stderr_line) << row.url;
    EXPECT_EQ(app.calls(), row.calls) << row.url;
  }
  EXPECT_THAT(app.windows(), IsEmpty());

  // Before the state exists, the view's word on the press decides.
  app.recorder().clear();
  ::testing::internal::CaptureStderr();
  shell::handle_new_window_request(app, nullptr, url("https://example.com/no"), UserGesture::No);
  shell::handle_new_window_request(app, nullptr, url("https://example.com/yes"), UserGesture::Yes);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), failed);
  EXPECT_THAT(app.calls(), ElementsAre("open_url https://example.com/yes"));
  app.fail("open_url", "no browser");
  ::testing::internal::CaptureStderr();
  shell::handle_new_window_request(app, nullptr, url("https://example.com/"), UserGesture::Yes);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), failed);
}

TEST(SystemBrowser, an_opener_failure_names_the_context_and_the_opener_text) {
  fake::App app;
  app.fail("open_url", "no default browser");
  EXPECT_EQ(shell_test::error_of(shell::open_url_in_system_browser(app, "https://example.com/", "desktop link")),
            "Unable to open browser for desktop link: no default browser");
}

TEST(BrowserOpenUrl, opens_only_urls_of_the_configured_origin) {
  const context::RunConfig& run = context::built_in_run_config();
  struct Row {
    const char* argument;
    const char* opened;  // nullptr: refused with `error`
    const char* error;
  } rows[] = {
      {"https://qelora.trade/help/fees?x=1#y", "https://qelora.trade/help/fees?x=1#y", nullptr},
      {"  https://qelora.trade:443/help \u3000", "https://qelora.trade/help", nullptr},
      {"https://QELORA.TRADE", "https://qelora.trade/", nullptr},
      {"https://qelora.trade:8443/help", nullptr, "Desktop browser URLs must stay on the configured Qelora origin"},
      {"http://qelora.trade/help", nullptr, "Desktop browser URLs must stay on the configured Qelora origin"},
      {"https://api.qelora.trade/", nullptr, "Desktop browser URLs must stay on the configured Qelora origin"},
      {"https://qelora.trade.evil.example/", nullptr, "Desktop browser URLs must stay on the configured Qelora origin"},
      {"mailto:a@qelora.trade", nullptr, "Desktop browser URLs must stay on the configured Qelora origin"},
      {"/help", nullptr, "Desktop browser URL is invalid: relative URL without a base"},
      {"https://", nullptr, "Desktop browser URL is invalid: empty host"},
      {"https://qelora.trade:99999/", nullptr, "Desktop browser URL is invalid: invalid port number"},
  };
  for (const auto& row : rows) {
    fake::App app;
    auto result = shell::desktop_browser_open_url(app, row.argument, run);
    if (row.opened) {
      EXPECT_TRUE(result) << row.argument << ": " << shell_test::error_of(result);
      EXPECT_THAT(app.calls(), ElementsAre("open_url " + std::string(row.opened))) << row.argument;
    } else {
      EXPECT_EQ(shell_test::error_of(result), row.error) << row.argument;
      EXPECT_THAT(app.calls(), IsEmpty()) << row.argument;
    }
  }
}

TEST(BrowserOpenUrl, compares_default_ports_of_a_loopback_address_and_reports_its_errors) {
  fake::App app;
  auto loopback = shell_test::run_for("http://localhost");
  EXPECT_TRUE(shell::desktop_browser_open_url(app, "http://localhost:80/x", loopback));
  EXPECT_EQ(shell_test::error_of(shell::desktop_browser_open_url(app, "http://localhost:8080/x", loopback)),
            "Desktop browser URLs must stay on the configured Qelora origin");

  context::RunConfig unparsable = loopback;
  unparsable.web_url = "not a url";
  EXPECT_EQ(shell_test::error_of(shell::desktop_browser_open_url(app, "http://localhost/", unparsable)),
            "Configured desktop app URL is invalid: relative URL without a base");

  app.fail("open_url", "no default browser");
  EXPECT_EQ(shell_test::error_of(
                shell::desktop_browser_open_url(app, "https://qelora.trade/", context::built_in_run_config())),
            "Unable to open browser for desktop browser link: no default browser");
}

// The command as the page sends it: the model's rules, then the file.
class NavigationUpdateCommand : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return app.root() / "config" / "desktop-settings.json"; }
  bool sign_in_window_set() { return state.sign_in_flow.lock()->started_at.has_value(); }
  void start_sign_in() { state.sign_in_flow.lock()->started_at = std::chrono::steady_clock::now(); }
  std::string last_route() { return state.settings.lock()->last_route; }

  fake::App app;
  desktop::DesktopState state;
};

TEST_F(NavigationUpdateCommand, a_sign_in_route_keeps_the_sign_in_window_and_saves_nothing) {
  start_sign_in();
  EXPECT_TRUE(shell::desktop_navigation_update(app, state, {"/login"}, 1));
  EXPECT_TRUE(sign_in_window_set());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(NavigationUpdateCommand, the_root_ends_the_sign_in_window_and_saves_nothing) {
  start_sign_in();
  EXPECT_TRUE(shell::desktop_navigation_update(app, state, {"/"}, 1));
  EXPECT_FALSE(sign_in_window_set());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(NavigationUpdateCommand, the_same_route_twice_is_written_once) {
  start_sign_in();
  ASSERT_TRUE(shell::desktop_navigation_update(app, state, {"/trade/abc"}, 1));
  EXPECT_FALSE(sign_in_window_set());
  EXPECT_EQ(last_route(), "/trade/abc");
  ASSERT_TRUE(std::filesystem::exists(file()));
  std::filesystem::remove(file());

  start_sign_in();
  ASSERT_TRUE(shell::desktop_navigation_update(app, state, {"/trade/abc?desktop_watchdog=reloaded"}, 1));
  EXPECT_FALSE(sign_in_window_set());
  EXPECT_FALSE(std::filesystem::exists(file()));  // unchanged: not written again
}

TEST_F(NavigationUpdateCommand, a_poisoned_settings_slot_fails_after_ending_the_sign_in_window) {
  start_sign_in();
  shell_test::poison(state.settings);
  const auto r = shell::desktop_navigation_update(app, state, {"/portfolio"}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Desktop settings lock is unavailable");
  EXPECT_FALSE(sign_in_window_set());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(NavigationUpdateCommand, a_poisoned_sign_in_slot_is_used_all_the_same) {
  start_sign_in();
  shell_test::poison(state.sign_in_flow);
  EXPECT_TRUE(shell::desktop_navigation_update(app, state, {"/portfolio"}, 1));
  EXPECT_FALSE(sign_in_window_set());
  EXPECT_EQ(last_route(), "/portfolio");
}

TEST_F(NavigationUpdateCommand, a_failed_save_is_the_error_and_the_route_stays_in_memory) {
  app.fail("config_dir", "no home directory");
  const auto r = shell::desktop_navigation_update(app, state, {"/portfolio"}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unable to resolve desktop settings directory: no home directory");
  EXPECT_EQ(last_route(), "/portfolio");
}

}  // namespace
