/*
 * Holds the one process-wide Delays table, read through delays() and replaced through
 * set_delays().
 */
#include "crash_recovery/delays.h"

namespace crash_recovery {

namespace {
Delays g_delays;
}

const Delays& delays() { return g_delays; }
void set_delays(const Delays& delays) { g_delays = delays; }

}  // namespace crash_recovery
