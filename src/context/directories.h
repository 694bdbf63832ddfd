#pragma once
// The per-user configuration and local-data directories, named after the
// application identifier (XDG base directories on this build).
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace context {

// The environment variables the directory rule reads, taken once so the rule
// itself stays a pure function.
struct DirectoryEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_data_home;

  // Reads HOME, XDG_CONFIG_HOME and XDG_DATA_HOME of this process. Any thread,
  // as long as nothing changes the environment meanwhile.
  static DirectoryEnvironment from_process();
};

// $XDG_CONFIG_HOME/<identifier> when that variable is set to a non-empty
// absolute path, else $HOME/.config/<identifier>. Fails when neither gives an
// absolute path.
base::Result<std::filesystem::path> configuration_directory(const DirectoryEnvironment& env);

// $XDG_DATA_HOME/<identifier> likewise, else $HOME/.local/share/<identifier>.
base::Result<std::filesystem::path> local_data_directory(const DirectoryEnvironment& env);

}  // namespace context
