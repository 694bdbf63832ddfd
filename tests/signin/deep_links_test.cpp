// Sign-in deep links: which links count, what they carry, and what a link for
// the pending sign-in does (a real poll loop against the scripted API).
#include "signin/deep_links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "../shell/app/helpers.h"
#include "desktop/desktop_state.h"
#include "fake_app.h"
#include "shell/setup.h"
#include "shell/window.h"
#include "signin/desktop_login.h"
#include "signin_api.h"
#include "signin_fixture.h"

namespace {

// What the shell hands the sign-in: the main window's own operations.

using namespace std::chrono_literals;
using shell_test::SignInApi;
using testing::ElementsAre;
using testing::IsEmpty;

std::vector<base::url::Url> urls(std::initializer_list<std::string> texts) {
  std::vector<base::url::Url> out;
  for (const auto& text : texts) out.push_back(*base::url::Url::parse(text));
  return out;
}

TEST(DeepLinkForms, the_code_and_completion_come_from_the_first_pairs_or_the_path) {
  struct Row {
    std::string link;
    std::optional<std::string> code;
    std::optional<std::string> completion;
  };
  const std::vector<Row> rows = {
      {"qelora://desktop-login?code=C1&completion=Z", "C1", "Z"},
      {"qelora://desktop-login/C1?completion=Z", "C1", "Z"},
      {"qelora:/desktop-login/C1", "C1", std::nullopt},
      {"qelora:desktop-login?code=C1", std::nullopt, std::nullopt},  // no host, no path segments
      {"qelora://desktop-login", std::nullopt, std::nullopt},
      {"qelora://desktop-login/", std::nullopt, std::nullopt},
      {"qelora:/desktop-login", std::nullopt, std::nullopt},
      {"qelora:/desktop-login/", std::nullopt, std::nullopt},
      {"qelora://other/desktop-login/C1", "C1", std::nullopt},
      {"qelora://other/desktop-login?code=C1", "C1", std::nullopt},
      {"qelora://other/x/desktop-login/C1", std::nullopt, std::nullopt},
      {"qelora://Desktop-Login?code=C1", std::nullopt, std::nullopt},
      {"qelora://desktop-login?code=%20C1%20&completion=+Z+", "C1", "Z"},
      {"qelora://desktop-login?code=++C1", "C1", std::nullopt},
      {"qelora://desktop-login/P1?code=&code=C1", "P1", std::nullopt},
      {"qelora://desktop-login?code=&code=C1", std::nullopt, std::nullopt},
      {"qelora://desktop-login?code=%20%20", std::nullopt, std::nullopt},
      {"qelora://desktop-login?Code=C1", std::nullopt, std::nullopt},
      {"qelora://desktop-login?code=C1&completion=&completion=Z", "C1", std::nullopt},
      {"qelora://desktop-login?code=C1&completion=%20", "C1", std::nullopt},
      {"qelora://desktop-login?code=C%26D&completion=a%2Bb", "C&D", "a+b"},
      {"qelora://desktop-login/a/b/C1", "C1", std::nullopt},
      {"QELORA://desktop-login?code=C1", "C1", std::nullopt},
      {"qelora-x://desktop-login?code=C1", std::nullopt, std::nullopt},
      {"qeloraa://desktop-login?code=C1", std::nullopt, std::nullopt},
      {"https://desktop-login/?code=C1", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    auto url = base::url::Url::parse(row.link);
    ASSERT_TRUE(url) << row.link;
    auto link = signin::read_desktop_login_deep_link(*url);
    ASSERT_EQ(link.has_value(), row.code.has_value()) << row.link;
    if (!link) continue;
    EXPECT_EQ(link->login_code, *row.code) << row.link;
    EXPECT_EQ(link->completion, row.completion) << row.link;
  }
}

TEST(DeepLinkArguments, only_arguments_of_the_scheme_are_kept_in_order) {
  const std::string long_link = "qelora://desktop-login?code=" + std::string(1 << 20, 'x');
  const std::vector<std::string> args = {"/usr/bin/qelora-desktop",
                                         "--autostart",
                                         " qelora://desktop-login?code=A \n",
                                         "qelora-x://desktop-login?code=B",
                                         "qeloraish:thing",
                                         "https://qelora.trade/",
                                         "garbage arguments",
                                         "",
                                         "qelora://desktop-login?code=\xff\xfe",
                                         "QELORA:/desktop-login/C",
                                         long_link};
  std::vector<std::string> kept;
  for (const auto& url : signin::desktop_deep_links_from_args(args)) kept.push_back(url.href().substr(0, 60));
  EXPECT_THAT(kept, ElementsAre("qelora://desktop-login?code=A", "qelora://desktop-login?code=%EF%BF%BD%EF%BF%BD",
                                "qelora:/desktop-login/C", long_link.substr(0, 60)));
}

class DeepLinks : public shell_test::SignInFixture {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    app.add_window("main");
  }

  void sign_in_pending(const std::string& code, std::optional<std::string> completion = std::nullopt) {
    *state->pending_login.lock() = desktop::PendingDesktopLogin{code, "VERIFIER-" + code, std::move(completion)};
  }
  std::optional<desktop::PendingDesktopLogin> pending() { return *state->pending_login.lock(); }
  std::vector<std::string> shows() { return app.recorder().calls_starting_with("window.main.show"); }

  // Lets every running loop take a few more turns (see the sign-in tests).
  void settle() {
    static int sentinels = 0;
    std::string code = "sentinel-" + std::to_string(++sentinels);
    signin::start_desktop_login_poll_loop(app, services(), code, "v", 0);
    ASSERT_TRUE(api.wait_for_polls(code, 6));
  }
};

TEST_F(DeepLinks, a_link_for_the_pending_sign_in_stores_the_completion_shows_the_window_and_polls_every_second) {
  sign_in_pending("C1");
  signin::handle_desktop_login_deep_links(app, services(), urls({"qelora://desktop-login?code=C1&completion=Z"}));
  EXPECT_EQ(pending()->handed_back_completion, "Z");
  EXPECT_THAT(shows(), ElementsAre("window.main.show"));
  ASSERT_TRUE(api.wait_for_polls("C1", 2));
  auto polls = api.polls("C1");
  EXPECT_EQ(polls[0].body, R"({"login_code":"C1","verifier":"VERIFIER-C1"})");
  EXPECT_GE(polls[1].at - polls[0].at, 18);  // one second of 20 ms
}

TEST_F(DeepLinks, links_for_another_or_no_sign_in_change_nothing_and_show_nothing) {
  signin::handle_desktop_login_deep_links(app, services(), urls({"qelora://desktop-login?code=C1&completion=Z"}));
  EXPECT_FALSE(pending());
  sign_in_pending("C1", "earlier");
  signin::handle_desktop_login_deep_links(
      app, services(),
      urls({"qelora://desktop-login?code=C2&completion=Z", "qelora://desktop-login?code=c1&completion=Z",
            "qelora://desktop-login?completion=Z", "qelora-x://desktop-login?code=C1&completion=Z",
            "https://qelora.trade/desktop-login?code=C1&completion=Z"}));
  EXPECT_EQ(pending()->handed_back_completion, "earlier");
  EXPECT_THAT(app.calls(), IsEmpty());
  settle();
  EXPECT_THAT(api.polls("C1"), IsEmpty());
  EXPECT_THAT(api.polls("C2"), IsEmpty());
}

TEST_F(DeepLinks, a_sign_in_takes_one_completion_and_starts_one_loop_however_many_links_come) {
  // Every loop polls once: its denial ends it, so the polls count the loops.
  api.script({{"poll", {{"C1", {{{"status", 200}, {"body", R"({"status":"denied"})"}}}}}}});
  sign_in_pending("C1");
  // Without a completion: the window shows and the one loop starts; again, nothing new.
  signin::handle_desktop_login_deep_links(app, services(),
                                          urls({"qelora://desktop-login/C1?completion=", "qelora:/desktop-login/C1"}));
  EXPECT_FALSE(pending()->handed_back_completion);
  EXPECT_THAT(shows(), ElementsAre("window.main.show"));
  // The first completion is stored and shows the window; after it every link is ignored.
  signin::handle_desktop_login_deep_links(
      app, services(),
      urls({"qelora://desktop-login?code=C1&completion=Z", "qelora://desktop-login?code=C1&completion=Y",
            "qelora:/desktop-login/C1"}));
  EXPECT_EQ(pending()->handed_back_completion, "Z");
  EXPECT_THAT(shows(), ElementsAre("window.main.show", "window.main.show"));
  ASSERT_TRUE(api.wait_for_polls("C1", 1));
  settle();
  EXPECT_EQ(api.polls("C1").size(), 1u);
}

TEST_F(DeepLinks, links_for_a_sign_in_already_completed_or_ended_by_a_later_start_do_nothing) {
  sign_in_pending("C1", "earlier");  // a link brought it before
  signin::handle_desktop_login_deep_links(
      app, services(), urls({"qelora://desktop-login?code=C1&completion=Z", "qelora:/desktop-login/C1"}));
  EXPECT_EQ(pending()->handed_back_completion, "earlier");

  std::stop_source ended;
  ended.request_stop();
  *state->pending_login.lock() = desktop::PendingDesktopLogin{"C2", "VERIFIER-C2", std::nullopt, ended.get_token()};
  signin::handle_desktop_login_deep_links(app, services(), urls({"qelora://desktop-login?code=C2&completion=Z"}));
  EXPECT_FALSE(pending()->handed_back_completion);
  EXPECT_THAT(app.calls(), IsEmpty());
  settle();
  EXPECT_THAT(api.polls("C1"), IsEmpty());
  EXPECT_THAT(api.polls("C2"), IsEmpty());
}

TEST_F(DeepLinks, a_poisoned_slot_or_a_missing_state_ignores_the_link) {
  sign_in_pending("C1");
  shell_test::poison(state->pending_login);
  signin::handle_desktop_login_deep_links(app, services(), urls({"qelora://desktop-login?code=C1&completion=Z"}));
  EXPECT_FALSE((*state->pending_login.lock())->handed_back_completion);
  fake::App bare;
  signin::handle_desktop_login_deep_links(bare, signin::SignInServices{.run = context::built_in_run_config()},
                                          urls({"qelora://desktop-login?code=C1&completion=Z"}));
  EXPECT_THAT(app.calls(), IsEmpty());
  EXPECT_THAT(bare.calls(), IsEmpty());
}

TEST_F(DeepLinks, a_flood_of_links_for_one_code_polls_in_one_loop_and_exchanges_once) {
  sign_in_pending("C1");
  api.script({{"poll", {{"C1", {{{"status", 200}, {"body", R"({"status":"approved"})"}}}}}}});
  std::vector<base::url::Url> flood;
  for (int i = 0; i < 100; ++i)
    flood.push_back(*base::url::Url::parse("qelora://desktop-login?code=C1&completion=Z" + std::to_string(i % 3)));
  signin::handle_desktop_login_deep_links(app, services(), flood);
  ASSERT_TRUE(
      SignInApi::wait_until([&] { return !app.recorder().calls_starting_with("webview.main.navigate").empty(); }));
  settle();
  EXPECT_EQ(api.polls("C1").size(), 1u);
  EXPECT_EQ(app.recorder().calls_starting_with("webview.main.navigate").size(), 1u);
  EXPECT_EQ(app.recorder().calls_starting_with("webview.main.add_cookie").size(), 1u);
  EXPECT_THAT(shows(), ElementsAre("window.main.show", "window.main.show"));  // the link's, then the exchange's
}

TEST_F(DeepLinks, open_url_deliveries_are_read_whole_or_ignored) {
  sign_in_pending("C1");
  for (const char* payload :
       {"", "not json", R"({"url":"qelora://desktop-login?code=C1&completion=Z"})",
        R"(["qelora://desktop-login?code=C1&completion=Z", 5])",
        R"(["qelora://desktop-login?code=C1&completion=Z", "not a url"])",
        "[\"qelora://desktop-login?code=C1&completion=\xff\"]", R"(["qelora://desktop-login?code=C1&completion=Z")"}) {
    signin::handle_open_url_event(app, services(), payload);
    EXPECT_FALSE(pending()->handed_back_completion) << payload;
  }
  EXPECT_THAT(app.calls(), IsEmpty());
  signin::handle_open_url_event(app, services(),
                                R"(["https://qelora.trade/", "qelora://desktop-login?code=C1&completion=Z"])");
  EXPECT_EQ(pending()->handed_back_completion, "Z");
}

TEST_F(DeepLinks, a_second_launch_shows_the_window_and_hands_its_links_on) {
  sign_in_pending("C1");
  shell::on_second_instance(
      app, services(),
      {"qelora-desktop", "--autostart", "qelora://desktop-login?code=C1&completion=Z", "--bogus", "qelora-x:nothing"},
      "/home/user");
  EXPECT_EQ(pending()->handed_back_completion, "Z");
  EXPECT_THAT(shows(), ElementsAre("window.main.show", "window.main.show"));
  // Without links a second launch still shows the window, for a sign-in or not.
  app.recorder().clear();
  shell::on_second_instance(app, services(), {"qelora-desktop", "qelora://desktop-login?code=OTHER&completion=Y"}, "/");
  EXPECT_THAT(shows(), ElementsAre("window.main.show"));
  EXPECT_EQ(pending()->handed_back_completion, "Z");
}

}  // namespace
