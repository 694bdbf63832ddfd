// The end-to-end test of a server that never answers cannot wait half a
// minute: this build of the program gives up on such a load after 3 s.
#include "app/build_variant.h"

namespace app {

BuildVariant build_variant() {
  BuildVariant variant;
  variant.unanswered_load_limit = std::chrono::milliseconds(3000);
  return variant;
}

}  // namespace app
