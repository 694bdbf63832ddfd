#pragma once
// The host's side of the command channel: the 22 desktop commands, their
// injected values and named arguments, and how each reply reaches the page.
//
// A call has already passed the permission check when it gets here. The
// dispatcher matches the name byte for byte; a name it does not serve is left
// untaken, and the channel answers "command <name> not found".
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
// setup step resolved (the built-in one before, and in a test that gives
// none). The dispatcher reads this on the main thread at each call; an async
// command keeps its own copy for its task.
struct CommandServices {
  std::shared_ptr<desktop::DesktopState> state;
  std::shared_ptr<engine::Engine> engine;
  updates::UpdaterSettings updater = updates::built_in_updater_settings();
  signin::DesktopLoginConfig login;
  crash_recovery::Delays crash_recovery;
  context::RunConfig run = context::built_in_run_config();
};

// Sync: the handler runs on the main thread inside the dispatcher. Async: it
// runs as a task on the async runtime and answers when it completes.
enum class CommandMode { Sync, Async };

// One call as its handler sees it. Injected values and named arguments are
// taken in the order of the command table; the first that fails is the
// shell's argument error, which names the command and the key:
//   invalid args `patch` for command `desktop_settings_set`: <reader text>
//   invalid args `patch` for command `desktop_settings_set`: command desktop_settings_set missing required key patch
//   invalid args `state` for command `desktop_bootstrap`: state not managed
// Injected values are never read from the page's argument object.
class CommandInputs {
 public:
  CommandInputs(const CommandServices& services, platform::App& app, const platform::CommandCall& call)
      : m_services(services), m_app(app), m_call(call) {}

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

  // A required named argument, decoded by `reader` (`Result<T>(const Value&)`).
  template <class T, class Reader>
  base::Result<T> argument(std::string_view key, Reader reader) const {
    const base::json::Value* member = find(key);
    if (!member) return base::fail(argument_error(key, missing_key(key)));
    base::Result<T> decoded = reader(*member);
    if (!decoded) return base::fail(argument_error(key, decoded.error()));
    return decoded;
  }
  // A required named argument of a plain type (a string, a boolean, any value).
  template <class T>
  base::Result<T> argument(std::string_view key) const {
    return argument<T>(key, [](const base::json::Value& value) -> base::Result<T> {
      T out{};
      if (auto decoded = base::json::decode(value, out); !decoded) return base::fail(decoded.error());
      return out;
    });
  }
  // A named argument for which missing and null both mean none.
  template <class T>
  base::Result<std::optional<T>> optional_argument(std::string_view key) const {
    const base::json::Value* member = find(key);
    if (!member || member->is_null()) return std::optional<T>();
    T out{};
    if (auto decoded = base::json::decode(*member, out); !decoded)
      return base::fail(argument_error(key, decoded.error()));
    return std::optional<T>(std::move(out));
  }

  const std::string& command() const { return m_call.command; }
  const std::string& window_label() const { return m_call.window_label; }
  std::string argument_error(std::string_view key, std::string_view reason) const;

 private:
  const base::json::Value* find(std::string_view key) const;
  std::string missing_key(std::string_view key) const;

  const CommandServices& m_services;
  platform::App& m_app;
  const platform::CommandCall& m_call;
};

// The reply as compact JSON ("null" when the handler gives no value), or the
// message the page's promise is rejected with, unchanged.
using CommandReply = base::Result<std::string>;
using SyncCommandHandler = CommandReply (*)(const CommandInputs& inputs);
// Runs on the runtime's workers: blocking work goes through runtime().blocking().
using AsyncCommandHandler = asio::awaitable<CommandReply> (*)(const CommandInputs& inputs);

struct DesktopCommand {
  std::string_view name;
  CommandMode mode;
  // The handler of the command's mode. None: this build does not serve the
  // command yet, and its calls are left untaken.
  SyncCommandHandler sync = nullptr;
  AsyncCommandHandler async = nullptr;

  bool served() const { return mode == CommandMode::Sync ? sync != nullptr : async != nullptr; }
};

// The 22 commands in the order of the permission `desktop-commands`.
std::span<const DesktopCommand> desktop_commands();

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
