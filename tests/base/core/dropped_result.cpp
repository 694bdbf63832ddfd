// Compiled by the test dropped_results_do_not_compile, which expects the
// compiler to refuse it: a Result or Status nobody looks at is an error.
#include "base/result.h"

base::Status save();
base::Result<int> count();

void caller() {
  (void)save();  // a drop that is meant compiles
  save();
  count();
}
