#pragma once
// The page bridge: the script that gives the web application
// `window.__QEL_DESKTOP__`, reports its route and adds the reload and history
// shortcuts. Running it again in a document where it already ran does nothing.
#include <string_view>

#include "platform/app.h"

namespace shell {

// The script text: the compiled-in script with the members of the command
// table written in, made once. Any thread.
std::string_view desktop_bridge_script();

// Evaluates the bridge in the main window's current document; the result and
// any failure are ignored. Main thread.
void inject_desktop_bridge_window(platform::App& app);

}  // namespace shell
