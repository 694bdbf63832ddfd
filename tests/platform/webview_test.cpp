// The webview's hooks and operations in a real window.
#include <gtest/gtest.h>

#include "base/url/url.h"
#include "gtk_harness.h"

using nlohmann::json;
using qel_test::FixtureServer;
using qel_test::TestApp;

// Steps are chained through callbacks: the Finished load adds the cookie, then reads it back once
// the add completes, then sets the title through eval. The test parses the part of the title after
// "done:" as JSON from t.done_title.
TEST(Webview, scripts_run_in_the_page_world_after_the_initialization_script_and_cookies_round_trip) {
  auto& server = FixtureServer::get();
  TestApp t("webview-scripts");
  t.build();
  // Both results start as "not called" failures, so a callback that never fires fails the test.
  base::Status added = base::fail("not called");
  base::Result<std::vector<platform::Cookie>> cookies = base::fail("not called");
  const int status = t.run([&](platform::App& app) -> base::Status {
    auto config = t.reporting_window(server.origin_a() + "/plain.html");
    // "object" in the result shows that the host object exists before the initialization script
    // runs. Reading __initSaw through eval shows that eval runs in the same world as that script.
    config.initialization_script = "window.__initSaw = typeof window.__QEL_HOST__;";
    config.handlers.on_page_load = [&](platform::Webview& webview, const base::url::Url&, platform::PageLoadEvent event) {
      // Started events are skipped, so the cookie is added once for the finished load.
      if (event != platform::PageLoadEvent::Finished) return;
      platform::Cookie cookie{.name = "session", .value = "s1", .domain = "127.0.0.1", .path = "/"};
      // The origin is copied into the capture because this callback runs after on_page_load has
      // returned.
      webview.add_cookie(cookie, [&, origin = server.origin_a()](base::Status s) {
        added = s;
        webview.cookies_for_url(origin + "/", [&](base::Result<std::vector<platform::Cookie>> r) {
          cookies = std::move(r);
          (void)webview.eval("document.title = 'done:' + JSON.stringify({init: window.__initSaw, cookie: document.cookie})");
        });
      });
    };
    auto window = app.create_window(config);
    return window ? base::ok() : base::fail(window.error());
  });
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(t.done_title);
  // document.cookie includes "session=s1", so the cookie added through the API is visible to page
  // script.
  EXPECT_EQ(json::parse(*t.done_title), json({{"init", "object"}, {"cookie", "session=s1"}}));
  EXPECT_TRUE(added.has_value()) << added.error();
  ASSERT_TRUE(cookies.has_value()) << cookies.error();
  ASSERT_EQ(cookies->size(), 1u);
  const auto& c = cookies->front();
  EXPECT_EQ(c.name, "session");
  EXPECT_EQ(c.value, "s1");
  EXPECT_EQ(c.domain, "127.0.0.1");
  EXPECT_EQ(c.path, "/");
  // The cookie was built without setting secure or http_only, and both are read back as false.
  EXPECT_FALSE(c.secure);
  EXPECT_FALSE(c.http_only);
}

// The page's go() runs after it finishes loading. The hook lets every navigation through except
// the one whose query is "?blocked", and on_new_window only records.
TEST(Webview, the_navigation_hook_can_cancel_and_new_windows_are_always_denied) {
  auto& server = FixtureServer::get();
  TestApp t("webview-navigation");
  std::vector<std::pair<platform::PageLoadEvent, std::string>> app_wide_loads;
  // The app-wide hook is set before build and the window has its own on_page_load, so both fire
  // for the same loads.
  t.config.on_page_load = [&](platform::Webview&, const base::url::Url& url, platform::PageLoadEvent event) {
    app_wide_loads.emplace_back(event, url.href());
  };
  t.build();
  const std::string a = server.origin_a();
  std::vector<std::pair<platform::NavigationFrame, std::string>> navigations;
  std::vector<std::string> new_windows;
  // Requests heard as the user's or as the main frame's.
  std::vector<std::string> gestures;
  int inputs = 0;
  std::size_t windows_at_end = 0;
  const int status = t.run([&](platform::App& app) -> base::Status {
    auto config = t.reporting_window(a + "/navigate.html");
    config.handlers.on_navigation = [&](const base::url::Url& url, platform::NavigationFrame frame,
                                        platform::UserGesture gesture) {
      navigations.emplace_back(frame, url.href());
      // Navigations count as gestures only on Yes, new windows on anything other than No. An empty
      // list means neither hook saw a gesture.
      if (gesture == platform::UserGesture::Yes) gestures.push_back(url.href());
      if (url.search() != "?blocked") return true;
      // Reported from the page that stays.
      app.post([&] {
        windows_at_end = app.windows().size();
        (void)app.window("main")->webview().eval("document.title = 'done:' + JSON.stringify(location.href)");
      });
      return false;
    };
    config.handlers.on_new_window = [&](const base::url::Url& url, platform::UserGesture gesture) {
      new_windows.push_back(url.href());
      if (gesture != platform::UserGesture::No) gestures.push_back(url.href());
    };
    config.handlers.on_user_input = [&](const platform::UserInput&) { ++inputs; };
    config.handlers.on_page_load = [&](platform::Webview& webview, const base::url::Url&, platform::PageLoadEvent event) {
      if (event == platform::PageLoadEvent::Finished) (void)webview.eval("go()");
    };
    auto window = app.create_window(config);
    return window ? base::ok() : base::fail(window.error());
  });
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(t.done_title);
  EXPECT_EQ(json::parse(*t.done_title), a + "/navigate.html");
  // WebKitGTK cannot say whose a navigation is when it asks; the main frame's
  // load is asked about again once its main resource starts.
  using platform::NavigationFrame;
  // The blocked navigation is asked about only once, as Undetermined: it is refused before any
  // main resource starts, so no Main query follows.
  EXPECT_EQ(navigations, (std::vector<std::pair<NavigationFrame, std::string>>{
                             {NavigationFrame::Undetermined, a + "/navigate.html"},
                             {NavigationFrame::Main, a + "/navigate.html"},
                             {NavigationFrame::Undetermined, a + "/plain.html?blocked"}}));
  // Both the link and the window.open reached the hook. windows_at_end of 1 shows neither opened a
  // window.
  EXPECT_EQ(new_windows, (std::vector<std::string>{a + "/plain.html?link", a + "/plain.html?popup"}));
  // The host's own script counts as a gesture for WebKit, never for the
  // program: no input reached the view, nor the top document. WebKit's own
  // popup rule does not stand in the way: the window.open reached the hook.
  EXPECT_EQ(gestures, std::vector<std::string>{});
  EXPECT_EQ(inputs, 0);
  EXPECT_EQ(windows_at_end, 1u);
  // Only navigate.html loaded: the refused navigation and the denied windows produce no load
  // events.
  EXPECT_EQ(app_wide_loads, (std::vector<std::pair<platform::PageLoadEvent, std::string>>{
                                {platform::PageLoadEvent::Started, a + "/navigate.html"},
                                {platform::PageLoadEvent::Finished, a + "/navigate.html"}}));
}

TEST(Webview, a_started_load_names_the_page_being_loaded_also_when_the_page_starts_it) {
  // The view's own URI still names the old document until the commit when the
  // page navigates itself; the started event must not.
  auto& server = FixtureServer::get();
  TestApp t("webview-started");
  std::vector<std::string> loads, window_loads;
  const std::string a = server.origin_a();
  const auto url = base::url::Url::parse(a);
  ASSERT_TRUE(url.has_value());
  // This keeps origin a's port but uses "localhost" as the host, so the fixture server is reached
  // under a different site name. The cookie test shows origin a's host is 127.0.0.1.
  const std::string other_site = "http://localhost:" + url->port();
  t.config.on_page_load = [&](platform::Webview& webview, const base::url::Url& page, platform::PageLoadEvent event) {
    const bool finished = event == platform::PageLoadEvent::Finished;
    loads.push_back((finished ? "finished " : "started ") + page.href());
    if (!finished) return;
    // Each finished page starts the next load from script: first a same-origin one, then the
    // cross-site one. Any other page ends the run.
    if (page.href() == a + "/plain.html") (void)webview.eval("location.href = '/plain.html?same'");
    else if (page.href() == a + "/plain.html?same")
      (void)webview.eval("location.href = '" + other_site + "/plain.html?cross'");
    else t.app->exit(0);
  };
  t.build();
  const int status = t.run([&](platform::App& app) -> base::Status {
    platform::WindowConfig config;
    config.label = "main";
    config.url = a + "/plain.html";
    config.handlers.on_page_load = [&](platform::Webview&, const base::url::Url& page, platform::PageLoadEvent event) {
      window_loads.push_back((event == platform::PageLoadEvent::Finished ? "finished " : "started ") + page.href());
    };
    auto window = app.create_window(config);
    return window ? base::ok() : base::fail(window.error());
  });
  ASSERT_EQ(status, 0);
  const std::vector<std::string> expected{
      "started " + a + "/plain.html",                "finished " + a + "/plain.html",
      "started " + a + "/plain.html?same",           "finished " + a + "/plain.html?same",
      "started " + other_site + "/plain.html?cross", "finished " + other_site + "/plain.html?cross"};
  EXPECT_EQ(loads, expected);
  // The window's own hook sees the same six events as the app-wide hook.
  EXPECT_EQ(window_loads, expected);
}
