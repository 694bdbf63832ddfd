// The composition root's services on the fake platform: the setup step in
// order, its failures, the run events and the services' stop.
#include "app/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crash_recovery/registration.h"
#include "desktop/desktop_state.h"
#include "fake_app.h"
#include "files.h"
#include "helpers.h"
#include "shell/bridge/bridge.h"
#include "shell/setup.h"
#include "shell/window.h"

// Every intent file the process puts in place, with the word it holds. A
// registration rewrites its intent file whole, by a rename each time, and
// the word of a restart is followed at once by the hand-off that sends the
// supervisor away, which then removes the file: only here is each word seen.
// The test binary is linked with every rename wrapped (tests/app/CMakeLists.txt).
namespace {
std::mutex g_intent_mutex;
std::vector<std::pair<std::filesystem::path, std::string>> g_intent_words;
}  // namespace

extern "C" int __real_rename(const char* from, const char* to);
extern "C" int __wrap_rename(const char* from, const char* to) {
  const std::filesystem::path target(to);
  if (target.filename().string().starts_with("intent-")) {
    std::lock_guard lock(g_intent_mutex);
    g_intent_words.emplace_back(target, test_support::read_file(from).value_or("<unreadable>"));
  }
  return __real_rename(from, to);
}

namespace {

// The words put in the intent file at `path`, in order.
std::vector<std::string> intent_words(const std::filesystem::path& path) {
  std::lock_guard lock(g_intent_mutex);
  std::vector<std::string> words;
  for (const auto& [target, word] : g_intent_words)
    if (target == path) words.push_back(word);
  return words;
}

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr unsigned kRestoredWhenHidden =
    platform::kStateSize | platform::kStatePosition | platform::kStateDecorations | platform::kStateFullscreen;
constexpr unsigned kRestoredWhenVisible = kRestoredWhenHidden | platform::kStateMaximized;

// The setup step starts the engine host, which fetches its manifest from the
// web address: a closed port on loopback keeps every request of these tests
// on this machine.
::app::ServiceOptions with_closed_web_address() {
  ::app::ServiceOptions options;
  options.environment = shell_test::env_of({{"QEL_DESKTOP_WEB_URL", "http://127.0.0.1:9"}});
  return options;
}

class Setup : public ::testing::Test {
 protected:
  void write_config(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(*app.config_dir());
    std::ofstream(*app.config_dir() / name, std::ios::binary) << text;
  }
  std::string read_config(const std::string& name) {
    std::ifstream in(*app.config_dir() / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void save_start_minimized() {
    write_config("desktop-settings.json",
                 R"({"startWithWindows":true,"startMinimized":true,"closeToTray":true,"lastRoute":"/markets"})");
  }

  // The environment the setup step resolves the run's configuration from.
  void set_environment(std::map<std::string, std::string> variables) {
    services.options().environment = shell_test::env_of(std::move(variables));
  }

  fake::App app;
  // Declared after the App, so they stop and go first, as in the program.
  ::app::DesktopServices services{with_closed_web_address()};
};

TEST_F(Setup, builds_the_main_window_from_the_window_table) {
  ASSERT_TRUE(services.start(app));
  auto window = app.fake_window("main");
  ASSERT_TRUE(window);
  auto& config = window->config();
  EXPECT_EQ(config.label, "main");
  EXPECT_EQ(config.url, "index.html");
  EXPECT_EQ(config.initialization_script, shell::desktop_bridge_script());
  EXPECT_EQ(config.title, "Qelora | LLM-Powered Trading Platform");
  EXPECT_EQ(config.width, 1440);
  EXPECT_EQ(config.height, 960);
  EXPECT_EQ(config.min_width, 1024);
  EXPECT_EQ(config.min_height, 720);
  EXPECT_TRUE(config.resizable);
  EXPECT_TRUE(config.decorations);
  EXPECT_EQ(config.visibility, platform::Visibility::Visible);
  EXPECT_EQ(config.background.r, 5);
  EXPECT_EQ(config.background.g, 19);
  EXPECT_EQ(config.background.b, 18);
  EXPECT_EQ(config.background.a, 255);
  EXPECT_EQ(config.theme, platform::Theme::Dark);
  EXPECT_TRUE(config.handlers.on_navigation && config.handlers.on_new_window && config.handlers.on_user_input &&
              config.handlers.on_page_load && config.handlers.on_title_changed && config.handlers.on_close_requested);
}

TEST_F(Setup, a_visible_start_restores_the_saved_state_with_maximized_and_bridges_the_window) {
  ASSERT_TRUE(services.start(app));
  EXPECT_THAT(
      app.calls(),
      ElementsAre("add_capability loopback-web-app main http://127.0.0.1:9 desktop-commands", "create_window main",
                  "create_menu open,start_with_windows,start_minimized,close_to_tray,quit", "create_tray main",
                  "on_open_urls", "window_state.restore main " + std::to_string(kRestoredWhenVisible),
                  "window.main.set_theme dark", "webview.main.eval " + std::string(shell::desktop_bridge_script())));
  auto state = services.model();
  ASSERT_TRUE(state);
  EXPECT_FALSE(*state->deferred_maximize.lock());
  EXPECT_EQ(*state->settings.lock(), desktop::DesktopSettings{});
}

TEST_F(Setup, a_visible_start_does_not_read_the_window_state_file) {
  write_config(".window-state.json", R"({"main":{"maximized":true}})");
  write_config("desktop-settings.json",
               R"({"startWithWindows":false,"startMinimized":false,"closeToTray":false,"lastRoute":"/markets"})");
  app.set_args({"qelora-desktop", "--autostart"});
  ASSERT_TRUE(services.start(app));
  auto state = services.model();
  EXPECT_FALSE(*state->deferred_maximize.lock());
  EXPECT_EQ(state->settings.lock()->last_route, "/markets");
  EXPECT_FALSE(state->settings.lock()->close_to_tray);
  EXPECT_TRUE(app.fake_window("main")->is_visible());
}

TEST_F(Setup, while_start_at_login_is_on_the_login_item_is_pointed_at_this_program_and_a_failure_only_reported) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "refresh fails" : "refresh succeeds");
    fake::App app;
    ::app::DesktopServices services{with_closed_web_address()};
    std::filesystem::create_directories(*app.config_dir());
    std::ofstream(*app.config_dir() / "desktop-settings.json", std::ios::binary)
        << R"({"startWithWindows":true,"startMinimized":false,"closeToTray":true})";
    if (fails) app.fail("login_item.refresh", "cannot write /x: Read-only file system");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(services.start(app));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(app.recorder().calls_starting_with("login_item."), std::vector<std::string>{"login_item.refresh"});
    EXPECT_EQ(
        err.find("Unable to update Start at login: cannot write /x: Read-only file system\n") != std::string::npos,
        fails)
        << err;
    EXPECT_TRUE(services.model()->settings.lock()->start_with_windows);
  }
  // With the setting off, the login item is not looked at.
  ASSERT_TRUE(services.start(app));
  EXPECT_TRUE(app.recorder().calls_starting_with("login_item.").empty());
}

TEST_F(Setup, a_hidden_start_defers_a_saved_maximize_until_the_first_show) {
  save_start_minimized();
  write_config(".window-state.json", R"({"main":{"maximized":true,"width":1200}})");
  app.set_args({"qelora-desktop", "--start-minimized"});
  ASSERT_TRUE(services.start(app));

  auto window = app.fake_window("main");
  EXPECT_EQ(window->config().visibility, platform::Visibility::Hidden);
  EXPECT_FALSE(window->is_visible());
  EXPECT_THAT(app.calls(), Contains("window_state.restore main " + std::to_string(kRestoredWhenHidden)));
  auto state = services.model();
  EXPECT_TRUE(*state->deferred_maximize.lock());

  // Quit before the window was ever shown: the record says maximized again.
  write_config(".window-state.json", R"({"main":{"maximized":false,"width":1200}})");
  services.handle_run_event(app, {platform::RunEventKind::ExitRequested, 0});
  EXPECT_EQ(read_config(".window-state.json"), R"({"main":{"maximized":false,"width":1200}})");
  services.handle_run_event(app, {platform::RunEventKind::Exit, std::nullopt});
  EXPECT_EQ(read_config(".window-state.json"),
            "{\n  \"main\": {\n    \"maximized\": true,\n    \"width\": 1200\n  }\n}");
}

TEST_F(Setup, a_hidden_start_without_a_window_state_file_defers_nothing) {
  save_start_minimized();
  app.set_args({"qelora-desktop", "--autostart"});
  ASSERT_TRUE(services.start(app));
  EXPECT_FALSE(*services.model()->deferred_maximize.lock());
  services.handle_run_event(app, {platform::RunEventKind::Exit, std::nullopt});
  EXPECT_FALSE(std::filesystem::exists(*app.config_dir() / ".window-state.json"));
}

// Hidden to a tray that nothing shows, the window could be reached only by a
// second launch: once the desktop says there is no host, it comes up
// minimized, its put-off maximize with it.
TEST_F(Setup, a_hidden_start_without_a_tray_host_shows_the_window_minimized) {
  save_start_minimized();
  write_config(".window-state.json", R"({"main":{"maximized":true}})");
  app.set_args({"qelora-desktop", "--autostart"});
  ASSERT_TRUE(services.start(app));
  auto window = app.fake_window("main");
  EXPECT_FALSE(window->is_visible()) << "hidden until the desktop has said";
  app.recorder().clear();

  app.fake_tray("main")->set_host(false);
  EXPECT_TRUE(window->is_visible());
  EXPECT_TRUE(window->minimized());
  EXPECT_THAT(app.calls(), ElementsAre("window.main.minimize",
                                       "window_state.restore main " + std::to_string(platform::kStateMaximized),
                                       "window.main.show"));
  EXPECT_FALSE(*services.model()->deferred_maximize.lock());
}

// With a host the window stays hidden to the tray, until the host goes away.
TEST_F(Setup, a_window_hidden_to_a_tray_host_comes_back_minimized_when_the_host_goes) {
  save_start_minimized();
  app.set_args({"qelora-desktop", "--autostart"});
  ASSERT_TRUE(services.start(app));
  auto window = app.fake_window("main");
  auto tray = app.fake_tray("main");
  app.recorder().clear();
  tray->set_host(true);
  EXPECT_FALSE(window->is_visible());
  EXPECT_THAT(app.calls(), IsEmpty());

  // Shown from the tray and closed to it again, then the panel quits.
  tray->left_click();
  ASSERT_EQ(window->config().handlers.on_close_requested(*window), platform::CloseDecision::Prevent);
  ASSERT_FALSE(window->is_visible());
  app.recorder().clear();
  tray->set_host(false);
  EXPECT_TRUE(window->is_visible());
  EXPECT_TRUE(window->minimized());
  EXPECT_THAT(app.calls(), ElementsAre("window.main.minimize", "window.main.show"));

  // A host that comes back leaves the minimized window where it is.
  app.recorder().clear();
  tray->set_host(true);
  EXPECT_THAT(app.calls(), IsEmpty());
}

TEST_F(Setup, a_loopback_web_address_is_granted_the_desktop_commands_before_the_window_exists) {
  set_environment({{"QEL_DESKTOP_WEB_URL", "http://localhost:5173/app/"}});
  ASSERT_TRUE(services.start(app));
  auto calls = app.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "add_capability loopback-web-app main http://localhost:5173 desktop-commands");
  EXPECT_EQ(calls[1], "create_window main");
}

TEST_F(Setup, refusals_of_the_shell_end_setup_with_its_error) {
  {
    fake::App app;
    ::app::DesktopServices services{with_closed_web_address()};
    app.fail("add_capability", "capability refused");
    EXPECT_EQ(shell_test::error_of(services.start(app)), "capability refused");
    EXPECT_THAT(app.calls(), Not(Contains("create_window main")));
  }
  fake::App app;
  ::app::DesktopServices services{with_closed_web_address()};
  app.fail("create_window", "no display");
  EXPECT_EQ(shell_test::error_of(services.start(app)), "no display");
  EXPECT_TRUE(services.model()) << "the model stays";
}

TEST_F(Setup, an_invalid_web_address_fails_setup_before_anything_uses_the_configuration) {
  set_environment({{"QEL_DESKTOP_WEB_URL", "http://192.168.1.5"}, {"QEL_DESKTOP_API_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(shell_test::error_of(services.start(app)),
            "QEL_DESKTOP_WEB_URL must use https outside debug builds except for loopback validation");
  EXPECT_TRUE(services.model()) << "the model stays";
  EXPECT_FALSE(app.fake_window("main"));
  EXPECT_THAT(app.calls(), Not(Contains(testing::StartsWith("add_capability"))));
  EXPECT_FALSE(services.engine());
}

TEST_F(Setup, the_run_configuration_is_resolved_once_and_handed_to_the_commands_and_the_sign_in) {
  set_environment({{"QEL_DESKTOP_WEB_URL", "http://127.0.0.1:9/app"},
                   {"QEL_DESKTOP_API_URL", "http://127.0.0.1:9/api"},
                   {"QEL_DESKTOP_RECOVERED_FROM_CRASH", "1"},
                   {"QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT", "2"}});
  ASSERT_TRUE(services.start(app));
  // What the environment says afterwards changes nothing: nothing reads it again.
  set_environment({});
  const context::RunConfig& run = services.commands().run;
  EXPECT_EQ(run.web_url, "http://127.0.0.1:9/app");
  EXPECT_EQ(run.api_url, "http://127.0.0.1:9/api");
  EXPECT_TRUE(run.relaunch.recovered_from_crash);
  EXPECT_EQ(run.relaunch.crash_recovery_attempt, 2u);
  EXPECT_EQ(run.update_endpoint.href().rfind("http://127.0.0.1:9/app/api/desktop-updates/", 0), 0u);
  const signin::SignInServices sign_in = services.sign_in_services();
  EXPECT_EQ(sign_in.run.web_url, "http://127.0.0.1:9/app");
  EXPECT_EQ(sign_in.run.api_url, "http://127.0.0.1:9/api");
}

TEST(ProcessEnvironment, reads_a_variable_as_its_bytes_and_none_when_unset) {
  ::setenv("QEL_TEST_PROCESS_ENVIRONMENT", " http://localhost:7777/ ", 1);
  EXPECT_EQ(::app::process_environment("QEL_TEST_PROCESS_ENVIRONMENT"), " http://localhost:7777/ ");
  ::unsetenv("QEL_TEST_PROCESS_ENVIRONMENT");
  EXPECT_EQ(::app::process_environment("QEL_TEST_PROCESS_ENVIRONMENT"), std::nullopt);
}

TEST_F(Setup, the_window_handlers_are_wired_to_the_shell) {
  ASSERT_TRUE(services.start(app));
  auto window = app.fake_window("main");
  auto& handlers = window->config().handlers;
  app.recorder().clear();

  handlers.on_title_changed(window->webview(), "  Markets  ");
  EXPECT_EQ(window->title(), "Markets");

  EXPECT_EQ(handlers.on_close_requested(*window), platform::CloseDecision::Prevent);
  EXPECT_FALSE(window->is_visible());

  EXPECT_FALSE(handlers.on_navigation(*base::url::Url::parse("mailto:a@b.example"), platform::NavigationFrame::Main,
                                      platform::UserGesture::Yes));
  EXPECT_TRUE(handlers.on_navigation(*base::url::Url::parse("https://qelora.trade/trade"),
                                     platform::NavigationFrame::Undetermined, platform::UserGesture::No));
  // Each press in the page, as the view reports it, allows one opening: the
  // new window, then the page sent outside.
  const auto press = [&] {
    const platform::UserInput input{std::chrono::steady_clock::now(), platform::UserInput::Target::Unknown};
    handlers.on_user_input(input);
    handlers.on_user_input({input.at, platform::UserInput::Target::Page});
  };
  press();
  handlers.on_new_window(*base::url::Url::parse("https://example.com/"), platform::UserGesture::Yes);
  press();
  handlers.on_page_load(window->webview(), *base::url::Url::parse("https://example.com/page"),
                        platform::PageLoadEvent::Started);
  EXPECT_THAT(app.calls(),
              ElementsAre("window.main.set_title Markets", "window.main.hide", "open_url mailto:a@b.example",
                          "open_url https://example.com/", "webview.main.navigate http://127.0.0.1:9/trade",
                          "open_url https://example.com/page"));
  EXPECT_THAT(app.windows(), testing::SizeIs(1));
}

TEST_F(Setup, a_second_launch_shows_the_main_window_again) {
  ASSERT_TRUE(services.start(app));
  shell::desktop_window_hide_to_tray(app);
  app.recorder().clear();
  shell::on_second_instance(app, services.sign_in_services(), {"qelora-desktop", "--autostart"}, "/home/user");
  EXPECT_THAT(app.calls(), ElementsAre("window.main.show", "window.main.unminimize", "window.main.set_focus"));
  EXPECT_TRUE(app.fake_window("main")->is_visible());
}

TEST_F(Setup, links_at_start_find_no_sign_in_and_later_deliveries_reach_the_pending_one) {
  save_start_minimized();
  app.set_args({"qelora-desktop", "--autostart"});
  app.set_deep_links_at_start({"qelora://desktop-login?code=C1&completion=Z", "qelora://other"});
  ASSERT_TRUE(services.start(app));
  auto state = services.model();
  EXPECT_FALSE(*state->pending_login.lock());
  EXPECT_FALSE(app.fake_window("main")->is_visible());  // the launch link shows nothing
  EXPECT_THAT(app.calls(), testing::Contains("on_open_urls"));

  *state->pending_login.lock() = desktop::PendingDesktopLogin{"C1", "V", std::nullopt};
  app.open_urls({"qelora://desktop-login?code=C1&completion=Z"});
  EXPECT_EQ((*state->pending_login.lock())->handed_back_completion, "Z");
  EXPECT_TRUE(app.fake_window("main")->is_visible());
}

TEST_F(Setup, fails_when_the_tray_cannot_be_made) {
  app.fail("create_tray", "no status area");
  EXPECT_EQ(shell_test::error_of(services.start(app)), "no status area");
  EXPECT_TRUE(app.fake_window("main")) << "the tray comes after the main window";
}

TEST(RunEvents, ready_and_exit_requested_change_nothing) {
  fake::App app;
  ::app::DesktopServices services;
  services.handle_run_event(app, {platform::RunEventKind::Ready, std::nullopt});
  services.handle_run_event(app, {platform::RunEventKind::ExitRequested, platform::kRestartExitCode});
  services.handle_run_event(app, {platform::RunEventKind::Exit, std::nullopt});
  EXPECT_THAT(app.calls(), IsEmpty());
}

// The restart that follows an installed update asks to exit with the
// greatest int; every other request, with a code or without, is an exit.
TEST(RunEvents, only_the_restart_code_is_a_restart_to_the_crash_supervisor) {
  auto word = [](std::optional<int> code) { return crash_recovery::intent_word(::app::exit_request_intent(code)); };
  EXPECT_EQ(word(2147483647), "restart");
  for (std::optional<int> code :
       {std::optional<int>(), std::optional<int>(0), std::optional<int>(1), std::optional<int>(101),
        std::optional<int>(-1), std::optional<int>(2147483646), std::optional<int>(-2147483647 - 1)})
    EXPECT_EQ(word(code), "clean_exit") << (code ? std::to_string(*code) : "no code");
}

// The exit requests as the shell delivers them, with the services' own
// registration held and its supervisor watching: the restart's word goes to
// the intent file before the supervisor is sent away; any other request
// leaves "clean_exit" there for the supervisor to read when the process ends.
TEST(RunEvents, an_exit_request_writes_its_word_to_the_watching_supervisor) {
  struct Row {
    std::optional<int> code;
    std::vector<std::string> words;  // after "armed"
  };
  const std::vector<Row> rows = {
      {platform::kRestartExitCode, {"restart\n", "update_handoff\n"}},
      {0, {"clean_exit\n"}},
      {std::nullopt, {"clean_exit\n"}},
  };
  for (const Row& row : rows) {
    const std::string name = row.code ? std::to_string(*row.code) : "no code";
    fake::App app;
    app.set_executable_path(QEL_TEST_SUPERVISOR);
    ::app::DesktopServices services{with_closed_web_address()};
    ASSERT_TRUE(services.start(app));
    const std::shared_ptr<crash_recovery::Registration> registration = *services.model()->crash_registration.lock();
    ASSERT_TRUE(registration) << "no supervisor watches";
    const std::filesystem::path intent = registration->intent_path();

    services.handle_run_event(app, {platform::RunEventKind::ExitRequested, row.code});
    std::vector<std::string> expected{"armed\n"};
    expected.insert(expected.end(), row.words.begin(), row.words.end());
    EXPECT_EQ(intent_words(intent), expected) << name;
    if (row.code == platform::kRestartExitCode) {
      EXPECT_FALSE(*services.model()->crash_registration.lock()) << "the registration is let go";
      EXPECT_NE(registration->supervisor().try_wait().value(), std::nullopt) << "the supervisor has left";
    } else {
      EXPECT_EQ(test_support::read_file(intent), "clean_exit\n") << name;
      EXPECT_EQ(registration->supervisor().try_wait().value(), std::nullopt) << name << ": still watching";
      ASSERT_TRUE(registration->stop_for_update());  // this process goes on: the supervisor leaves now
    }
  }
}

}  // namespace

namespace {

#if defined(QEL_THREAD_CHECKS) && QEL_THREAD_CHECKS
// What the platform allows on the main thread only fails the test when called
// from another thread; the same call in a function posted to the main thread
// is fine.
TEST(MainThreadOnly, calls_from_another_thread_abort_and_posted_ones_do_not) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::pair<std::string, std::function<void(fake::App&)>>> calls = {
      {"window", [](fake::App& app) { (void)app.window("main"); }},
      {"tray", [](fake::App& app) { (void)app.tray("main"); }},
      {"create_window", [](fake::App& app) { (void)app.create_window({}); }},
      {"show", [](fake::App& app) { (void)app.fake_window("main")->show(); }},
      {"eval", [](fake::App& app) { (void)app.fake_window("main")->webview().eval("1"); }},
      {"set_tooltip", [](fake::App& app) { (void)app.fake_tray("main")->set_tooltip("x"); }},
      {"hide_to_tray", [](fake::App& app) { shell::desktop_window_hide_to_tray(app); }},
  };
  for (const auto& [name, call] : calls) {
    fake::App app;
    app.add_window("main");
    app.add_tray("main");
    EXPECT_DEATH(std::thread([&] { call(app); }).join(), "must run on the main thread") << name;
    std::thread([&] { app.post_and_wait([&] { call(app); }); }).join();
  }
}
#endif

}  // namespace
