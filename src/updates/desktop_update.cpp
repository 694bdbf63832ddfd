/*
 * Implements the update check and install over two locked slots of DesktopState: pending_update,
 * the record the last check found, and update_install_in_progress, the one-install flag. A check
 * stores what it found in pending_update and replaces any earlier record. An install first sets
 * the flag and wraps it in a DesktopUpdateInstallClaim, then takes the record out. It downloads on
 * the network runtime, stops the crash supervisor and installs on a blocking worker; on success it
 * stops the engine and restarts. Each failure after the claim puts the record back and releases
 * the claim, and a failed install step also re-arms the supervisor.
 */
#include "updates/desktop_update.h"

#include <chrono>
#include <cstdio>

#include "base/runtime/runtime.h"
#include "base/text.h"
#include "context/values.h"
#include "crash_recovery/update_handoff.h"
#include "desktop/desktop_state.h"
#include "platform/app.h"

namespace updates {

namespace {

// All three flags are true and the message is the available text, whatever the stored record
// holds.
DesktopUpdateStatus installing_status() { return {true, true, true, std::string(kUpdateAvailable)}; }

}  // namespace

nlohmann::ordered_json to_json(const DesktopUpdateStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["available"] = status.available;
  out["checked"] = status.checked;
  out["installing"] = status.installing;
  out["message"] = status.message;
  return out;
}

void DesktopUpdateInstallClaim::release() {
  // The exchange makes a second release, or a release on a moved-from or kept claim, do nothing.
  auto* state = std::exchange(m_state, nullptr);
  if (!state) return;
  auto flag = state->update_install_in_progress.lock();
  // A poisoned flag stays set: no further install can start in this process.
  if (!flag.poisoned()) *flag = false;
}

base::Result<bool> desktop_update_install_in_progress(desktop::DesktopState& state) {
  auto flag = state.update_install_in_progress.lock();
  // A poisoned flag is an error here rather than being read as either value.
  if (flag.poisoned()) return base::fail(std::string(desktop::kUpdateInstallStateLockUnavailable));
  return *flag;
}

// GCC 12 warns that the coroutine frame is freed with a mismatched operator
// delete (-Wmismatched-new-delete): a known false positive for Asio's
// awaitable frames, whose operator new and delete are a matching pair. It
// covers every coroutine below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<base::Result<bool>> check_and_store_desktop_update(platform::App& app, desktop::DesktopState& state,
                                                                   UpdateServices services) {
  UpdaterBuilder builder(std::move(services.settings));
  // The endpoint list holds only the run's endpoint; a rejected configuration fails the check
  // before anything is asked.
  if (auto configured = builder.set_endpoints({services.endpoint.href()}); !configured)
    co_return base::fail("Unable to configure desktop update check: " + configured.error());
  // The updater runs this before it exits; an empty stop_engine does nothing.
  builder.set_before_exit([stop = std::move(services.stop_engine)] {
    if (stop) stop();
  });
  auto updater = builder.build();
  if (!updater) co_return base::fail("Unable to prepare desktop update check: " + updater.error());

  auto job = [checker = std::make_shared<Updater>(std::move(*updater))] { return checker->check(); };
  // found is either an error or an optional that is empty when the endpoint has nothing newer.
  auto found = co_await app.runtime().network(std::move(job));
  if (!found) co_return base::fail("Unable to check for desktop updates: " + found.error());

  std::shared_ptr<PendingUpdate> record;
  if (*found) record = std::make_shared<PendingUpdate>(std::move(**found));
  // Taken before the record moves into the slot, because the move leaves record empty.
  const bool available = record != nullptr;
  auto pending = state.pending_update.lock();
  // A poisoned slot fails the check even though the endpoint answered, and nothing is stored.
  if (pending.poisoned()) co_return base::fail(std::string(desktop::kUpdateStateLockUnavailable));
  // A check that finds nothing discards what an earlier one found.
  *pending = std::move(record);
  co_return available;
}

asio::awaitable<base::Result<DesktopUpdateStatus>> desktop_update_check(platform::App& app,
                                                                        desktop::DesktopState& state,
                                                                        UpdateServices services) {
  // While the flag is set the reply is given without asking the endpoint; a poisoned flag fails
  // the check.
  auto installing = desktop_update_install_in_progress(state);
  if (!installing) co_return base::fail(installing.error());
  if (*installing) co_return installing_status();
  auto available = co_await check_and_store_desktop_update(app, state, std::move(services));
  if (!available) co_return base::fail(available.error());
  // Example: a found update gives available true, checked true, installing false and the available
  // text.
  co_return DesktopUpdateStatus{*available, true, false, std::string(*available ? kUpdateAvailable : kUpToDate)};
}

base::Result<std::optional<InstallStart>> begin_desktop_update_install(desktop::DesktopState& state) {
  {
    // The flag is tested and set under one lock, so of two concurrent installs only one sees
    // false. The block then ends, so that lock is released before the pending slot is locked.
    auto flag = state.update_install_in_progress.lock();
    if (flag.poisoned()) return base::fail(std::string(desktop::kUpdateInstallStateLockUnavailable));
    if (*flag) return std::optional<InstallStart>();
    *flag = true;
  }
  // From here every early return destroys the claim and clears the flag, so a poisoned slot or a
  // missing record leaves no install marked as running.
  DesktopUpdateInstallClaim claim(state);
  std::shared_ptr<PendingUpdate> update;
  {
    auto pending = state.pending_update.lock();
    if (pending.poisoned()) return base::fail(std::string(desktop::kUpdateStateLockUnavailable));
    // The record is taken out and the slot left empty, so a concurrent call has nothing to install
    // and a check that runs meanwhile stores into an empty slot.
    update = std::exchange(*pending, nullptr);
  }
  if (!update) return base::fail(std::string(kNoUpdateReady));
  return std::optional<InstallStart>(InstallStart{std::move(claim), std::move(update)});
}

void restore_pending_update(desktop::DesktopState& state, std::shared_ptr<PendingUpdate> update) {
  auto pending = state.pending_update.lock();
  // With a poisoned slot the record is dropped and only reported on stderr; the caller's own error
  // is still answered.
  if (pending.poisoned()) {
    base::text::write_stderr_line("Qelora could not keep the desktop update for a retry: " +
                                  std::string(desktop::kUpdateStateLockUnavailable));
    return;
  }
  // A check that ran meanwhile stored a fresher record: keep that one.
  if (!*pending) *pending = std::move(update);
}

std::string install_failure_after_supervisor_stop(platform::App& app, desktop::DesktopState& state, std::string message,
                                                  const crash_recovery::Delays& delays) {
  // The message comes back alone when re-arming works; otherwise the re-arm error is appended to
  // it.
  auto rearmed = crash_recovery::rearm_crash_supervisor(app, state.crash_registration, delays);
  if (rearmed) return message;
  return message + "; desktop crash recovery could not be rearmed: " + rearmed.error();
}

asio::awaitable<base::Result<DesktopUpdateStatus>> desktop_update_install(platform::App& app,
                                                                          desktop::DesktopState& state,
                                                                          UpdateServices services) {
  auto begun = begin_desktop_update_install(state);
  if (!begun) co_return base::fail(begun.error());
  // Another install holds the claim, so the answer is the installing status rather than an error.
  if (!*begun) co_return installing_status();
  DesktopUpdateInstallClaim claim = std::move((*begun)->claim);
  std::shared_ptr<PendingUpdate> update = std::move((*begun)->update);
  auto& runtime = app.runtime();

  // The job holds its own reference to the record, so the later move into restore_pending_update
  // does not take it from a running download.
  auto download_job = [update] { return download_update(*update); };
  auto package = co_await runtime.network(std::move(download_job));
  if (!package) {
    restore_pending_update(state, std::move(update));
    // Released after restoring, so once the flag clears, a new install finds the record back in
    // its slot.
    claim.release();
    co_return base::fail("Unable to download desktop update: " + package.error());
  }
  // The verified package file, kept until the install step has returned.
  auto staged = std::make_shared<StagedPackage>(std::move(*package));

  // If this stop fails the supervisor is not re-armed; the record is restored, the package removed
  // and the claim released.
  if (auto stopped = co_await crash_recovery::stop_crash_supervisor_for_update(app, state.crash_registration);
      !stopped) {
    restore_pending_update(state, std::move(update));
    staged->remove();
    claim.release();
    co_return base::fail(stopped.error());
  }

  // The job shares ownership of the record and the staged package, so both live while it runs on
  // the blocking worker.
  auto install_job = [update, staged]() {
    auto installed = install_update(*update, staged->file());
    staged->remove();
    return installed;
  };
  auto installed = co_await runtime.blocking(std::move(install_job));
  staged->remove();
  if (!installed) {
    // The re-arm blocks while the new supervisor starts: off the workers.
    auto rearm_job = [shell_app = &app, shared_state = &state, message = installed.error(),
                      delays = services.crash_recovery]() {
      // app and state are captured as pointers; the coroutine awaits this job before going on, so
      // both outlive it.
      return install_failure_after_supervisor_stop(*shell_app, *shared_state,
                                                   "Unable to install desktop update: " + message, delays);
    };
    auto message = co_await runtime.blocking(std::move(rearm_job));
    restore_pending_update(state, std::move(update));
    claim.release();
    // If the blocking job itself fails, the answer is the install error without the re-arm part.
    co_return base::fail(message ? std::move(*message) : "Unable to install desktop update: " + installed.error());
  }

  // The new version is in place: stop the engine (at most its 20 s), then
  // restart into it. A failed stop job does not hold the restart up.
  auto stop_job = [stop = std::move(services.stop_engine)] {
    if (stop) stop();
  };
  (void)co_await runtime.blocking(std::move(stop_job));
  // The flag stays set, so no second install can start before the restart ends the process.
  claim.keep();
  // If the restart job does come back, the hourly sleep loop below keeps the coroutine suspended
  // rather than returning.
  auto restart_job = [shell_app = &app] { shell_app->restart(); };
  (void)co_await runtime.blocking(std::move(restart_job));
  // The process ends inside the restart; nothing is ever answered.
  for (;;) co_await runtime.sleep(std::chrono::hours(1));
}

#pragma GCC diagnostic pop

}  // namespace updates
