// The crash-recovery intent and restart-history files, written with any bytes
// and read as the supervisor reads them. An intent that reads is one of the
// four words; a history that loads saves and loads back unchanged.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "check.h"
#include "crash_recovery/intent.h"
#include "crash_recovery/supervisor.h"

namespace {

namespace fs = std::filesystem;

// One private directory per process, removed at exit.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qel-fuzz-recovery-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_dir = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
  fs::path file(std::string_view name, std::string_view bytes) const {
    fs::path path = m_dir / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  fs::path path(std::string_view name) const { return m_dir / name; }

 private:
  fs::path m_dir;
};

const Scratch& scratch() {
  static const Scratch dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cr = crash_recovery;
  const std::string_view bytes = fuzz::as_text(data, size);

  const fs::path intent_path = scratch().file("intent", bytes);
  if (auto intent = cr::read_intent(intent_path)) {
    FUZZ_CHECK(cr::intent_from_word(cr::intent_word(*intent)) == *intent);
  } else {
    FUZZ_CHECK(!intent.error().empty());
  }

  const fs::path history_path = scratch().file("history", bytes);
  const cr::RestartHistory history = cr::load_history(history_path);
  // Saving syncs to disk, so only a history that read as one goes round.
  if (!history.restart_timestamps.empty()) {
    const fs::path saved_path = scratch().path("history-saved");
    FUZZ_CHECK(cr::save_history(saved_path, history.restart_timestamps).has_value());
    FUZZ_CHECK(cr::load_history(saved_path).restart_timestamps == history.restart_timestamps);
  }
  return 0;
}
