#include "shell/bridge/bridge.h"

#include <string>

#include "context/values.h"
#include "platform/thread_check.h"
#include "qel_shell_embedded.h"

namespace shell {

std::string_view desktop_bridge_script() { return shell::embedded::desktop_bridge_js(); }

void inject_desktop_bridge_window(platform::App& app) {
  QEL_ASSERT_MAIN_THREAD(app.on_main_thread());
  if (auto window = app.window(std::string(context::kMainWindowLabel)))
    (void)window->webview().eval(std::string(desktop_bridge_script()));
}

}  // namespace shell
