#pragma once
// Launch at login: an XDG autostart entry for the user,
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/app.h"

namespace platform::gtk {

// The Exec value of a desktop entry for this argument list: the program is
// always quoted, other arguments only when they need it, with the escapes the
// freedesktop desktop entry format asks for (quoting, "%%", then string escapes).
std::string desktop_entry_exec(const std::vector<std::string>& argv);
// A value of type string: backslash, line feed, tab and carriage return escaped.
std::string desktop_entry_string(std::string_view value);

class XdgLoginItem final : public LoginItem {
 public:
  // `entry` is the .desktop file; fails later (on enable) when either the
  // entry or the executable path could not be determined.
  XdgLoginItem(base::Result<std::filesystem::path> entry, std::string name,
               base::Result<std::filesystem::path> executable, std::vector<std::string> extra_args);

  base::Status enable() override;
  base::Status disable() override;
  base::Result<bool> is_enabled() override;
  base::Status refresh() override;

  // The file's full content.
  base::Result<std::string> entry_text() const;

 private:
  base::Result<std::filesystem::path> m_entry;
  std::string m_name;
  base::Result<std::filesystem::path> m_executable;
  std::vector<std::string> m_extra_args;
};

}  // namespace platform::gtk
