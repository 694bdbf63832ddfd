/*
 * Resolves the per-user configuration and local-data directories from a snapshot of environment
 * variables. from_process reads HOME and the two XDG variables once. resolve then prefers the XDG
 * value, falls back to HOME plus a fixed subpath, and ends either path with the application
 * identifier.
 */
#include "context/directories.h"

#include <cstdlib>

#include "context/values.h"

namespace context {

namespace {

// The XDG base-directory rule: a relative or empty value is ignored.
std::optional<std::filesystem::path> absolute(const std::optional<std::string>& value) {
  // Only a leading '/' counts as absolute, so a value such as "cfg" or "~/cfg" is skipped and the
  // HOME fallback is tried.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::string> read(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

base::Result<std::filesystem::path> resolve(const std::optional<std::string>& xdg_value,
                                            const std::optional<std::string>& home,
                                            const std::filesystem::path& under_home,
                                            std::string_view what) {
  if (auto base = absolute(xdg_value)) return *base / kAppIdentifier;
  if (auto base = absolute(home)) return *base / under_home / kAppIdentifier;
  // Fails only when HOME is unusable as well; an unusable XDG value on its own never causes a
  // failure.
  return base::fail("Unable to resolve the " + std::string(what) + " directory: HOME is unset or not an absolute path");
}

}  // namespace

DirectoryEnvironment DirectoryEnvironment::from_process() {
  return {read("HOME"), read("XDG_CONFIG_HOME"), read("XDG_DATA_HOME")};
}

base::Result<std::filesystem::path> configuration_directory(const DirectoryEnvironment& env) {
  return resolve(env.xdg_config_home, env.home, ".config", "configuration");
}

base::Result<std::filesystem::path> local_data_directory(const DirectoryEnvironment& env) {
  return resolve(env.xdg_data_home, env.home, std::filesystem::path(".local") / "share", "local data");
}

}  // namespace context
