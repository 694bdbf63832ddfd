#pragma once
// The bundle choice and the manifest watch: what a launch runs, and the
// periodic check whether the web application publishes another bundle than
// the running engine's.
#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/runtime/runtime.h"
#include "base/runtime/signal.h"
#include "engine/bundle_store.h"
#include "engine/options.h"
#include "engine/protocol.h"

namespace engine::detail {

class BundleWatch {
 public:
  BundleWatch(base::runtime::Runtime& runtime, BundleStore::Options store, const Options& options);
  BundleWatch(const BundleWatch&) = delete;
  BundleWatch& operator=(const BundleWatch&) = delete;

  // The first step of every launch attempt. Blocks (disk and network).
  base::Result<ChosenBundle> choose();
  // One check: whether the published bundle differs from the running one.
  // Blocks (network).
  base::Result<bool> refresh(const RunningFile& running_file);
  // Checks every manifest period, or at once when asked, until end(); each
  // check that finds another bundle calls `reload`.
  asio::awaitable<void> watch(RunningFile running_file, std::function<void()> reload);
  // Any thread.
  void request_check() { m_check.set(); }
  void end() { m_check.close(); }

 private:
  base::runtime::Runtime& m_runtime;
  const Options& m_options;
  const BundleStore m_store;
  // Taken before the running engine's lock.
  BundleLock m_lock;
  base::runtime::Signal m_check;
};

}  // namespace engine::detail
