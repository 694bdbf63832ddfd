#include "app/build_variant.h"

namespace app {

// The product runs with the standard periods and trusts only what is compiled in.
BuildVariant build_variant() { return {}; }

}  // namespace app
