/*
 * Writes, rewrites, checks and removes the user's XDG autostart entry, which starts the executable
 * with its extra arguments at login. entry_text builds the whole file from the name and an Exec
 * line. desktop_entry_exec makes that line by quoting each argument and then applying the string
 * escapes. enable writes the text atomically after creating the directory, and refresh edits only
 * the Exec line of an entry that already exists. disable unlinks the file and is_enabled reports
 * whether it exists; each of these four fails first with the stored error when the entry path is
 * unknown.
 */
#include "platform/gtk/login_item.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <unistd.h>

#include "base/fs.h"

namespace platform::gtk {

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string quote_argument(std::string_view arg, bool always) {
  std::string out;
  const bool quote = always || arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out.push_back('"');
  for (char c : arg) {
    if (c == '%') {
      out += "%%";  // a literal percent sign, not a field code
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

}  // namespace

// Only these four characters change; quotes and percent signs pass through, so the quoted text
// "a\"b" becomes "a\\"b", which the reader turns back before it unquotes.
std::string desktop_entry_string(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string desktop_entry_exec(const std::vector<std::string>& argv) {
  // The reader undoes the string escapes first and the quoting second, so the
  // quoting is applied first here.
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line.push_back(' ');
    // Only the program is forced into quotes: {"/opt/q app/qel", "--autostart"} gives "/opt/q
    // app/qel" --autostart before the string escapes.
    line += quote_argument(argv[i], i == 0);
  }
  return desktop_entry_string(line);
}

XdgLoginItem::XdgLoginItem(base::Result<std::filesystem::path> entry, std::string name,
                           base::Result<std::filesystem::path> executable, std::vector<std::string> extra_args)
    : m_entry(std::move(entry)),
      m_name(std::move(name)),
      m_executable(std::move(executable)),
      m_extra_args(std::move(extra_args)) {}

// Fails with the executable's stored error when its path is unknown. The name gets the string
// escapes only, with no quoting.
base::Result<std::string> XdgLoginItem::entry_text() const {
  if (!m_executable) return base::fail(m_executable.error());
  std::vector<std::string> argv{m_executable->string()};
  argv.insert(argv.end(), m_extra_args.begin(), m_extra_args.end());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + desktop_entry_string(m_name) + "\n"
         "Exec=" + desktop_entry_exec(argv) + "\n";
}

base::Status XdgLoginItem::enable() {
  if (!m_entry) return base::fail(m_entry.error());
  auto text = entry_text();
  if (!text) return base::fail(text.error());
  // The directory is created before the write, which needs it to exist.
  if (auto s = base::fs::create_directories(m_entry->parent_path()); !s)
    return base::fail("cannot create " + m_entry->parent_path().string() + ": " + s.error());
  if (auto s = base::fs::write_file_atomic(*m_entry, *text); !s)
    return base::fail("cannot write " + m_entry->string() + ": " + s.error());
  return base::ok();
}

base::Status XdgLoginItem::refresh() {
  if (!m_entry) return base::fail(m_entry.error());
  std::error_code ec;
  // A missing entry means launch at login is off: there is nothing to refresh and it stays off.
  // Only an error other than absence fails.
  if (!std::filesystem::exists(*m_entry, ec)) {
    if (ec) return base::fail("cannot read " + m_entry->string() + ": " + ec.message());
    return base::ok();
  }
  // The executable is checked only after the entry is found, so an unknown executable with no
  // entry still succeeds.
  if (!m_executable) return base::fail(m_executable.error());
  auto text = base::fs::read_small_file(*m_entry);
  if (!text) return base::fail("cannot read " + m_entry->string() + ": " + text.error());
  std::vector<std::string> argv{m_executable->string()};
  argv.insert(argv.end(), m_extra_args.begin(), m_extra_args.end());
  const std::string exec = desktop_entry_exec(argv);

  // Only the main group's Exec line is ours to change: what else the entry
  // holds (a desktop's own keys, such as one that turns the entry off) stays.
  std::string updated;
  bool in_main_group = false;
  bool found = false;
  bool changed = false;
  std::string_view rest = *text;
  // Each line keeps whether a newline followed it, so the output reproduces the file's endings. A
  // file ending in "\n" stops with rest empty and gains no extra line.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const bool last = end == std::string_view::npos;
    // Any group header updates the flag, so an Exec key under another group, such as an action, is
    // copied as it is.
    if (!line.empty() && line.front() == '[') in_main_group = line == "[Desktop Entry]";
    // The key is the text before '=', with trailing spaces dropped, so "Exec = x" matches. A line
    // without '=' becomes its whole key, hence the extra check below.
    std::string_view key = line.substr(0, std::min(line.find('='), line.size()));
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    // Only the first main-group Exec is compared; later ones are copied unchanged.
    if (in_main_group && !found && key == "Exec" && line.find('=') != std::string_view::npos) {
      found = true;
      std::string_view value = line.substr(line.find('=') + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // Leading spaces are ignored, so "Exec= x" equal to x is left alone. A replaced line is
      // written as "Exec=" with no spaces.
      if (value != exec) {
        updated += "Exec=" + exec;
        changed = true;
        if (!last) updated.push_back('\n');
        continue;
      }
    }
    updated.append(line);
    if (!last) updated.push_back('\n');
  }
  // With no Exec line, the whole file is replaced by entry_text and its other keys are lost. When
  // the line already matched, nothing is written.
  if (!found) {
    // Not an entry that starts anything: it becomes the one enable writes.
    auto whole = entry_text();
    if (!whole) return base::fail(whole.error());
    updated = std::move(*whole);
  } else if (!changed) {
    return base::ok();
  }
  if (auto s = base::fs::write_file_atomic(*m_entry, updated); !s)
    return base::fail("cannot write " + m_entry->string() + ": " + s.error());
  return base::ok();
}

base::Status XdgLoginItem::disable() {
  if (!m_entry) return base::fail(m_entry.error());
  // A missing file already counts as disabled; any other unlink error fails with its errno text.
  if (::unlink(m_entry->c_str()) != 0 && errno != ENOENT)
    return base::fail("cannot remove " + m_entry->string() + ": " + base::fs::error_text(errno));
  return base::ok();
}

// Enabled means only that the file exists; its content is not read.
base::Result<bool> XdgLoginItem::is_enabled() {
  if (!m_entry) return base::fail(m_entry.error());
  std::error_code ec;
  bool exists = std::filesystem::exists(*m_entry, ec);
  if (ec) return base::fail("cannot read " + m_entry->string() + ": " + ec.message());
  return exists;
}

}  // namespace platform::gtk
