// The application's modes for a build of the program that carries the
// application inside the executable (the test builds of the program).
#include "app/entry.h"
#include "app_modes.h"

int run_application_mode(int argc, char** argv) { return qelora_desktop_app_main(argc, argv); }

int run_update_install_mode(int argc, char** argv) { return qelora_desktop_update_install_main(argc, argv); }
