#pragma once
// The one symbol the application library exports: the process entry loads the
// library in application mode only and calls this, so the other modes of the
// executable never map the toolkit.

// The library's file name; it sits beside the executable.
#define QEL_APP_LIBRARY_NAME "libqelora-desktop-app.so"
// The name the entry is looked up by.
#define QEL_APP_ENTRY_NAME "qelora_desktop_app_main"

extern "C" {
// app::run_application with C linkage.
int qelora_desktop_app_main(int argc, char** argv);
using QelAppEntry = int (*)(int argc, char** argv);
}
