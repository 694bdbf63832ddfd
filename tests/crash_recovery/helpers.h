#pragma once
// The supervisor's log as the tests read it, beside the shared file helpers.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"

namespace crash_test {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_text;

// The log's lines without their "timestamp=N " prefix.
inline std::vector<std::string> log_events(const std::filesystem::path& path) {
  std::vector<std::string> events;
  std::istringstream in(read_file(path).value_or(""));
  for (std::string line; std::getline(in, line);) {
    auto space = line.find(' ');
    events.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return events;
}

}  // namespace crash_test
