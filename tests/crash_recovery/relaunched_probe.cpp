// Stands in for the relaunched application: records how it was started into
// $QEL_TEST_PROBE_DIR/launch-<pid>.txt and exits.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Exits with 2 when QEL_TEST_PROBE_DIR is unset. The record holds the wall-clock time in
// milliseconds, the arguments joined by spaces, and both recovery variables, each shown as
// "<unset>" when absent. It also holds where descriptors 0 to 2 point, read from /proc/self/fd,
// with "<closed>" for one that is not open.
int main(int argc, char** argv) {
  const char* dir = std::getenv("QEL_TEST_PROBE_DIR");
  if (!dir) return 2;
  auto text = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string("<unset>");
  };
  auto target = [](int fd) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string("<closed>") : path.string();
  };
  std::string record;
  record += "wall_ms=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()) +
            "\n";
  record += "args=";
  for (int i = 1; i < argc; ++i) record += std::string(i > 1 ? " " : "") + argv[i];
  record += "\nrecovered=" + text("QEL_DESKTOP_RECOVERED_FROM_CRASH") + "\n";
  record += "attempt=" + text("QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT") + "\n";
  record += "streams=" + target(0) + "," + target(1) + "," + target(2) + "\n";
  // Written to a ".partial" file and then renamed, so a reader that finds launch-<pid>.txt sees
  // the whole record. The pid in the name keeps separate launches apart.
  auto path = std::filesystem::path(dir) / ("launch-" + std::to_string(::getpid()) + ".txt");
  auto partial = path;
  partial += ".partial";
  std::ofstream(partial) << record;
  std::filesystem::rename(partial, path);
  return 0;
}
