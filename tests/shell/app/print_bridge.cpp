// Prints the page bridge as the host injects it, for the script's own test.
#include <cstdio>

#include "shell/bridge/bridge.h"

int main() {
  const std::string_view script = shell::desktop_bridge_script();
  return std::fwrite(script.data(), 1, script.size(), stdout) == script.size() ? 0 : 1;
}
