#pragma once
// The two update operations the page and the engine ask for, and the pieces
// they are made of: the check remembers the newer version it found in
// DesktopState::pending_update; the install takes it, downloads and verifies
// the package, hands the crash-recovery supervisor over, installs, stops the
// engine and restarts the application. One install at a time: whoever sets
// update_install_in_progress holds the claim; everyone else is told an
// install is under way.
//
// What they use besides the model comes in as UpdateServices: the updater's
// settings (the values compiled into the program unless the composition root
// or a test gives others), how the engine is stopped and the run's update
// endpoint.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/url/url.h"
#include "crash_recovery/delays.h"
#include "desktop/routes.h"
#include "updates/updater.h"

namespace platform {
class App;
}
namespace desktop {
struct DesktopState;
}

namespace updates {

inline constexpr std::string_view kUpdateAvailable = "Update available.";
inline constexpr std::string_view kUpToDate = "Qelora is up to date.";
inline constexpr std::string_view kNoUpdateReady = "No desktop update is ready to install.";

struct DesktopUpdateStatus {
  bool available = false;
  bool checked = true;
  bool installing = false;
  std::string message;
  bool operator==(const DesktopUpdateStatus&) const = default;
};
// {"available":…,"checked":…,"installing":…,"message":…}, in this order.
nlohmann::ordered_json to_json(const DesktopUpdateStatus& status);

// Held from the moment an install set update_install_in_progress. Releasing
// it (destruction) clears the flag; a poisoned lock leaves it set. A
// successful install keeps it until the process ends.
class DesktopUpdateInstallClaim {
 public:
  explicit DesktopUpdateInstallClaim(desktop::DesktopState& state) : m_state(&state) {}
  DesktopUpdateInstallClaim(DesktopUpdateInstallClaim&& other) noexcept
      : m_state(std::exchange(other.m_state, nullptr)) {}
  DesktopUpdateInstallClaim(const DesktopUpdateInstallClaim&) = delete;
  DesktopUpdateInstallClaim& operator=(const DesktopUpdateInstallClaim&) = delete;
  DesktopUpdateInstallClaim& operator=(DesktopUpdateInstallClaim&&) = delete;
  ~DesktopUpdateInstallClaim() { release(); }

  void release();
  // Never releases: the process restarts with the claim held.
  void keep() { m_state = nullptr; }

 private:
  desktop::DesktopState* m_state;
};

struct InstallStart {
  DesktopUpdateInstallClaim claim;
  std::shared_ptr<PendingUpdate> update;
};

// The update operations' services. The engine is stopped before an install
// restarts into the new version, and by the updater just before it exits for
// the administrator step; without a stop there is no engine to stop. A
// supervisor re-armed after a failed install waits with `crash_recovery`. The
// check asks `endpoint` (context::RunConfig::update_endpoint).
struct UpdateServices {
  UpdaterSettings settings = built_in_updater_settings();
  std::function<void()> stop_engine;
  crash_recovery::Delays crash_recovery;
  base::url::Url endpoint;
};

// Any thread, on the runtime. The check: an install under way answers at once.
asio::awaitable<base::Result<DesktopUpdateStatus>> desktop_update_check(platform::App& app,
                                                                        desktop::DesktopState& state,
                                                                        UpdateServices services);
// Asks the endpoint and stores what it found (also none); true when an update is available.
asio::awaitable<base::Result<bool>> check_and_store_desktop_update(platform::App& app, desktop::DesktopState& state,
                                                                   UpdateServices services);
base::Result<bool> desktop_update_install_in_progress(desktop::DesktopState& state);

// Nullopt when an install already holds the claim.
base::Result<std::optional<InstallStart>> begin_desktop_update_install(desktop::DesktopState& state);
// Puts the record back unless a check stored a newer one meanwhile.
void restore_pending_update(desktop::DesktopState& state, std::shared_ptr<PendingUpdate> update);
// Re-arms crash recovery after a failed install step; the message to answer with.
std::string install_failure_after_supervisor_stop(platform::App& app, desktop::DesktopState& state, std::string message,
                                                  const crash_recovery::Delays& delays);
// After a successful install it never completes: the application restarts.
asio::awaitable<base::Result<DesktopUpdateStatus>> desktop_update_install(platform::App& app,
                                                                          desktop::DesktopState& state,
                                                                          UpdateServices services);

}  // namespace updates
