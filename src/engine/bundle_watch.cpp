/*
 * Picks the bundle for each launch and runs the periodic manifest check that asks the engine to
 * reload. choose and refresh both go through the store under the single BundleLock held here, so a
 * launch's choice and a check never fetch or store at once. watch wakes each manifest period or on
 * request_check, runs one refresh on the network pool, and returns once end() closes the signal.
 */
#include "engine/bundle_watch.h"

#include <utility>

#include "base/text.h"
#include "engine/failures.h"

namespace engine::detail {

BundleWatch::BundleWatch(base::runtime::Runtime& runtime, BundleStore::Options store, const Options& options)
    : m_runtime(runtime), m_options(options), m_store(std::move(store)) {}

base::Result<ChosenBundle> BundleWatch::choose() {
  // An injected choose_bundle takes the store's place and is called without the lock.
  if (m_options.choose_bundle) return m_options.choose_bundle();
  return m_store.choose_bundle(m_lock);
}

base::Result<bool> BundleWatch::refresh(const RunningFile& running_file) {
  auto outcome = m_store.refresh(m_lock, running_file);
  if (!outcome) return base::fail(outcome.error());
  // NotRunning and Current both give false; only Reload asks the caller to reload.
  return *outcome == RefreshOutcome::Reload;
}

asio::awaitable<void> BundleWatch::watch(RunningFile running_file, std::function<void()> reload) {
  for (;;) {
    // GCC 12 miscompiles a co_await inside a condition: the result is named.
    base::runtime::Signal::Woken woken = co_await m_check.wait_for(m_options.delays.manifest_period);
    // Closed comes only from end(); a timeout or a request_check both fall through to a check.
    if (woken == base::runtime::Signal::Woken::Closed) co_return;
    // The check waits on the web application: the network pool's.
    auto check = [this, &running_file] {
      // An exception becomes a failed Result, so a bad check is reported and the loop keeps
      // running.
      return failing_on_exception("the check failed", [&] { return refresh(running_file); });
    };
    base::Result<bool> changed = co_await m_runtime.network(std::move(check));
    if (!changed)
      base::text::write_stderr_line("Qelora could not check the web app's desktop engine: " + changed.error());
    else if (*changed)
      reload();
  }
}

}  // namespace engine::detail
