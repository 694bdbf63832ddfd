#pragma once
// Leaves a slot poisoned, as a holder that failed mid-update would.
#include <stdexcept>

#include "base/slot.h"

namespace fake {

template <class T>
void poison(base::Slot<T>& slot) {
  try {
    auto guard = slot.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace fake
