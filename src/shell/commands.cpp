#include "shell/commands.h"

#include <array>
#include <exception>
#include <utility>

#include "base/json/write.h"
#include "base/runtime/runtime.h"
#include "base/url/url.h"
#include "context/values.h"
#include "desktop/desktop_state.h"
#include "desktop/routes.h"
#include "desktop/settings.h"
#include "engine/commands.h"
#include "notifications/notifications.h"
#include "platform/thread_check.h"
#include "shell/bootstrap.h"
#include "shell/navigation.h"
#include "shell/settings_service.h"
#include "shell/window.h"
#include "signin/desktop_login.h"
#include "tray/tray.h"
#include "updates/desktop_update.h"
#include "watchdog/ping.h"

namespace shell {

using desktop::DesktopNavigationUpdate;
using desktop::DesktopSettingsPatch;
using desktop::DesktopSettingsResponse;
using desktop::DesktopState;
using desktop::read_desktop_navigation_update;
using desktop::read_desktop_settings_patch;
using notifications::desktop_notification_show;
using notifications::DesktopNotification;
using notifications::read_desktop_notification;
using signin::desktop_login_start_browser_login;
using tray::desktop_tray_menu_state;
using tray::desktop_tray_menu_toggle;
using tray::desktop_tray_set_tooltip;
using tray::DesktopTrayMenuToggle;
using tray::read_desktop_tray_menu_toggle;

// The message of a missing injected value names its key; the text is the
// channel's own for a value nobody provided.
base::Result<std::shared_ptr<DesktopState>> CommandInputs::state() const {
  if (m_services.state) return m_services.state;
  return base::fail(argument_error("state", "state not managed"));
}

base::Result<std::shared_ptr<engine::Engine>> CommandInputs::engine() const {
  if (m_services.engine) return m_services.engine;
  return base::fail(argument_error("engine", "state not managed"));
}

updates::UpdateServices CommandInputs::update_services() const {
  updates::UpdateServices services{m_services.updater, {}, m_services.crash_recovery, m_services.run.update_endpoint};
  if (m_services.engine) services.stop_engine = [engine = m_services.engine] { engine->stop(); };
  return services;
}

signin::SignInServices CommandInputs::sign_in_services(std::shared_ptr<desktop::DesktopState> state) const {
  signin::MainWindowActions window = sign_in_window_actions(state);
  return {std::move(state), std::move(window), m_services.login, m_services.run};
}

std::string CommandInputs::argument_error(std::string_view key, std::string_view reason) const {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += m_call.command;
  text += "`: ";
  text += reason;
  return text;
}

const base::json::Value* CommandInputs::find(std::string_view key) const {
  if (!m_call.args.is_object()) return nullptr;
  auto it = m_call.args.find(key);
  return it == m_call.args.end() ? nullptr : &*it;
}

std::string CommandInputs::missing_key(std::string_view key) const {
  return "command " + m_call.command + " missing required key " + std::string(key);
}

namespace {

constexpr std::string_view kNull = "null";

CommandReply reply_null() { return std::string(kNull); }

CommandReply reply(const DesktopSettingsResponse& response) { return base::json::compact(to_json(response)); }

CommandReply bootstrap(const CommandInputs& in) {
  auto state = in.state();
  if (!state) return base::fail(state.error());
  auto result = desktop_bootstrap(**state, in.run());
  if (!result) return base::fail(result.error());
  return to_json(*result);
}

// The launcher hands the window over to the web address itself, but a page's
// move to a port browsers refuse is dropped without a word, which would leave
// the launcher on screen for good: the host sends the window there, and the
// view shows the address with why it cannot be opened.
CommandReply launcher_bootstrap(const CommandInputs& in) {
  auto state = in.state();
  if (!state) return base::fail(state.error());
  auto result = desktop_bootstrap(**state, in.run());
  if (!result) return base::fail(result.error());
  if (auto web = base::url::Url::parse(result->web_url); web && base::url::has_bad_port(*web)) {
    if (auto window = in.app().window(in.window_label())) (void)window->webview().navigate(result->web_url);
  }
  return to_json(*result);
}

CommandReply settings_get(const CommandInputs& in) {
  auto state = in.state();
  if (!state) return base::fail(state.error());
  auto result = desktop_settings_get(**state);
  if (!result) return base::fail(result.error());
  return reply(*result);
}

CommandReply settings_set(const CommandInputs& in) {
  auto state = in.state();
  if (!state) return base::fail(state.error());
  auto patch = in.argument<DesktopSettingsPatch>("patch", read_desktop_settings_patch);
  if (!patch) return base::fail(patch.error());
  auto result = desktop_settings_set(in.app(), **state, *patch);
  if (!result) return base::fail(result.error());
  return reply(*result);
}

CommandReply window_open(const CommandInputs& in) {
  desktop_window_open(in.app(), in.services_state());
  return reply_null();
}

CommandReply window_hide_to_tray(const CommandInputs& in) {
  desktop_window_hide_to_tray(in.app());
  return reply_null();
}

CommandReply window_quit(const CommandInputs& in) {
  quit_app(in.app(), in.services_state());
  return reply_null();
}

CommandReply browser_open_url(const CommandInputs& in) {
  auto url = in.argument<std::string>("url");
  if (!url) return base::fail(url.error());
  if (auto opened = desktop_browser_open_url(in.app(), *url, in.run()); !opened) return base::fail(opened.error());
  return reply_null();
}

CommandReply runtime_watchdog_ping(const CommandInputs& in) {
  auto state = in.state();
  if (!state) return base::fail(state.error());
  auto ping = in.argument<watchdog::DesktopRuntimeWatchdogPing>("ping", watchdog::read_desktop_runtime_watchdog_ping);
  if (!ping) return base::fail(ping.error());
  auto status = watchdog::desktop_runtime_watchdog_ping(**state, *ping);
  if (!status) return base::fail(status.error());
  return watchdog::to_json(*status);
}

CommandReply navigation_update(const CommandInputs& in) {
  auto state = in.state();
  if (!state) return base::fail(state.error());
  auto update = in.argument<DesktopNavigationUpdate>("update", read_desktop_navigation_update);
  if (!update) return base::fail(update.error());
  if (auto done = desktop_navigation_update(in.app(), **state, *update); !done) return base::fail(done.error());
  return reply_null();
}

// The page's engine commands: the engine host is looked up under the key
// `engine`, then the engine's own handlers run (their waits on the blocking pool).
asio::awaitable<CommandReply> engine_power(const CommandInputs& in) {
  auto host = in.engine();
  if (!host) co_return base::fail(host.error());
  auto power = in.argument<base::json::Value>("power");
  if (!power) co_return base::fail(power.error());
  auto task = engine::desktop_engine_power(in.app().runtime(), **host, std::move(*power));
  co_return co_await std::move(task);
}

asio::awaitable<CommandReply> engine_wake(const CommandInputs& in) {
  auto host = in.engine();
  if (!host) co_return base::fail(host.error());
  auto wake = in.argument<base::json::Value>("wake");
  if (!wake) co_return base::fail(wake.error());
  auto task = engine::desktop_engine_wake(in.app().runtime(), **host, std::move(*wake));
  co_return co_await std::move(task);
}

asio::awaitable<CommandReply> engine_seed(const CommandInputs& in) {
  auto host = in.engine();
  if (!host) co_return base::fail(host.error());
  auto identity = in.argument<engine::EngineIdentity>("identity", engine::read_engine_identity);
  if (!identity) co_return base::fail(identity.error());
  auto task = engine::desktop_engine_seed(in.app().runtime(), **host, std::move(*identity));
  co_return co_await std::move(task);
}

asio::awaitable<CommandReply> engine_identity(const CommandInputs& in) {
  auto host = in.engine();
  if (!host) co_return base::fail(host.error());
  auto task = engine::desktop_engine_identity(in.app().runtime(), **host);
  co_return co_await std::move(task);
}

CommandReply engine_session_changed(const CommandInputs& in) {
  auto host = in.engine();
  if (!host) return base::fail(host.error());
  return engine::desktop_engine_session_changed(**host);
}

// The tray, notification and sign-in commands: the modules' own operations
// on the arguments the dispatcher read.
CommandReply tray_menu_state_command(const CommandInputs& in) {
  auto state = in.state();
  if (!state) return base::fail(state.error());
  auto reply = desktop_tray_menu_state(**state);
  if (!reply) return base::fail(std::move(reply.error()));
  return base::json::compact(to_json(*reply));
}

CommandReply tray_menu_toggle_command(const CommandInputs& in) {
  auto state = in.state();
  if (!state) return base::fail(state.error());
  auto toggle = in.argument<DesktopTrayMenuToggle>("toggle", read_desktop_tray_menu_toggle);
  if (!toggle) return base::fail(toggle.error());
  auto reply = desktop_tray_menu_toggle(in.app(), **state, apply_desktop_settings_patch, *toggle);
  if (!reply) return base::fail(std::move(reply.error()));
  return base::json::compact(to_json(*reply));
}

CommandReply tray_set_tooltip_command(const CommandInputs& in) {
  auto text = in.optional_argument<std::string>("text");
  if (!text) return base::fail(text.error());
  if (auto set = desktop_tray_set_tooltip(in.app(), *text); !set) return base::fail(set.error());
  return std::string("null");
}

CommandReply notification_show_command(const CommandInputs& in) {
  auto notification = in.argument<DesktopNotification>("notification", read_desktop_notification);
  if (!notification) return base::fail(notification.error());
  if (auto shown = desktop_notification_show(in.app(), *notification); !shown) return base::fail(shown.error());
  return std::string("null");
}

asio::awaitable<CommandReply> desktop_login_start_browser_login_command(const CommandInputs& inputs) {
  auto state = inputs.state();
  if (!state) co_return base::fail(state.error());
  auto task = desktop_login_start_browser_login(inputs.app(), **state, inputs.sign_in_services(*state));
  auto response = co_await std::move(task);
  if (!response) co_return base::fail(response.error());
  co_return to_json(*response);
}

using UpdateOperation = asio::awaitable<base::Result<updates::DesktopUpdateStatus>> (*)(platform::App&, DesktopState&,
                                                                                        updates::UpdateServices);

asio::awaitable<CommandReply> run_update_operation(const CommandInputs& in, UpdateOperation operation) {
  auto state = in.state();
  if (!state) co_return base::fail(state.error());
  std::shared_ptr<DesktopState> shared = *state;
  auto task = operation(in.app(), *shared, in.update_services());
  auto status = co_await std::move(task);
  if (!status) co_return base::fail(status.error());
  co_return base::json::compact(updates::to_json(*status));
}

asio::awaitable<CommandReply> update_check(const CommandInputs& in) {
  return run_update_operation(in, updates::desktop_update_check);
}

asio::awaitable<CommandReply> update_install(const CommandInputs& in) {
  return run_update_operation(in, updates::desktop_update_install);
}

using enum CommandMode;

constexpr std::array<DesktopCommand, 22> kCommands = {{
    {context::command::kDesktopBootstrap, Sync, launcher_bootstrap},
    {context::command::kDesktopInfo, Sync, bootstrap},
    {context::command::kDesktopSettingsGet, Sync, settings_get},
    {context::command::kDesktopSettingsSet, Sync, settings_set},
    {context::command::kDesktopTrayMenuState, Sync, tray_menu_state_command},
    {context::command::kDesktopTrayMenuToggle, Sync, tray_menu_toggle_command},
    {context::command::kDesktopTraySetTooltip, Sync, tray_set_tooltip_command},
    {context::command::kDesktopWindowOpen, Sync, window_open},
    {context::command::kDesktopWindowHideToTray, Sync, window_hide_to_tray},
    {context::command::kDesktopWindowQuit, Sync, window_quit},
    {context::command::kDesktopBrowserOpenUrl, Sync, browser_open_url},
    {context::command::kDesktopUpdateCheck, Async, nullptr, update_check},
    {context::command::kDesktopUpdateInstall, Async, nullptr, update_install},
    {context::command::kDesktopLoginStartBrowserLogin, Async, nullptr, desktop_login_start_browser_login_command},
    {context::command::kDesktopRuntimeWatchdogPing, Sync, runtime_watchdog_ping},
    {context::command::kDesktopNavigationUpdate, Sync, navigation_update},
    {context::command::kDesktopNotificationShow, Sync, notification_show_command},
    {context::command::kDesktopEngineIdentity, Async, nullptr, engine_identity},
    {context::command::kDesktopEngineSeed, Async, nullptr, engine_seed},
    {context::command::kDesktopEngineWake, Async, nullptr, engine_wake},
    {context::command::kDesktopEnginePower, Async, nullptr, engine_power},
    {context::command::kDesktopEngineSessionChanged, Sync, engine_session_changed},
}};

void settle(platform::Responder& responder, CommandReply result) {
  if (result)
    responder.resolve(std::move(*result));
  else
    responder.reject(std::move(result.error()));
}

// An exception escaping a handler is a fault in it; the page still gets an
// answer instead of a promise left hanging.
std::string handler_failure(const std::string& command, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return "command " + command + " failed: " + e.what();
  } catch (...) {
    return "command " + command + " failed";
  }
}

void run_sync(SyncCommandHandler handler, const CommandServices& services, platform::App& app,
              const platform::CommandCall& call) {
  CommandReply result;
  try {
    result = handler(CommandInputs(services, app, call));
  } catch (...) {
    result = base::fail(handler_failure(call.command, std::current_exception()));
  }
  settle(*call.responder, std::move(result));
}

// GCC 12 warns that the coroutine frame is freed with a mismatched operator
// delete (-Wmismatched-new-delete): a known false positive for Asio's
// awaitable frames, whose operator new and delete are a matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void spawn_async(AsyncCommandHandler handler, const CommandServices& services, platform::App& app,
                 platform::CommandCall call) {
  // The runtime keeps this callable, and with it the call and the services it
  // was made with, alive until the task ends.
  app.runtime().spawn([handler, services, shell_app = &app, call = std::move(call)]() -> asio::awaitable<void> {
    CommandInputs inputs(services, *shell_app, call);
    CommandReply result;
    try {
      result = co_await handler(inputs);
    } catch (...) {
      result = base::fail(handler_failure(call.command, std::current_exception()));
    }
    settle(*call.responder, std::move(result));
  });
}
#pragma GCC diagnostic pop

}  // namespace

std::span<const DesktopCommand> desktop_commands() { return kCommands; }

const DesktopCommand* find_command(std::span<const DesktopCommand> table, std::string_view name) {
  for (const auto& command : table)
    if (command.name == name) return &command;
  return nullptr;
}

bool dispatch_command(std::span<const DesktopCommand> table, const CommandServices& services, platform::App& app,
                      platform::CommandCall& call) {
  const DesktopCommand* command = find_command(table, call.command);
  if (!command || !command->served() || !call.responder) return false;
  switch (command->mode) {
    case CommandMode::Sync:
      run_sync(command->sync, services, app, call);
      return true;
    case CommandMode::Async:
      spawn_async(command->async, services, app, std::move(call));
      return true;
  }
  return false;
}

bool invoke_desktop_command(const CommandServices& services, platform::App& app, platform::CommandCall& call) {
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  return dispatch_command(kCommands, services, app, call);
}

platform::CommandDispatcher desktop_command_dispatcher(const CommandServices& services) {
  return [&services](platform::App& app, platform::CommandCall& call) {
    return invoke_desktop_command(services, app, call);
  };
}

}  // namespace shell
