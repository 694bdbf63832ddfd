#include "shell/bridge/bridge.h"

#include <nlohmann/json.hpp>
#include <string>

#include "context/values.h"
#include "platform/thread_check.h"
#include "qel_shell_embedded.h"
#include "shell/commands.h"

namespace shell {

namespace {

// Where the script takes its members; the host writes them in, once.
constexpr std::string_view kMembersMark = "/*QEL_BRIDGE_MEMBERS*/[]";

// [[namespace, [[member, command, argument key or null], ...]], ...], from the
// command rows, the namespaces in the bridge's order and the members in the rows'.
std::string bridge_members() {
  nlohmann::ordered_json namespaces = nlohmann::ordered_json::array();
  for (std::string_view name : desktop_bridge_namespaces()) {
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    for (const DesktopCommand& command : desktop_commands()) {
      const std::string_view bridge = command.bridge;
      if (bridge.size() <= name.size() || !bridge.starts_with(name) || bridge[name.size()] != '.') continue;
      nlohmann::ordered_json key = nullptr;
      if (!command.argument.empty()) key = std::string(command.argument);
      members.push_back(nlohmann::ordered_json::array(
          {std::string(bridge.substr(name.size() + 1)), std::string(command.name), std::move(key)}));
    }
    namespaces.push_back(nlohmann::ordered_json::array({std::string(name), std::move(members)}));
  }
  return namespaces.dump();
}

std::string compose_bridge_script() {
  std::string script(shell::embedded::desktop_bridge_js());
  if (const std::size_t at = script.find(kMembersMark); at != std::string::npos)
    script.replace(at, kMembersMark.size(), bridge_members());
  return script;
}

}  // namespace

std::string_view desktop_bridge_script() {
  static const std::string script = compose_bridge_script();
  return script;
}

void inject_desktop_bridge_window(platform::App& app) {
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  if (auto window = app.window(std::string(context::kMainWindowLabel)))
    (void)window->webview().eval(std::string(desktop_bridge_script()));
}

}  // namespace shell
