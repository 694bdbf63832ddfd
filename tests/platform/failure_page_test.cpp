// The load-failed page in a real window, against web servers of the test's
// own on a loopback port: one that refuses and later comes up, one that takes
// the connection and never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gtk_harness.h"
#include "timing.h"

using nlohmann::json;
using qel_test::LocalPort;
using qel_test::TestApp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kServedPage = "<!doctype html><title>served</title><p>the app</p>";

// Puts what the document shows into its title, for the title handler.
// The title changes as soon as the parser reaches it, which on a loaded
// machine can be before the body is in: the report waits for the document.
constexpr const char* kReportShown =
    "new Promise((ready) => document.readyState === 'loading'"
    " ? document.addEventListener('DOMContentLoaded', ready) : ready())"
    ".then(() => { document.title = 'shown:' + JSON.stringify({href: location.href, text: document.body.innerText}); })";

// The window's title handler drives each test: the failure page's title,
// then the steps the test takes from it.
std::string failure_title(const std::string& address) { return "Cannot open " + address; }

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST(FailurePage, tries_the_failed_address_again_until_the_server_answers) {
  struct Way {
    const char* name;
    std::function<void(platform::Webview&)> retry;
  };
  const std::vector<Way> ways = {
      {"its button", [](platform::Webview& w) { (void)w.eval("document.getElementById('retry').click()"); }},
      {"a reload key",
       [](platform::Webview& w) {
         (void)w.eval("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'F5', cancelable: true}))");
       }},
      {"a reload the program asks for", [](platform::Webview& w) { (void)w.reload(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    LocalPort port;  // refuses until it serves
    TestApp t("failure-page-retry");
    t.admitted.insert(port.origin());
    t.build();
    const std::string address = port.origin() + "/trade?tab=open";
    int failure_pages = 0;
    std::string channel;
    std::optional<json> shown;
    const int status = t.run(
        [&](platform::App& app) -> base::Status {
          platform::WindowConfig config;
          config.label = "main";
          config.url = address;
          config.handlers.on_title_changed = [&](platform::Webview& webview, const std::string& title) {
            if (title == failure_title(address)) {
              if (++failure_pages == 1) {
                // Content of ours shown for the address: it speaks for no page of that origin.
                (void)webview.eval(
                    "window.__QEL_HOST__.core.invoke('echo', {}).then(() => { document.title = 'channel:answered'; },"
                    " (e) => { document.title = 'channel:' + e; })");
              } else {
                port.serve(kServedPage);
                way.retry(webview);
              }
            } else if (starts_with(title, "channel:")) {
              channel = title.substr(8);
              way.retry(webview);  // the server still refuses: the failure page again
            } else if (title == "served") {
              (void)webview.eval(kReportShown);
            } else if (starts_with(title, "shown:")) {
              shown = json::parse(title.substr(6));
              app.exit(0);
            }
          };
          auto window = app.create_window(config);
          return window ? base::ok() : base::fail(window.error());
        },
        test_timing::scaled(std::chrono::seconds(30)));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(channel, "command echo not allowed");
    EXPECT_EQ(failure_pages, 2);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, json({{"href", address}, {"text", "the app"}}));
    EXPECT_EQ(port.served(), 1) << "one request for one retry";
    EXPECT_TRUE(t.dispatched.empty());
  }
}

// Nobody presses anything: the page tries again by itself, each pause twice
// the last up to the longest, says when, and opens the app once it answers.
TEST(FailurePage, tries_again_by_itself_after_a_growing_pause_until_the_server_answers) {
  LocalPort port;  // refuses until it serves
  TestApp t("failure-page-auto-retry");
  t.config.failed_load_retry = {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
  t.build();
  const std::string address = port.origin() + "/trade";
  std::vector<std::string> pauses;          // the seconds each failure page waited
  std::vector<std::string> notes;           // what it said of its next try when read
  std::vector<Clock::time_point> shown_at;  // when each failure page was up
  Clock::time_point served_at;
  std::optional<json> shown;
  const int status = t.run(
      [&](platform::App& app) -> base::Status {
        platform::WindowConfig config;
        config.label = "main";
        config.url = address;
        config.handlers.on_title_changed = [&](platform::Webview& webview, const std::string& title) {
          if (title == failure_title(address)) {
            shown_at.push_back(Clock::now());
            (void)webview.eval(
                "{ const note = document.getElementById('next-try');"
                " document.title = 'note:' + JSON.stringify([note.dataset.seconds, note.textContent]); }");
          } else if (starts_with(title, "note:")) {
            const json note = json::parse(title.substr(5));
            pauses.push_back(note[0]);
            notes.push_back(note[1]);
            if (notes.size() == 3) port.serve(kServedPage);
          } else if (title == "served") {
            served_at = Clock::now();
            (void)webview.eval(kReportShown);
          } else if (starts_with(title, "shown:")) {
            shown = json::parse(title.substr(6));
            app.exit(0);
          }
        };
        auto window = app.create_window(config);
        return window ? base::ok() : base::fail(window.error());
      },
      test_timing::scaled(std::chrono::seconds(30)));
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, json({{"href", address}, {"text", "the app"}}));
  EXPECT_EQ(pauses, (std::vector<std::string>{"1", "2", "2"}));
  // The count goes down while the page is up; when it was read is the machine's affair.
  for (const std::string& note : notes)
    EXPECT_TRUE(note == "Trying again in 2 seconds." || note == "Trying again in 1 second." ||
                note == "Trying again\u2026")
        << note;
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes[0], "Trying again in 2 seconds.") << "the first pause is the shortest";
  // The pauses run from each failure to the next try, which the title hears
  // of a moment after the failure: only their sum is bounded from here.
  ASSERT_EQ(shown_at.size(), 3u);
  EXPECT_GE(served_at - shown_at[0], std::chrono::milliseconds(1000 + 2000 + 2000 - 1500));
  EXPECT_EQ(port.served(), 1) << "one request for the try after the server came up";
}

TEST(FailurePage, a_load_that_gets_no_answer_gives_way_to_the_failure_page_after_the_limit) {
  LocalPort port;
  port.listen_silently();
  TestApp t("failure-page-unanswered");
  const auto limit = std::chrono::milliseconds(1000);
  t.config.unanswered_load_limit = limit;
  t.build();
  const std::string address = port.origin() + "/trade";
  std::vector<json> failures;           // what each failure page showed
  std::vector<Clock::duration> waited;  // from the load's start to its failure page
  std::optional<json> shown;
  Clock::time_point asked;
  const int status = t.run(
      [&](platform::App& app) -> base::Status {
        platform::WindowConfig config;
        config.label = "main";
        config.url = address;
        config.handlers.on_title_changed = [&](platform::Webview& webview, const std::string& title) {
          if (title == failure_title(address)) {
            waited.push_back(Clock::now() - asked);
            (void)webview.eval(kReportShown);
          } else if (title == "served") {
            (void)webview.eval(kReportShown);
          } else if (starts_with(title, "shown:")) {
            auto page = json::parse(title.substr(6));
            if (page["text"] == "the app") {
              shown = std::move(page);
              app.exit(0);
              return;
            }
            failures.push_back(std::move(page));
            // First the retry of a server that is still silent, then of one that answers.
            if (failures.size() == 2) port.serve(kServedPage);
            asked = Clock::now();
            (void)webview.eval("document.getElementById('retry').click()");
          }
        };
        asked = Clock::now();
        auto window = app.create_window(config);
        return window ? base::ok() : base::fail(window.error());
      },
      test_timing::scaled(std::chrono::seconds(30)));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(failures.size(), 2u);
  for (const json& page : failures) {
    EXPECT_EQ(page["href"], "about:blank") << "alternate content, no document of the address";
    const std::string text = page["text"];
    EXPECT_NE(text.find(address), std::string::npos) << text;
    EXPECT_NE(text.find("The server did not answer"), std::string::npos) << text;
    EXPECT_NE(text.find("Try again"), std::string::npos) << text;
  }
  ASSERT_EQ(waited.size(), 2u);
  for (auto wait : waited) EXPECT_GE(wait, limit);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["href"], address);
}

TEST(FailurePage, an_address_that_holds_placeholders_is_shown_as_it_is) {
  LocalPort port;  // refuses
  TestApp t("failure-page-placeholders");
  t.admitted.insert(port.origin());
  t.build();
  // The query keeps its braces as they are written.
  const std::string address = port.origin() + "/trade?q={{error}}&t={{title}}&c={{muted}}{{address}}";
  std::optional<json> shown;
  const int status = t.run(
      [&](platform::App& app) -> base::Status {
        platform::WindowConfig config;
        config.label = "main";
        config.url = address;
        config.handlers.on_title_changed = [&](platform::Webview& webview, const std::string& title) {
          if (starts_with(title, "Cannot open ")) {
            (void)webview.eval(
                "document.title = 'shown:' + JSON.stringify({title: document.title,"
                " address: document.getElementById('address').textContent,"
                " error: document.getElementById('error').textContent,"
                " heading: document.querySelector('h1').textContent})");
          } else if (starts_with(title, "shown:")) {
            shown = json::parse(title.substr(6));
            app.exit(0);
          }
        };
        auto window = app.create_window(config);
        return window ? base::ok() : base::fail(window.error());
      },
      test_timing::scaled(std::chrono::seconds(30)));
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["title"], failure_title(address));
  EXPECT_EQ((*shown)["address"], address);
  EXPECT_EQ((*shown)["heading"], "This page could not be opened");
  const std::string error = (*shown)["error"];
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find(port.origin()), std::string::npos) << error;
}

// A load the program stops: the page shows what it was stopped for, loads
// nothing by itself, and its Try again loads the address once. Each committed
// document gets a new number, the page shown in place of one included.
TEST(FailurePage, a_stopped_load_shows_its_reason_and_loads_the_address_only_when_asked) {
  LocalPort port;
  port.serve(kServedPage);
  TestApp t("failure-page-stopped");
  t.admitted.insert(port.origin());
  t.build();
  const std::string address = port.origin() + "/trade";
  std::vector<std::uint64_t> documents;
  std::optional<json> stopped;
  int served_titles = 0;
  const int status = t.run(
      [&](platform::App& app) -> base::Status {
        platform::WindowConfig config;
        config.label = "main";
        config.url = address;
        config.handlers.on_title_changed = [&](platform::Webview& webview, const std::string& title) {
          if (title == "served") {
            documents.push_back(webview.document());
            if (++served_titles == 1)
              (void)webview.show_stopped_load(address, "it kept sending the window away");
            else
              app.exit(0);
          } else if (title == failure_title(address)) {
            documents.push_back(webview.document());
            (void)webview.eval(
                "document.title = 'stopped:' + JSON.stringify({heading: document.querySelector('h1').textContent,"
                " error: document.getElementById('error').textContent})");
          } else if (starts_with(title, "stopped:")) {
            stopped = json::parse(title.substr(8));
            (void)webview.eval("document.getElementById('retry').click()");
          }
        };
        auto window = app.create_window(config);
        return window ? base::ok() : base::fail(window.error());
      },
      test_timing::scaled(std::chrono::seconds(30)));
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, json({{"heading", "This page was stopped"}, {"error", "it kept sending the window away"}}));
  EXPECT_EQ(port.served(), 2) << "the first load and the one Try again asked for";
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_LT(documents[0], documents[1]);
  EXPECT_LT(documents[1], documents[2]);
}
