#include "context/run_config.h"

#include <system_error>
#include <utility>

#include "base/text.h"
#include "context/values.h"

namespace context {

namespace {

using base::url::Url;
namespace text = base::text;

// A variable that is set and valid UTF-8; anything else reads as unset.
std::optional<std::string> unicode_variable(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

RelaunchFlags read_relaunch_flags(const EnvLookup& env) {
  RelaunchFlags flags;
  flags.recovered_from_crash = unicode_variable(env, kRecoveredFromCrashVariable) == "1";
  if (auto attempt = unicode_variable(env, kCrashRecoveryAttemptVariable))
    flags.crash_recovery_attempt = text::parse_decimal_u32(*attempt);
  return flags;
}

std::optional<std::filesystem::path> read_engine_dir(const EnvLookup& env) {
  auto set = env(kEngineDirVariable);
  if (!set || set->empty()) return std::nullopt;
  // The runtime runs in state/, so a relative bundle path handed to it would
  // name nothing there: anchor the directory to our own working directory.
  std::error_code error;
  auto absolute = std::filesystem::absolute(*set, error);
  if (error) return std::filesystem::path(*set);
  return absolute;
}

base::Result<Url> update_endpoint_for(std::string_view web_url) {
  std::string endpoint(text::trim_trailing_slashes(web_url));
  endpoint += kUpdateEndpointPath;
  auto url = Url::parse(endpoint);
  if (!url) return base::fail("Desktop update endpoint is invalid: \"" + endpoint + "\" does not parse as a URL");
  return std::move(*url);
}

// The configuration of an address that has passed validate_web_url.
base::Result<RunConfig> run_config_of(std::string web_url, std::string api_url) {
  auto endpoint = update_endpoint_for(web_url);
  if (!endpoint) return base::fail(endpoint.error());
  std::optional<Url> sign_in;
  if (auto parsed = Url::parse(std::string(text::trim_trailing_slashes(api_url)) + std::string(kSignInStartRoute)))
    sign_in = std::move(*parsed);
  const auto web = Url::parse(web_url);
  RunConfig run{
      .web_url = std::move(web_url),
      .web_origin = web ? web->origin() : std::string(),
      .api_url = std::move(api_url),
      .sign_in_url = std::move(sign_in),
      .loopback_capability = std::nullopt,
      .update_endpoint = std::move(*endpoint),
      .engine_dir = std::nullopt,
      .relaunch = {},
  };
  run.loopback_capability = loopback_web_capability(run.web_url);
  return run;
}

}  // namespace

base::Result<RunConfig> resolve_run_config(const EnvLookup& env) {
  auto web = resolve_web_url(env);
  if (!web) return base::fail(web.error());
  std::string api = resolve_api_url(*web, env);
  auto run = run_config_of(std::move(*web), std::move(api));
  if (!run) return run;
  run->engine_dir = read_engine_dir(env);
  run->relaunch = read_relaunch_flags(env);
  return run;
}

base::Result<RunConfig> run_config_for(std::string_view web_url, std::optional<std::string_view> api_url) {
  auto web = validate_web_url(web_url);
  if (!web) return base::fail(web.error());
  std::string api = api_url ? std::string(*api_url) : api_url_for(*web);
  return run_config_of(std::move(*web), std::move(api));
}

const RunConfig& built_in_run_config() {
  static const RunConfig run = [] {
    // The built-in web address always validates (the context tests hold it to that).
    return resolve_run_config([](std::string_view) { return std::optional<std::string>(); }).value();
  }();
  return run;
}

}  // namespace context
