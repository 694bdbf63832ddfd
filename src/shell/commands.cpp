/*
 * Holds the table of desktop commands the page may call and dispatches each call to its row. Every
 * handler is wrapped by row<> according to its signature: returning an awaitable makes it async,
 * and a second parameter names the injected value (the state or the engine host), which is fetched
 * before the handler runs. dispatch_command finds the row by name, then either runs a sync handler
 * at once or spawns an async one as a task on the app runtime. Either way, a thrown exception
 * becomes a rejection, and the responder is settled once. Compile-time checks keep the rows'
 * bridge members in step with the namespace list the page script is built from.
 */
#include "shell/commands.h"

#include <array>
#include <exception>
#include <type_traits>
#include <utility>

#include "base/json/write.h"
#include "base/runtime/runtime.h"
#include "base/url/url.h"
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
  // A null state pointer fails with the argument-error text for key `state`, e.g. "invalid args
  // `state` for command `desktop_settings_get`: state not managed".
  if (m_services.state) return m_services.state;
  return base::fail(argument_error("state", "state not managed"));
}

base::Result<std::shared_ptr<engine::Engine>> CommandInputs::engine() const {
  // Same rule for the engine host: the key is `engine` and the reason text is unchanged.
  if (m_services.engine) return m_services.engine;
  return base::fail(argument_error("engine", "state not managed"));
}

updates::UpdateServices update_services(const CommandServices& services) {
  updates::UpdateServices update{services.updater, {}, services.crash_recovery, services.run.update_endpoint};
  // The stop hook stays empty when no engine was injected; otherwise it captures the shared engine
  // pointer, which keeps the engine alive as long as the hook does.
  if (services.engine) update.stop_engine = [engine = services.engine] { engine->stop(); };
  return update;
}

// Forwards to the free function so both paths build the update services the same way.
updates::UpdateServices CommandInputs::update_services() const { return shell::update_services(m_services); }

signin::SignInServices CommandInputs::sign_in_services(std::shared_ptr<desktop::DesktopState> state) const {
  // The window actions are built on their own line from `state` before it is moved into the
  // result.
  signin::MainWindowActions window = sign_in_window_actions(state);
  return {std::move(state), std::move(window), m_services.login, m_services.run};
}

// Builds e.g. "invalid args `patch` for command `desktop_settings_set`: <reason>", with the key
// and reason inserted as given.
std::string CommandInputs::argument_error(std::string_view key, std::string_view reason) const {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += m_call.command;
  text += "`: ";
  text += reason;
  return text;
}

const base::json::Value* CommandInputs::find() const {
  // Arguments that are not a JSON object have no keys, so the lookup yields null, the same as for
  // an absent key; the key is the row's argument column.
  if (!m_call.args.is_object()) return nullptr;
  auto it = m_call.args.find(m_argument_key);
  return it == m_call.args.end() ? nullptr : &*it;
}

std::string CommandInputs::missing_key() const {
  // E.g. "command desktop_settings_set missing required key patch" for the row whose argument key
  // is `patch`.
  return "command " + m_call.command + " missing required key " + std::string(m_argument_key);
}

namespace {

using State = std::shared_ptr<DesktopState>;
using EngineHost = std::shared_ptr<engine::Engine>;

// The replies: an operation's value in its JSON form, or its failure unchanged.
CommandReply json_reply(base::Result<std::string> text) { return text; }
CommandReply json_reply(const nlohmann::ordered_json& value) { return base::json::compact(value); }

// Works for any T with a to_json overload; the two json_reply overloads accept either a ready JSON
// text result or a JSON value.
template <class T>
CommandReply answer(base::Result<T> result) {
  if (!result) return base::fail(std::move(result.error()));
  return json_reply(to_json(*result));
}

// A successful status carries no value, so the page receives the JSON literal null.
CommandReply answer(base::Status status) {
  if (!status) return base::fail(std::move(status.error()));
  return std::string("null");
}

CommandReply reply_null() { return std::string("null"); }

// desktop_info: the same bootstrap the launcher gets, without moving any window.
CommandReply bootstrap(const CommandInputs& in, const State& state) { return answer(desktop_bootstrap(*state, in.run())); }

// The launcher hands the window over to the web address itself, but a page's
// move to a port browsers refuse is dropped without a word, which would leave
// the launcher on screen for good: the host sends the window there, and the
// view shows the address with why it cannot be opened.
CommandReply launcher_bootstrap(const CommandInputs& in, const State& state) {
  auto result = desktop_bootstrap(*state, in.run());
  if (!result) return base::fail(result.error());
  // Bad-port address: the host navigates the calling window there itself so the view can explain
  // why it cannot be opened; the reply still carries the bootstrap.
  if (auto web = base::url::Url::parse(result->web_url); web && base::url::has_bad_port(*web)) {
    // A missing window or a failed navigate is ignored; the reply goes out regardless.
    if (auto window = in.app().window(in.window_label())) (void)window->webview().navigate(result->web_url);
  }
  return to_json(*result);
}

CommandReply settings_get(const CommandInputs&, const State& state) { return answer(desktop_settings_get(*state)); }

CommandReply settings_set(const CommandInputs& in, const State& state) {
  // The patch is read from the row's `patch` argument; a missing or malformed patch fails before
  // the settings are touched.
  auto patch = in.argument<DesktopSettingsPatch>(read_desktop_settings_patch);
  if (!patch) return base::fail(patch.error());
  return answer(desktop_settings_set(in.app(), *state, *patch));
}

CommandReply window_open(const CommandInputs& in) {
  // Takes no injected value and always answers null.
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
  // The address comes from the `url` argument as a plain string.
  auto url = in.argument<std::string>();
  if (!url) return base::fail(url.error());
  return answer(desktop_browser_open_url(in.app(), *url, in.run()));
}

CommandReply runtime_watchdog_ping(const CommandInputs& in, const State& state) {
  auto ping = in.argument<watchdog::DesktopRuntimeWatchdogPing>(watchdog::read_desktop_runtime_watchdog_ping);
  if (!ping) return base::fail(ping.error());
  return answer(watchdog::desktop_runtime_watchdog_ping(*state, *ping));
}

CommandReply navigation_update(const CommandInputs& in, const State& state) {
  auto update = in.argument<DesktopNavigationUpdate>(read_desktop_navigation_update);
  if (!update) return base::fail(update.error());
  // The calling document is handed to the operation together with the update.
  return answer(desktop_navigation_update(in.app(), *state, *update, in.document()));
}

// The page's engine commands: the engine's own handlers run (their waits on
// the blocking pool) on the argument as the page sent it.
asio::awaitable<CommandReply> engine_power(const CommandInputs& in, const EngineHost& host) {
  // The argument stays raw JSON and is moved to the engine's handler, which reads it itself.
  auto power = in.argument<base::json::Value>();
  if (!power) co_return base::fail(power.error());
  co_return co_await engine::desktop_engine_power(in.app().runtime(), *host, std::move(*power));
}

asio::awaitable<CommandReply> engine_wake(const CommandInputs& in, const EngineHost& host) {
  auto wake = in.argument<base::json::Value>();
  if (!wake) co_return base::fail(wake.error());
  co_return co_await engine::desktop_engine_wake(in.app().runtime(), *host, std::move(*wake));
}

asio::awaitable<CommandReply> engine_seed(const CommandInputs& in, const EngineHost& host) {
  // Unlike power and wake, the identity is parsed here before the engine sees it.
  auto identity = in.argument<engine::EngineIdentity>(engine::read_engine_identity);
  if (!identity) co_return base::fail(identity.error());
  co_return co_await engine::desktop_engine_seed(in.app().runtime(), *host, std::move(*identity));
}

asio::awaitable<CommandReply> engine_identity(const CommandInputs& in, const EngineHost& host) {
  co_return co_await engine::desktop_engine_identity(in.app().runtime(), *host);
}

CommandReply engine_session_changed(const CommandInputs&, const EngineHost& host) {
  // The engine's reply is returned as it is, without going through answer().
  return engine::desktop_engine_session_changed(*host);
}

// The tray, notification and sign-in commands: the modules' own operations
// on the arguments the dispatcher read.
CommandReply tray_menu_state_command(const CommandInputs&, const State& state) {
  return answer(desktop_tray_menu_state(*state));
}

CommandReply tray_menu_toggle_command(const CommandInputs& in, const State& state) {
  auto toggle = in.argument<DesktopTrayMenuToggle>(read_desktop_tray_menu_toggle);
  if (!toggle) return base::fail(toggle.error());
  // The tray operation is given the settings-patch function to apply the toggle with.
  return answer(desktop_tray_menu_toggle(in.app(), *state, apply_desktop_settings_patch, *toggle));
}

CommandReply tray_set_tooltip_command(const CommandInputs& in) {
  // Read with optional_argument, unlike the other commands' named arguments.
  auto text = in.optional_argument<std::string>();
  if (!text) return base::fail(text.error());
  return answer(desktop_tray_set_tooltip(in.app(), *text));
}

CommandReply notification_show_command(const CommandInputs& in) {
  auto notification = in.argument<DesktopNotification>(read_desktop_notification);
  if (!notification) return base::fail(notification.error());
  return answer(desktop_notification_show(in.app(), *notification));
}

asio::awaitable<CommandReply> desktop_login_start_browser_login_command(const CommandInputs& in, const State& state) {
  // The sign-in services are built from the injected state, which is also passed to the operation
  // itself.
  co_return answer(co_await desktop_login_start_browser_login(in.app(), *state, in.sign_in_services(state)));
}

using UpdateOperation = asio::awaitable<base::Result<updates::DesktopUpdateStatus>> (*)(platform::App&, DesktopState&,
                                                                                        updates::UpdateServices);

// Both update commands share this body; the operation is a template argument, so each row gets its
// own function.
template <UpdateOperation Operation>
asio::awaitable<CommandReply> update_command(const CommandInputs& in, const State& state) {
  co_return answer(co_await Operation(in.app(), *state, in.update_services()));
}

// A row from its handler. The handler's first parameter is the call; a second
// one names the injected value it needs (the model or the engine host), which
// is taken before anything else, so that its absence is the call's error. A
// handler returning an awaitable makes an async command.
template <class Handler>
struct HandlerShape;
// A handler taking only the call gets nothing injected; any reply type other than CommandReply (an
// awaitable) marks it async.
template <class Reply>
struct HandlerShape<Reply (*)(const CommandInputs&)> {
  using Injected = void;
  static constexpr bool async = !std::is_same_v<Reply, CommandReply>;
};
// A handler with a second parameter names the value to inject by that parameter's type.
template <class Reply, class Value>
struct HandlerShape<Reply (*)(const CommandInputs&, const Value&)> {
  using Injected = Value;
  static constexpr bool async = !std::is_same_v<Reply, CommandReply>;
};

// Only State and EngineHost can be injected; a handler whose second parameter is any other type
// does not compile against these overloads.
base::Result<State> injected(const CommandInputs& in, std::type_identity<State>) { return in.state(); }
base::Result<EngineHost> injected(const CommandInputs& in, std::type_identity<EngineHost>) { return in.engine(); }

template <auto Handler>
CommandReply with_injected(const CommandInputs& in) {
  using Injected = typename HandlerShape<decltype(Handler)>::Injected;
  // The value is fetched first, so a missing one rejects the call without the handler running.
  auto value = injected(in, std::type_identity<Injected>{});
  if (!value) return base::fail(value.error());
  return Handler(in, *value);
}

template <auto Handler>
asio::awaitable<CommandReply> with_injected_async(const CommandInputs& in) {
  using Injected = typename HandlerShape<decltype(Handler)>::Injected;
  // As in the sync wrapper, a missing value ends the coroutine before the handler is awaited.
  auto value = injected(in, std::type_identity<Injected>{});
  if (!value) co_return base::fail(value.error());
  co_return co_await Handler(in, *value);
}

template <auto Handler>
constexpr DesktopCommand row(std::string_view name, std::string_view argument = {}, std::string_view bridge = {}) {
  using Shape = HandlerShape<decltype(Handler)>;
  // A plain handler is stored directly; otherwise the matching wrapper is instantiated for it.
  constexpr bool plain = std::is_void_v<typename Shape::Injected>;
  // The variant alternative chosen here is what dispatch_command tests later to run the call at
  // once or spawn it.
  if constexpr (Shape::async) {
    AsyncCommandHandler handler = nullptr;
    if constexpr (plain)
      handler = Handler;
    else
      handler = with_injected_async<Handler>;
    return {name, handler, argument, bridge};
  } else {
    SyncCommandHandler handler = nullptr;
    if constexpr (plain)
      handler = Handler;
    else
      handler = with_injected<Handler>;
    return {name, handler, argument, bridge};
  }
}

// The desktop commands: name, handler (its mode and injected value follow from
// its type), the key of its named argument, and the page bridge's member.
// The permission `desktop-commands` lists them in this order.
constexpr auto kCommands = std::to_array<DesktopCommand>({
    row<launcher_bootstrap>("desktop_bootstrap"),
    row<bootstrap>("desktop_info", {}, "info.get"),
    row<settings_get>("desktop_settings_get", {}, "settings.get"),
    row<settings_set>("desktop_settings_set", "patch", "settings.set"),
    row<tray_menu_state_command>("desktop_tray_menu_state"),
    row<tray_menu_toggle_command>("desktop_tray_menu_toggle", "toggle"),
    row<tray_set_tooltip_command>("desktop_tray_set_tooltip", "text", "tray.setTooltip"),
    row<window_open>("desktop_window_open", {}, "window.open"),
    row<window_hide_to_tray>("desktop_window_hide_to_tray", {}, "window.hideToTray"),
    row<window_quit>("desktop_window_quit", {}, "window.quit"),
    row<browser_open_url>("desktop_browser_open_url", "url", "browser.openUrl"),
    row<update_command<updates::desktop_update_check>>("desktop_update_check", {}, "updates.check"),
    row<update_command<updates::desktop_update_install>>("desktop_update_install", {}, "updates.install"),
    row<desktop_login_start_browser_login_command>("desktop_login_start_browser_login", {}, "login.startBrowserLogin"),
    row<runtime_watchdog_ping>("desktop_runtime_watchdog_ping", "ping", "runtimeWatchdog.ping"),
    row<navigation_update>("desktop_navigation_update", "update"),
    row<notification_show_command>("desktop_notification_show", "notification", "notifications.show"),
    row<engine_identity>("desktop_engine_identity", {}, "engine.identity"),
    row<engine_seed>("desktop_engine_seed", "identity", "engine.seed"),
    row<engine_wake>("desktop_engine_wake", "wake", "engine.wake"),
    row<engine_power>("desktop_engine_power", "power", "engine.power"),
    row<engine_session_changed>("desktop_engine_session_changed", {}, "engine.sessionChanged"),
});

// Exactly one of resolve and reject is called for each reply.
void settle(platform::Responder& responder, CommandReply result) {
  if (result)
    responder.resolve(std::move(*result));
  else
    responder.reject(std::move(result.error()));
}

// An exception escaping a handler is a fault in it; the page still gets an
// answer instead of a promise left hanging.
std::string handler_failure(const std::string& command, std::exception_ptr error) {
  // Rethrowing is how the exception_ptr is read: a std::exception gives e.g. "command
  // desktop_engine_seed failed: <what>", anything else only "command desktop_engine_seed failed".
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return "command " + command + " failed: " + e.what();
  } catch (...) {
    return "command " + command + " failed";
  }
}

void run_sync(const DesktopCommand& command, SyncCommandHandler handler, const CommandServices& services,
              platform::App& app, const platform::CommandCall& call) {
  CommandReply result;
  try {
    // The inputs are a temporary that lives only for this call.
    result = handler(CommandInputs(services, app, call, command.argument));
  } catch (...) {
    result = base::fail(handler_failure(call.command, std::current_exception()));
  }
  // Settled after the try block, so a throwing handler still answers the page.
  settle(*call.responder, std::move(result));
}

// GCC 12 warns that the coroutine frame is freed with a mismatched operator
// delete (-Wmismatched-new-delete): a known false positive for Asio's
// awaitable frames, whose operator new and delete are a matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void spawn_async(const DesktopCommand& command, AsyncCommandHandler handler, const CommandServices& services,
                 platform::App& app, platform::CommandCall call) {
  // The runtime keeps this callable, and with it the call and the services it
  // was made with, alive until the task ends; the row lives for the program.
  app.runtime().spawn([handler, argument = command.argument, services, shell_app = &app,
                       call = std::move(call)]() -> asio::awaitable<void> {
    // The inputs are built inside the task from the lambda's own copies of the services and the
    // call, not from the caller's objects, which may be gone by then.
    CommandInputs inputs(services, *shell_app, call, argument);
    CommandReply result;
    try {
      result = co_await handler(inputs);
    } catch (...) {
      result = base::fail(handler_failure(call.command, std::current_exception()));
    }
    // Settled once, inside the task, whatever the handler did.
    settle(*call.responder, std::move(result));
  });
}
#pragma GCC diagnostic pop

// The page bridge's namespaces, in the order its object lists them.
constexpr auto kBridgeNamespaces = std::to_array<std::string_view>({
    "info",
    "settings",
    "window",
    "tray",
    "browser",
    "updates",
    "login",
    "runtimeWatchdog",
    "notifications",
    "engine",
});

// A constexpr linear search, so bridge_members_fit can run at compile time.
constexpr bool listed_namespace(std::string_view name) {
  for (std::string_view listed : kBridgeNamespaces)
    if (listed == name) return true;
  return false;
}

// Each bridge member is "<namespace>.<member>" of a listed namespace, and each
// listed namespace has a member.
constexpr bool bridge_members_fit() {
  for (const DesktopCommand& command : kCommands) {
    if (command.bridge.empty()) continue;
    const std::size_t dot = command.bridge.find('.');
    // A member needs a dot with something after it: "settings" and "settings." fail,
    // "settings.get" passes.
    if (dot == std::string_view::npos || dot + 1 == command.bridge.size()) return false;
    // Only the text before the first dot must be listed, e.g. "runtimeWatchdog" from
    // "runtimeWatchdog.ping".
    if (!listed_namespace(command.bridge.substr(0, dot))) return false;
  }
  for (std::string_view name : kBridgeNamespaces) {
    bool used = false;
    // The prefix must be followed by a dot, so a namespace counts as used only by its own members,
    // not by a longer name that starts with it.
    for (const DesktopCommand& command : kCommands)
      used = used || (command.bridge.starts_with(name) && command.bridge.size() > name.size() &&
                      command.bridge[name.size()] == '.');
    if (!used) return false;
  }
  return true;
}
// A mismatch stops the build instead of yielding a script with an unreachable or empty namespace.
static_assert(bridge_members_fit(),
              "a bridge member names a namespace kBridgeNamespaces does not list, or one is unused");

// The permission's list: the names of the rows, in their order.
constexpr std::array<std::string_view, kCommands.size()> kCommandNames = [] {
  // Built at compile time from kCommands, so the permission's names follow the rows' order.
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

// These spans view the static tables and stay valid for the whole program.
std::span<const DesktopCommand> desktop_commands() { return kCommands; }

std::span<const std::string_view> desktop_command_names() { return kCommandNames; }

std::span<const std::string_view> desktop_bridge_namespaces() { return kBridgeNamespaces; }

// A linear first-match search; with duplicate names, the earlier row wins.
const DesktopCommand* find_command(std::span<const DesktopCommand> table, std::string_view name) {
  for (const auto& command : table)
    if (command.name == name) return &command;
  return nullptr;
}

bool dispatch_command(std::span<const DesktopCommand> table, const CommandServices& services, platform::App& app,
                      platform::CommandCall& call) {
  const DesktopCommand* command = find_command(table, call.command);
  // An unknown name or a call without a responder returns false and runs nothing.
  if (!command || !call.responder) return false;
  // A sync handler settles before this returns; an async one moves `call` into its task, leaving
  // the caller's call moved from.
  if (const auto* sync = std::get_if<SyncCommandHandler>(&command->handler))
    run_sync(*command, *sync, services, app, call);
  else
    spawn_async(*command, std::get<AsyncCommandHandler>(command->handler), services, app, std::move(call));
  return true;
}

bool invoke_desktop_command(const CommandServices& services, platform::App& app, platform::CommandCall& call) {
  // Checked before dispatch, because sync handlers run on the calling thread.
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  return dispatch_command(kCommands, services, app, call);
}

platform::CommandDispatcher desktop_command_dispatcher(const CommandServices& services) {
  // Captures `services` by reference: the CommandServices object must outlive every use of the
  // returned dispatcher.
  return [&services](platform::App& app, platform::CommandCall& call) {
    return invoke_desktop_command(services, app, call);
  };
}

}  // namespace shell
