#include "shell/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/runtime/runtime.h"
#include "context/values.h"
#include "desktop/desktop_state.h"
#include "desktop/settings.h"
#include "fake_app.h"
#include "helpers.h"
#include "shell/bridge/bridge.h"
#include "shell/window.h"
#include "tray/tray.h"

namespace {

using nlohmann::json;
using shell_test::RecordingResponder;

struct Call {
  bool taken;
  std::shared_ptr<RecordingResponder> responder;
};

Call invoke(const shell::CommandServices& services, platform::App& app, std::string command,
            nlohmann::json args = nlohmann::json::object()) {
  auto responder = std::make_shared<RecordingResponder>();
  platform::CommandCall call{std::move(command), "main", std::move(args), responder};
  bool taken = shell::invoke_desktop_command(services, app, call);
  return {taken, responder};
}

class Dispatcher : public ::testing::Test {
 protected:
  void manage_state(desktop::DesktopSettings settings = {}) {
    state = std::make_shared<desktop::DesktopState>(std::move(settings));
    services.state = state;
  }

  fake::App app;
  std::shared_ptr<desktop::DesktopState> state;
  // What the composition root hands the dispatcher; no model until manage_state.
  shell::CommandServices services{.run = context::built_in_run_config()};
};

// The permission `desktop-commands` lists the table's names in the table's
// order; the commands that wait on the network, the engine or the installer
// run as tasks, the others on the main thread.
TEST(CommandTable, names_the_rows_in_order_and_runs_the_waiting_commands_as_tasks) {
  auto table = shell::desktop_commands();
  auto names = shell::desktop_command_names();
  ASSERT_EQ(names.size(), table.size());
  std::set<std::string_view> distinct;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(names[i], table[i].name) << i;
    EXPECT_TRUE(distinct.insert(table[i].name).second) << table[i].name << " has two rows";
  }
  const std::set<std::string_view> async = {
      "desktop_update_check",    "desktop_update_install", "desktop_login_start_browser_login",
      "desktop_engine_identity", "desktop_engine_seed",    "desktop_engine_wake",
      "desktop_engine_power"};
  for (std::string_view name : async) EXPECT_NE(shell::find_command(table, name), nullptr) << name;
  for (const auto& command : table)
    EXPECT_EQ(std::holds_alternative<shell::AsyncCommandHandler>(command.handler), async.contains(command.name))
        << command.name;
}

// The page bridge as the host injects it: every command it names is one of
// the table, and each command is either sent by the bridge (a member, the
// route report) or one the pages call themselves (the launcher's start, the
// tray menu's own page controls).
TEST(CommandTable, the_bridge_names_only_table_commands_and_reaches_every_command_pages_do_not_call) {
  const std::string script(shell::desktop_bridge_script());
  std::set<std::string> named;
  const std::regex name(R"re("(desktop_[a-z_]*)")re");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), name); it != std::sregex_iterator(); ++it)
    named.insert((*it)[1].str());
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(script.find("QEL_BRIDGE_MEMBERS"), std::string::npos) << "the members are written in";

  const std::set<std::string> called_by_pages = {"desktop_bootstrap", "desktop_tray_menu_state",
                                                 "desktop_tray_menu_toggle"};
  std::set<std::string> table;
  for (const auto& command : shell::desktop_commands()) table.emplace(command.name);
  for (const auto& command : named) EXPECT_TRUE(table.contains(command)) << command << " is named by the bridge";
  for (const auto& command : table) EXPECT_NE(named.contains(command), called_by_pages.contains(command)) << command;
}

TEST_F(Dispatcher, names_that_differ_in_case_or_length_are_left_untaken) {
  manage_state();
  for (const char* name : {"Desktop_bootstrap", "DESKTOP_INFO", "desktop_bootstrap ", " desktop_info",
                           "desktop_bootstrapx", "desktop_settings", "desktop_settings_", "desktop_nope", ""}) {
    auto call = invoke(services, app, name);
    EXPECT_FALSE(call.taken) << '"' << name << '"';
    EXPECT_EQ(call.responder->settled(), 0) << name;
  }
}

TEST_F(Dispatcher, a_missing_state_fails_with_the_state_argument_error_before_any_argument) {
  for (const char* name : {"desktop_bootstrap", "desktop_info", "desktop_settings_get", "desktop_settings_set",
                           "desktop_navigation_update"}) {
    auto call = invoke(services, app, name);  // no `patch` / `update` either: the state is taken first
    ASSERT_TRUE(call.taken) << name;
    EXPECT_EQ(call.responder->rejected(),
              "invalid args `state` for command `" + std::string(name) + "`: state not managed");
  }
}

TEST_F(Dispatcher, argument_errors_name_the_command_and_the_key) {
  manage_state();
  using nlohmann::json;
  auto patch_error = desktop::read_desktop_settings_patch(json("bogus")).error();
  auto update_error = desktop::read_desktop_navigation_update(json(5)).error();
  struct Row {
    const char* command;
    json args;
    std::string expected;
  } rows[] = {
      {"desktop_settings_set", json::object(),
       "invalid args `patch` for command `desktop_settings_set`: command desktop_settings_set missing required key "
       "patch"},
      {"desktop_settings_set",
       {{"patch", "bogus"}},
       "invalid args `patch` for command `desktop_settings_set`: " + patch_error},
      {"desktop_settings_set",
       {{"patch", {{"closeToTray", "yes"}}}},
       "invalid args `patch` for command `desktop_settings_set`: " +
           desktop::read_desktop_settings_patch(json{{"closeToTray", "yes"}}).error()},
      {"desktop_navigation_update",
       {{"route", "/trade"}},
       "invalid args `update` for command `desktop_navigation_update`: command desktop_navigation_update missing "
       "required key update"},
      {"desktop_navigation_update",
       {{"update", 5}},
       "invalid args `update` for command `desktop_navigation_update`: " + update_error},
      {"desktop_browser_open_url", json::object(),
       "invalid args `url` for command `desktop_browser_open_url`: command desktop_browser_open_url missing "
       "required key url"},
      {"desktop_browser_open_url",
       {{"url", 5}},
       "invalid args `url` for command `desktop_browser_open_url`: invalid type: integer 5, expected a string"},
      {"desktop_browser_open_url",
       {{"url", nullptr}},
       "invalid args `url` for command `desktop_browser_open_url`: invalid type: null, expected a string"},
  };
  for (const auto& row : rows) {
    app.recorder().clear();
    auto call = invoke(services, app, row.command, row.args);
    ASSERT_TRUE(call.taken);
    EXPECT_EQ(call.responder->rejected(), row.expected) << row.args.dump();
    EXPECT_TRUE(app.calls().empty()) << "the handler must not run";
  }
  EXPECT_EQ(state->settings.lock()->close_to_tray, true);
}

TEST_F(Dispatcher, bootstrap_replies_compact_json_in_declaration_order_and_info_gives_the_same) {
  desktop::DesktopSettings settings;
  settings.last_route = "/portfolio?tab=open";
  manage_state(settings);
  auto bootstrap = invoke(services, app, "desktop_bootstrap");
  auto info = invoke(services, app, "desktop_info", {{"ignored", true}});
  EXPECT_EQ(bootstrap.responder->resolved(),
            R"({"available":true,"platform":"linux","webUrl":"https://qelora.trade/portfolio?tab=open",)"
            R"("apiUrl":"https://api.qelora.trade","crashRecoveryAvailable":false,"recoveredFromCrash":false,)"
            R"("crashRecoveryAttempt":null})");
  EXPECT_EQ(info.responder->resolved(), bootstrap.responder->resolved());

  // The addresses and flags are the run's the services were handed.
  services.run = shell_test::run_for("http://localhost:5173", "http://127.0.0.1:9000");
  services.run.relaunch = {.recovered_from_crash = true, .crash_recovery_attempt = 2u};
  auto relaunched = invoke(services, app, "desktop_info");
  EXPECT_EQ(relaunched.responder->resolved(),
            R"({"available":true,"platform":"linux","webUrl":"http://localhost:5173/portfolio?tab=open",)"
            R"("apiUrl":"http://127.0.0.1:9000","crashRecoveryAvailable":false,"recoveredFromCrash":true,)"
            R"("crashRecoveryAttempt":2})");
}

TEST_F(Dispatcher, settings_get_and_settings_set_reach_their_own_handlers) {
  manage_state();
  auto get = invoke(services, app, "desktop_settings_get", {{"patch", {{"closeToTray", false}}}});
  EXPECT_EQ(
      get.responder->resolved(),
      R"({"available":true,"platform":"linux","startWithWindows":false,"startMinimized":false,"closeToTray":true})");
  EXPECT_TRUE(state->settings.lock()->close_to_tray) << "get must not apply a patch";

  auto set = invoke(services, app, "desktop_settings_set",
                    nlohmann::json::parse(R"({"patch":{"closeToTray":false},"other":1})"));
  EXPECT_EQ(
      set.responder->resolved(),
      R"({"available":true,"platform":"linux","startWithWindows":false,"startMinimized":false,"closeToTray":false})");
  EXPECT_FALSE(state->settings.lock()->close_to_tray);
}

TEST_F(Dispatcher, commands_without_a_value_resolve_with_null) {
  manage_state();
  app.add_window("main");
  app.add_tray("main");
  struct Row {
    const char* command;
    nlohmann::json args;
    const char* effect;
  } rows[] = {
      {"desktop_window_open", nlohmann::json::object(), "window.main.show"},
      {"desktop_window_hide_to_tray", nlohmann::json::object(), "window.main.hide"},
      {"desktop_navigation_update", {{"update", {{"route", "/markets"}}}}, nullptr},
      {"desktop_browser_open_url", {{"url", "https://qelora.trade/help"}}, "open_url https://qelora.trade/help"},
      {"desktop_window_quit", nlohmann::json::object(), "exit 0"},
  };
  for (const auto& row : rows) {
    app.recorder().clear();
    auto call = invoke(services, app, row.command, row.args);
    EXPECT_EQ(call.responder->resolved(), "null") << row.command;
    if (row.effect) {
      auto calls = app.calls();
      EXPECT_NE(std::find(calls.begin(), calls.end(), row.effect), calls.end()) << row.command;
    }
  }
  EXPECT_EQ(state->settings.lock()->last_route, "/markets");
}

TEST_F(Dispatcher, window_commands_reply_null_without_a_window) {
  for (const char* name : {"desktop_window_open", "desktop_window_hide_to_tray"})
    EXPECT_EQ(invoke(services, app, name).responder->resolved(), "null") << name;
}

TEST_F(Dispatcher, handler_messages_reject_with_the_message_itself) {
  manage_state();
  auto foreign = invoke(services, app, "desktop_browser_open_url", {{"url", "https://qelora.trade.evil.example/"}});
  EXPECT_EQ(foreign.responder->rejected(), "Desktop browser URLs must stay on the configured Qelora origin");

  shell_test::poison(state->settings);
  for (const char* name : {"desktop_bootstrap", "desktop_info", "desktop_settings_get"})
    EXPECT_EQ(invoke(services, app, name).responder->rejected(), "Desktop settings lock is unavailable") << name;
  EXPECT_EQ(invoke(services, app, "desktop_settings_set", {{"patch", nlohmann::json::object()}}).responder->rejected(),
            "Desktop settings lock is unavailable");
}

// A table of its own shows how the dispatcher runs handlers, without the desktop commands.
shell::CommandReply throwing_handler(const shell::CommandInputs&) { throw std::runtime_error("boom"); }

asio::awaitable<shell::CommandReply> async_echo(const shell::CommandInputs& inputs) {
  auto text = inputs.argument<std::string>();
  if (!text) co_return base::fail(text.error());
  co_await inputs.app().runtime().sleep(std::chrono::milliseconds(20));
  auto worker = inputs.app().runtime().on_worker_thread();
  co_return std::string(worker ? "\"on a worker: " : "\"elsewhere: ") + *text + "\"";
}

asio::awaitable<shell::CommandReply> async_refuses(const shell::CommandInputs&) { co_return base::fail("refused"); }

constexpr shell::DesktopCommand kTestTable[] = {
    {"throws", throwing_handler},
    {"echo", async_echo, "text"},
    {"refuses", async_refuses},
};

Call dispatch(platform::App& app, std::string command, nlohmann::json args = nlohmann::json::object()) {
  auto responder = std::make_shared<RecordingResponder>();
  platform::CommandCall call{std::move(command), "main", std::move(args), responder};
  const shell::CommandServices services{.run = context::built_in_run_config()};
  bool taken = shell::dispatch_command(kTestTable, services, app, call);
  return {taken, responder};
}

bool wait_settled(const RecordingResponder& responder) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (responder.settled() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return responder.settled() == 1;
}

TEST(DispatchCommand, an_exception_escaping_a_handler_still_settles_the_call) {
  fake::App app;
  auto call = dispatch(app, "throws");
  EXPECT_TRUE(call.taken);
  EXPECT_EQ(call.responder->rejected(), "command throws failed: boom");
}

TEST(DispatchCommand, async_commands_answer_from_the_runtime_without_blocking_the_caller) {
  fake::App app;
  auto echo = dispatch(app, "echo", {{"text", "hi"}});
  EXPECT_TRUE(echo.taken);
  EXPECT_EQ(echo.responder->settled(), 0) << "the dispatcher returns before the task completes";
  ASSERT_TRUE(wait_settled(*echo.responder));
  EXPECT_EQ(echo.responder->resolved(), "\"on a worker: hi\"");

  auto missing = dispatch(app, "echo");
  ASSERT_TRUE(wait_settled(*missing.responder));
  EXPECT_EQ(missing.responder->rejected(),
            "invalid args `text` for command `echo`: command echo missing required key text");

  auto refused = dispatch(app, "refuses");
  ASSERT_TRUE(wait_settled(*refused.responder));
  EXPECT_EQ(refused.responder->rejected(), "refused");
}

// The four rows of the dispatcher, with their argument keys and reply forms.
TEST(TrayAndNotificationCommands, answer_through_the_dispatcher) {
  fake::App app;
  auto state = std::make_shared<desktop::DesktopState>();
  shell::CommandServices services{.state = state, .run = context::built_in_run_config()};
  app.add_window("main");
  ASSERT_TRUE(tray::setup_tray(app, state, shell::tray_actions(state)));
  auto call = [&](std::string command, json args) {
    auto responder = std::make_shared<shell_test::RecordingResponder>();
    platform::CommandCall c{std::move(command), "main", std::move(args), responder};
    EXPECT_TRUE(shell::invoke_desktop_command(services, app, c));
    return responder;
  };
  EXPECT_EQ(
      call("desktop_tray_menu_toggle", {{"toggle", json::array({"close_to_tray"})}})->resolved(),
      R"({"available":true,"platform":"linux","startWithWindows":false,"startMinimized":false,"closeToTray":false})");
  EXPECT_EQ(
      call("desktop_tray_menu_state", json::object())->resolved(),
      R"({"startWithWindows":{"checked":false,"enabled":true},"startMinimized":{"checked":false,"enabled":false},)"
      R"("closeToTray":{"checked":false,"enabled":true}})");
  EXPECT_EQ(call("desktop_tray_menu_toggle", {{"toggle", {{"itemId", "quit"}}}})->rejected(),
            "Unsupported tray menu item 'quit'");
  EXPECT_EQ(call("desktop_tray_menu_toggle", json::object())->rejected(),
            "invalid args `toggle` for command `desktop_tray_menu_toggle`: command desktop_tray_menu_toggle missing "
            "required key toggle");

  EXPECT_EQ(call("desktop_tray_set_tooltip", {{"text", "Qelora: 3 alerts"}})->resolved(), "null");
  EXPECT_EQ(app.fake_tray("main")->tooltip(), "Qelora: 3 alerts");
  EXPECT_EQ(call("desktop_tray_set_tooltip", {{"text", nullptr}})->resolved(), "null");
  EXPECT_EQ(app.fake_tray("main")->tooltip(), std::nullopt);
  EXPECT_EQ(call("desktop_tray_set_tooltip", {{"text", 5}})->rejected(),
            "invalid args `text` for command `desktop_tray_set_tooltip`: invalid type: integer 5, expected a string");

  EXPECT_EQ(call("desktop_notification_show", {{"notification", json::array({" Hi ", " there "})}})->resolved(),
            "null");
  EXPECT_EQ(app.recorder().calls_starting_with("notify"), std::vector<std::string>{"notify Hi | there"});
  EXPECT_EQ(call("desktop_notification_show", {{"notification", {{"title", "\n"}, {"body", ""}}}})->rejected(),
            "A desktop notification needs a title");
}

}  // namespace
