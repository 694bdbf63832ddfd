#pragma once
// The window-state component: ".window-state.json" in the configuration
// directory, one record per window label. The component saves every window it
// knows on the exit event (and remembers each window as it closes, so the last
// window's state survives its closing); it restores only on request.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/app.h"
#include "platform/gtk/main_queue.h"

namespace platform::gtk {

struct WindowRecord {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;  // the position in the normal (not maximized) state
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowRecord&) const = default;
};

using WindowRecords = std::map<std::string, WindowRecord>;

// Reads the file's text: members that are not complete, well-typed records
// are skipped. Text that is not a JSON object gives an error.
base::Result<WindowRecords> parse_window_records(std::string_view text);
// Pretty-printed JSON, keys of each record in the order above.
std::string serialize_window_records(const WindowRecords& records);

// A rectangle of the screen, in the same pixels as a window's position and size.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where and how large a restored window goes; no position leaves it to the system.
struct Placement {
  int width = 0;
  int height = 0;
  std::optional<std::pair<int, int>> position;

  bool operator==(const Placement&) const = default;
};

// Fits a restored window onto the work areas of the connected monitors, the
// primary one first, so that a record from another screen, or a hostile one,
// cannot make the window larger than a monitor or put it out of reach: the
// window goes to the area it overlaps most, cut to that area's size and moved
// to lie wholly on it. A position that overlaps no area is dropped, and the
// size is cut to the first area. Without any area the size stays and the
// position is dropped.
Placement fit_to_work_areas(Placement wanted, std::span<const ScreenArea> areas);

// A window of this backend as the component sees it: what it saves of the
// window and what a restore applies to it. Main thread.
class RecordedWindow {
 public:
  virtual ~RecordedWindow() = default;
  virtual std::string label() const = 0;
  // Nothing once the window has closed.
  virtual std::optional<WindowRecord> capture_record() const = 0;
  virtual base::Status apply_record(const WindowRecord& record, unsigned flags) = 0;
};

class WindowStateStore final : public WindowState {
 public:
  inline static constexpr std::string_view kFileName = ".window-state.json";

  // `config_dir`: where the file lives; `live_windows`: the open windows to
  // save. Reads the file now; a missing or unreadable file starts empty.
  WindowStateStore(base::Result<std::filesystem::path> config_dir,
                   std::function<std::vector<std::shared_ptr<RecordedWindow>>()> live_windows,
                   std::shared_ptr<MainQueue> queue);

  std::string file_name() const override { return std::string(kFileName); }
  // Applies the saved record of the window's label; a label without a record
  // changes nothing. Off the main thread it is forwarded there. `window` is
  // one of this backend's (a RecordedWindow).
  base::Status restore(Window& window, unsigned flags) override;
  // Records every open window and writes the whole file. Forwarded likewise.
  base::Status save() override;

  // Main thread: keeps the window's current state for the next save.
  void remember(const RecordedWindow& window);

 private:
  base::Result<std::filesystem::path> m_file;
  std::function<std::vector<std::shared_ptr<RecordedWindow>>()> m_live_windows;
  std::shared_ptr<MainQueue> m_queue;
  WindowRecords m_records;  // main thread
};

}  // namespace platform::gtk
