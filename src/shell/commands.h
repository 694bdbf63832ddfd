#pragma once
// The host's side of the command channel: the desktop commands, one row each
// (name, handler, argument key, bridge member), their injected values and named
// arguments, and how each reply reaches the page. The rows are the one list of the commands: the
// permission `desktop-commands` is built from their names, the page bridge's
// members from their `bridge` fields.
//
// A call has already passed the permission check when it gets here. The
// dispatcher matches the name byte for byte; a name it does not serve is left
// untaken, and the channel answers "command <name> not found".
#include <asio/awaitable.hpp>
#include <concepts>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/read.h"
#include "base/result.h"
#include "context/run_config.h"
#include "platform/app.h"
#include "platform/command.h"
#include "signin/desktop_login.h"
#include "updates/desktop_update.h"

namespace desktop {
struct DesktopState;
}
namespace engine {
class Engine;
}

namespace shell {

// What the commands work with, handed to the dispatcher by the composition
// root. The model and the engine host are absent until the setup step made
// them (and always in a test that leaves them out): a command that needs one
// then fails with its argument error. The run's configuration is the one the
// setup step resolved (the built-in one before); it has no default, so
// whoever builds these hands it down. The dispatcher reads this on the main
// thread at each call; an async command keeps its own copy for its task.
struct CommandServices {
  std::shared_ptr<desktop::DesktopState> state;
  std::shared_ptr<engine::Engine> engine;
  updates::UpdaterSettings updater = updates::built_in_updater_settings();
  signin::DesktopLoginConfig login;
  crash_recovery::Delays crash_recovery;
  context::RunConfig run;
};

// What the update operations run with for these services: the updater's
// settings, the crash-recovery waits, the run's update endpoint and, once
// there is an engine host, how it is stopped. The page's update commands and
// the engine's update requests both take theirs from here.
updates::UpdateServices update_services(const CommandServices& services);

// One call as its handler sees it. Injected values and the named argument are
// taken in that order; the first that fails is the shell's argument error,
// which names the command and the key:
//   invalid args `patch` for command `desktop_settings_set`: <reader text>
//   invalid args `patch` for command `desktop_settings_set`: command desktop_settings_set missing required key patch
//   invalid args `state` for command `desktop_bootstrap`: state not managed
// Injected values are never read from the page's argument object. A command
// has at most one named argument; its key is the command row's `argument`.
class CommandInputs {
 public:
  CommandInputs(const CommandServices& services, platform::App& app, const platform::CommandCall& call,
                std::string_view argument_key = {})
      : m_services(services), m_app(app), m_call(call), m_argument_key(argument_key) {}

  // Injected "app": always present.
  platform::App& app() const { return m_app; }
  // Injected "state": the model.
  base::Result<std::shared_ptr<desktop::DesktopState>> state() const;
  // Injected "engine": the engine host.
  base::Result<std::shared_ptr<engine::Engine>> engine() const;
  // What the update and sign-in commands run with besides the model.
  updates::UpdateServices update_services() const;
  // What the sign-in command runs with besides the model and the window.
  signin::SignInServices sign_in_services(std::shared_ptr<desktop::DesktopState> state) const;
  const context::RunConfig& run() const { return m_services.run; }
  // The model for the window commands, which do what they can without it.
  desktop::DesktopState* services_state() const { return m_services.state.get(); }

  // The required named argument, decoded by `reader` (`Result<T>(const Value&)`).
  template <class T, std::invocable<const base::json::Value&> Reader>
  base::Result<T> argument(Reader reader) const {
    const base::json::Value* member = find();
    if (!member) return base::fail(argument_error(m_argument_key, missing_key()));
    base::Result<T> decoded = reader(*member);
    if (!decoded) return base::fail(argument_error(m_argument_key, decoded.error()));
    return decoded;
  }
  // The required named argument of a plain type (a string, a boolean, any value).
  template <class T>
  base::Result<T> argument() const {
    return argument<T>([](const base::json::Value& value) -> base::Result<T> {
      T out{};
      if (auto decoded = base::json::decode(value, out); !decoded) return base::fail(decoded.error());
      return out;
    });
  }
  // The named argument where missing and null both mean none.
  template <class T>
  base::Result<std::optional<T>> optional_argument() const {
    const base::json::Value* member = find();
    if (!member || member->is_null()) return std::optional<T>();
    T out{};
    if (auto decoded = base::json::decode(*member, out); !decoded)
      return base::fail(argument_error(m_argument_key, decoded.error()));
    return std::optional<T>(std::move(out));
  }

  const std::string& command() const { return m_call.command; }
  const std::string& window_label() const { return m_call.window_label; }
  // The main frame's document the call was handled under.
  std::uint64_t document() const { return m_call.document; }
  std::string argument_error(std::string_view key, std::string_view reason) const;

 private:
  const base::json::Value* find() const;
  std::string missing_key() const;

  const CommandServices& m_services;
  platform::App& m_app;
  const platform::CommandCall& m_call;
  std::string_view m_argument_key;
};

// The reply as compact JSON ("null" when the handler gives no value), or the
// message the page's promise is rejected with, unchanged.
using CommandReply = base::Result<std::string>;
// Runs on the main thread inside the dispatcher.
using SyncCommandHandler = CommandReply (*)(const CommandInputs& inputs);
// Runs as a task on the runtime's workers and answers when it completes:
// blocking work goes through runtime().blocking().
using AsyncCommandHandler = asio::awaitable<CommandReply> (*)(const CommandInputs& inputs);

// One command: everything about it the host and the page bridge need.
struct DesktopCommand {
  std::string_view name;
  // Its kind says how the command runs.
  std::variant<SyncCommandHandler, AsyncCommandHandler> handler;
  // The key of the command's named argument ("patch"); empty when it takes none.
  std::string_view argument = {};
  // The page bridge's member that calls it, "<namespace>.<member>"; it sends
  // its one parameter under `argument`. Empty: no member, the pages call the
  // command themselves.
  std::string_view bridge = {};
};

// The desktop commands, in the order of the permission `desktop-commands`.
std::span<const DesktopCommand> desktop_commands();
// Their names in the same order: what the permission `desktop-commands` lists.
std::span<const std::string_view> desktop_command_names();
// The page bridge's namespaces, in the order of its object; every row's
// `bridge` member lies in one of them, and each has a member (the build checks).
std::span<const std::string_view> desktop_bridge_namespaces();

// Exact, case-sensitive lookup; nullptr for any other name.
const DesktopCommand* find_command(std::span<const DesktopCommand> table, std::string_view name);

// The command dispatcher over desktop_commands() with the given services.
// Returns false to leave the call untaken. Otherwise the call's responder is
// settled exactly once: at once for a sync command, when its task completes
// for an async one (the main thread is not blocked meanwhile). Main thread.
bool invoke_desktop_command(const CommandServices& services, platform::App& app, platform::CommandCall& call);

// The platform's dispatcher bound to `services`, which outlive it.
platform::CommandDispatcher desktop_command_dispatcher(const CommandServices& services);

// The same over any table of commands.
bool dispatch_command(std::span<const DesktopCommand> table, const CommandServices& services, platform::App& app,
                      platform::CommandCall& call);

}  // namespace shell
