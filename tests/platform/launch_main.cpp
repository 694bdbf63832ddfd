// A separate launch of the application under test, with the identifier from
// QEL_TEST_IDENTIFIER and its own command line.
//
// Default: a later launch. Handing over ends the process with status 0 inside
// build_app; returning from it is a failure of the hand-over.
//
// QEL_TEST_MODE=restart: the first image restarts on the ready event; the
// image started by the restart prints its arguments and exits with 42. Every
// run event is printed as it comes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/gtk/gtk_app.h"

int main(int argc, char** argv) {
  platform::gtk::GtkAppConfig config;
  const char* identifier = std::getenv("QEL_TEST_IDENTIFIER");
  config.identifier = identifier ? identifier : "";
  config.product_name = "Qelora Test";
  const char* mode = std::getenv("QEL_TEST_MODE");
  const bool restart_mode = mode && std::string(mode) == "restart";
  if (restart_mode) {
    config.setup = [](platform::App& app) {
      if (!std::getenv("QEL_TEST_RESTARTED")) {
        setenv("QEL_TEST_RESTARTED", "1", 1);
        app.restart();
        return base::ok();
      }
      std::string line = "restarted:";
      for (const auto& a : app.args()) line += " " + a;
      std::printf("%s\n", line.c_str());
      app.exit(42);
      return base::ok();
    };
  }
  auto app = platform::gtk::build_app(std::move(config), argc, argv);
  if (!app) {
    std::fprintf(stderr, "launch: %s\n", app.error().c_str());
    return 4;
  }
  if (!restart_mode) {
    std::fprintf(stderr, "launch: became the first instance\n");
    return 3;
  }
  return platform::gtk::run(**app, [](platform::App&, const platform::RunEvent& event) {
    const char* names[] = {"ready", "exit-requested", "exit"};
    std::printf("event %s", names[static_cast<int>(event.kind)]);
    if (event.exit_code) std::printf(" %d", *event.exit_code);
    std::printf("\n");
    std::fflush(stdout);
  });
}
