#pragma once
// The run's configuration: the addresses this run works against, the command
// grant its web address gets, where it asks for updates, where the engine
// lives, and whether the crash-recovery supervisor relaunched it. The
// composition root makes it once, at setup, from the environment, and hands
// it to everything that needs it; nothing else reads these variables. Tests
// build one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "base/url/url.h"
#include "context/web_address.h"

namespace context {

inline constexpr std::string_view kEngineDirVariable = "QEL_DESKTOP_ENGINE_DIR";
// The path of the API address where a browser sign-in starts.
inline constexpr std::string_view kSignInStartRoute = "/auth/google/start";

// How this process was started by the crash-recovery supervisor
// (kRecoveredFromCrashVariable, kCrashRecoveryAttemptVariable); a variable
// that is not valid UTF-8 reads as unset.
struct RelaunchFlags {
  bool recovered_from_crash = false;                    // the variable is exactly "1"
  std::optional<std::uint32_t> crash_recovery_attempt;  // base::text::parse_decimal_u32
};

struct RunConfig {
  // The web address (resolve_web_url: validated, not re-serialised) and the
  // ASCII serialisation of its origin.
  std::string web_url;
  std::string web_origin;
  // The API address (resolve_api_url).
  std::string api_url;
  // The API address joined with kSignInStartRoute; none when that does not parse.
  std::optional<base::url::Url> sign_in_url;
  // The grant of the desktop commands to a loopback web address.
  std::optional<LoopbackWebCapability> loopback_capability;
  // The web address without trailing "/", then kUpdateEndpointPath, parsed
  // (text, not URL joining: a path of the web address stays in front).
  base::url::Url update_endpoint;
  // The engine directory from kEngineDirVariable, when set and not empty,
  // made absolute against the working directory; none for the default one.
  std::optional<std::filesystem::path> engine_dir;
  RelaunchFlags relaunch;
};
// There is no default configuration to fall back on: one comes only from the
// functions below (its update endpoint is a parsed address, which has no
// default). Whatever carries one without a default of its own therefore
// cannot be made unless it is handed the run's.
static_assert(!std::is_default_constructible_v<RunConfig>);

// The whole configuration from the variables `env` reads. Fails only when
// the web address does not validate (resolve_web_url's errors), or the update
// endpoint made from it does not parse.
base::Result<RunConfig> resolve_run_config(const EnvLookup& env);

// The configuration for a web address and an API address (the one
// resolve_api_url derives from the web address when none is given), with
// everything else as without any variable: no relaunch, the default engine
// directory. Fails as resolve_run_config for a web address that
// validate_web_url refuses.
base::Result<RunConfig> run_config_for(std::string_view web_url, std::optional<std::string_view> api_url = {});

// The configuration of a run without any variable set: the product's web
// application and API.
const RunConfig& built_in_run_config();

}  // namespace context
