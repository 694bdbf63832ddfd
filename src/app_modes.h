#pragma once
// The modes of the process entry that run the application's code: the
// application itself and the administrator step of an update install. Each
// build of the program links one definition of them: app_modes_loaded.cpp
// loads them from the application library beside the executable (the
// product), app_modes_linked.cpp calls the application linked into the
// executable (the test builds of the program).

// The application; argv as the process got it.
int run_application_mode(int argc, char** argv);
// The administrator step of an update install; argv[1] is its flag.
int run_update_install_mode(int argc, char** argv);
