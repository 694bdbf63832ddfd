// The command channel in a real WebKit window: which calls reach the
// dispatcher, and how every call settles in the page.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "gtk_harness.h"

using nlohmann::json;
using qel_test::FixtureServer;
using qel_test::TestApp;

namespace {

// Turns the create_window result into a Status so a setup lambda can return it directly; the
// returned window handle itself is not kept.
base::Status open_window(platform::App& app, platform::WindowConfig config) {
  auto window = app.create_window(std::move(config));
  if (!window) return base::fail(window.error());
  return base::ok();
}

// Lists the dispatched command names in call order, leaving out their arguments.
std::vector<std::string> commands(const TestApp& t) {
  std::vector<std::string> out;
  for (const auto& [command, args] : t.dispatched) out.push_back(command);
  return out;
}

}  // namespace

TEST(CommandChannel, an_admitted_page_reaches_the_dispatcher_and_every_call_settles) {
  auto& server = FixtureServer::get();
  TestApp t("channel-admitted");
  // Only origin_a is admitted, so only pages from it may call the host.
  t.admitted = {server.origin_a()};
  t.build();
  const int status = t.run([&](platform::App& app) {
    // The reporting window's page makes its calls and reports the outcome as JSON, which is read
    // back from done_title.
    return open_window(app, t.reporting_window(server.origin_a() + "/calls.html"));
  });
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(t.done_title);
  const auto r = json::parse(*t.done_title);
  EXPECT_EQ(r["handler"], "undefined");
  EXPECT_EQ(r["echo"], json({{"ok", {{"a", 1}, {"s", "x"}}}}));
  // Rejections carry the plain string, never an Error object.
  EXPECT_EQ(r["fail"], json({{"err", "it failed: because"}, {"type", "string"}}));
  EXPECT_EQ(r["missing"], json({{"err", "command x not found"}, {"type", "string"}}));
  EXPECT_EQ(r["drop"], json({{"err", "command drop was not answered"}, {"type", "string"}}));
  EXPECT_EQ(r["later"], json({{"ok", "late"}}));
  EXPECT_EQ(r["badargs"], json({{"err", "invalid args for command echo: expected an object"}, {"type", "string"}}));
  // badargs is not in the list: invalid arguments are refused before dispatch, while the unknown
  // command x and the unanswered drop still reach the dispatcher.
  EXPECT_EQ(commands(t), (std::vector<std::string>{"echo", "fail", "x", "drop", "later"}));
}

TEST(CommandChannel, a_page_of_an_origin_not_admitted_is_refused_before_the_dispatcher) {
  auto& server = FixtureServer::get();
  TestApp t("channel-refused");
  t.admitted = {server.origin_a()};
  t.build();
  const int status = t.run([&](platform::App& app) {
    // The same page is served from origin_b, which is not admitted.
    return open_window(app, t.reporting_window(server.origin_b() + "/calls.html"));
  });
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(t.done_title);
  const auto r = json::parse(*t.done_title);
  EXPECT_EQ(r["api"], "object");  // the page API exists; the host refuses
  EXPECT_EQ(r["echo"], json({{"err", "command echo not allowed"}, {"type", "string"}}));
  EXPECT_EQ(r["missing"], json({{"err", "command x not allowed"}, {"type", "string"}}));
  EXPECT_EQ(r["later"], json({{"err", "command later not allowed"}, {"type", "string"}}));
  // Nothing reaches the dispatcher, and each refusal names the command, known or not.
  EXPECT_TRUE(t.dispatched.empty());
}

TEST(CommandChannel, a_cross_origin_frame_in_an_admitted_page_cannot_reach_the_dispatcher) {
  auto& server = FixtureServer::get();
  TestApp t("channel-frame");
  t.admitted = {server.origin_a()};
  t.build();
  // The admitted top page embeds a child page from origin_b, named in the query string.
  const std::string page = server.origin_a() + "/frame_host.html?child=" + server.origin_b() + "/frame_child.html";
  const int status = t.run([&](platform::App& app) { return open_window(app, t.reporting_window(page)); });
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(t.done_title);
  const auto r = json::parse(*t.done_title);
  EXPECT_EQ(r["first"], json({{"from", "top"}}));
  EXPECT_EQ(r["last"], json({{"from", "top-after"}}));
  const auto& report = r["report"];
  EXPECT_EQ(report["ownApi"], "undefined");
  EXPECT_EQ(report["ownHandler"], "undefined");
  // The frame has no API of its own, and the browser's cross-origin rules block it from using the
  // top window's.
  EXPECT_EQ(report["topApi"], "blocked:SecurityError");
  EXPECT_EQ(report["topEvent"], "blocked:SecurityError");
  // Only the top page's two calls were dispatched, in order, with the second one made after the
  // frame's attempts.
  ASSERT_EQ(t.dispatched.size(), 2u);
  EXPECT_EQ(t.dispatched[0].second, json({{"from", "top"}}));
  EXPECT_EQ(t.dispatched[1].second, json({{"from", "top-after"}}));
}

TEST(CommandChannel, the_app_page_scheme_serves_pages_and_module_scripts_that_may_call_the_host) {
  TestApp t("channel-app-page");
  // The app scheme's own origin is admitted, not a web server's.
  t.admitted = {"qelora-app://localhost"};
  const std::string dir = std::string(QEL_PLATFORM_TEST_DIR) + "/pages/";
  std::vector<std::string> requested;
  // Serves the app pages from test files and records each requested path; any other path gets
  // nullopt, which the page sees as a 404.
  t.config.app_asset = [&](std::string_view path) -> std::optional<platform::gtk::AppAsset> {
    requested.emplace_back(path);
    if (path == "/index.html") return platform::gtk::AppAsset{*base::fs::read_file(dir + "app_index.html"), "text/html"};
    if (path == "/main.js")
      return platform::gtk::AppAsset{*base::fs::read_file(dir + "app_main.js"), "text/javascript"};
    return std::nullopt;
  };
  t.build();
  // A bare relative url opens on the app scheme, as the reported origin shows.
  const int status = t.run([&](platform::App& app) { return open_window(app, t.reporting_window("index.html")); });
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(t.done_title);
  const auto r = json::parse(*t.done_title);
  EXPECT_EQ(r["origin"], "qelora-app://localhost");
  EXPECT_EQ(r["echo"], json({{"page", "app"}}));
  EXPECT_EQ(r["missing"], 404);
  // The page asks for its script and then for a missing file, in that order.
  EXPECT_EQ(requested, (std::vector<std::string>{"/index.html", "/main.js", "/missing.txt"}));
}
