#pragma once
// The application mode of the process: the context, the GTK backend and the
// desktop shell wired together and run until the program exits.

namespace app {

// Builds the application context, starts the backend (a second launch hands
// its arguments to the running instance and returns 0 from here) and runs the
// event loop. Returns the process's exit status. Main thread, once.
int run_application(int argc, char** argv);

}  // namespace app
