#include "shell/bootstrap.h"

#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "base/text.h"
#include "context/values.h"
#include "desktop/desktop_state.h"
#include "desktop/routes.h"

namespace shell {

using context::EnvLookup;
using context::resolve_api_url;
using context::resolve_web_url;
using desktop::append_route;
using desktop::default_desktop_last_route;
using desktop::DesktopState;
using desktop::kSettingsLockUnavailable;
using desktop::normalize_desktop_route;

namespace {

// A variable that is set and valid UTF-8; anything else reads as unset.
std::optional<std::string> unicode_env(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !base::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

base::Result<std::string> to_json(const DesktopBootstrap& bootstrap) {
  nlohmann::ordered_json reply;
  reply["available"] = bootstrap.available;
  reply["platform"] = bootstrap.platform;
  reply["webUrl"] = bootstrap.web_url;
  reply["apiUrl"] = bootstrap.api_url ? nlohmann::ordered_json(*bootstrap.api_url) : nullptr;
  reply["crashRecoveryAvailable"] = bootstrap.crash_recovery_available;
  reply["recoveredFromCrash"] = bootstrap.recovered_from_crash;
  reply["crashRecoveryAttempt"] =
      bootstrap.crash_recovery_attempt ? nlohmann::ordered_json(*bootstrap.crash_recovery_attempt) : nullptr;
  return base::json::compact(reply);
}

bool parse_recovered_from_crash(std::optional<std::string_view> value) { return value == "1"; }

std::optional<std::uint32_t> parse_crash_recovery_attempt(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(number);
}

base::Result<DesktopBootstrap> desktop_bootstrap(DesktopState& state, const EnvLookup& env) {
  std::string last_route;
  {
    auto settings = state.settings.lock();
    if (settings.poisoned()) return base::fail(std::string(kSettingsLockUnavailable));
    last_route = settings->last_route;
  }

  auto web = resolve_web_url(env);
  if (!web) return base::fail(web.error());
  std::string route = normalize_desktop_route(last_route).value_or(default_desktop_last_route());

  DesktopBootstrap bootstrap;
  bootstrap.available = true;
  bootstrap.platform = std::string(context::kPlatform);
  bootstrap.web_url = append_route(*web, route);
  bootstrap.api_url = resolve_api_url(*web, env);
  {
    auto registration = state.crash_registration.lock();
    bootstrap.crash_recovery_available = !registration.poisoned() && *registration != nullptr;
  }
  bootstrap.recovered_from_crash = parse_recovered_from_crash(unicode_env(env, "QEL_DESKTOP_RECOVERED_FROM_CRASH"));
  bootstrap.crash_recovery_attempt =
      parse_crash_recovery_attempt(unicode_env(env, "QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT"));
  return bootstrap;
}

}  // namespace shell
