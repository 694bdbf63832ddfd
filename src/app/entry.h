#pragma once
// The symbols the application library exports: the process entry loads the
// library in application mode, and for the administrator step of an update
// install, and calls one of these, so the supervisor mode of the executable
// never maps the toolkit or the archive and signature libraries.

// The library's file name; it sits beside the executable.
#define QEL_APP_LIBRARY_NAME "libqelora-desktop-app.so"
// The names the entries are looked up by.
#define QEL_APP_ENTRY_NAME "qelora_desktop_app_main"
#define QEL_UPDATE_INSTALL_ENTRY_NAME "qelora_desktop_update_install_main"

extern "C" {
// app::run_application with C linkage.
int qelora_desktop_app_main(int argc, char** argv);
// updates::privileged_install_main with C linkage: argv[1] is the flag.
int qelora_desktop_update_install_main(int argc, char** argv);
using QelAppEntry = int (*)(int argc, char** argv);
}
