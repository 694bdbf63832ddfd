// The watchdog's end-to-end tests cannot wait minutes for a stall: this build
// of the program runs its watchdog at a twentieth of the standard periods
// (tick 0.75 s, stall 3.75 s, 6 s between reloads).
#include "app/build_variant.h"

namespace app {

BuildVariant build_variant() {
  BuildVariant variant;
  variant.services.watchdog_timings = variant.services.watchdog_timings.scaled(0.05);
  return variant;
}

}  // namespace app
