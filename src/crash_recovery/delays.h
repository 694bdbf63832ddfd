#pragma once
// Every period of crash recovery in one table, handed to what waits: the
// composition root passes the program's (the defaults), tests shorter ones.
#include <chrono>

namespace crash_recovery {

struct Delays {
  // The supervisor's look at its parent and the intent file.
  std::chrono::milliseconds supervisor_poll{250};
  // How long start() waits for a new supervisor's ready file, and how often it looks.
  std::chrono::milliseconds ready_wait{5000};
  std::chrono::milliseconds ready_poll{10};
  // How long stop_for_update() waits for the supervisor to leave, and how often it looks.
  std::chrono::milliseconds stop_wait{5000};
  std::chrono::milliseconds stop_poll{250};
  // The unit of the relaunch back-off: 1, 2 and 4 of these before the relaunches.
  std::chrono::milliseconds relaunch_unit{1000};
};

}  // namespace crash_recovery
