// The supervisor mode of the process entry, alone: the tests start this as the
// real supervisor process (same function as the application's entry calls).
#include <string>
#include <vector>

#include "crash_recovery/supervisor.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return crash_recovery::supervisor_main(args);
}
