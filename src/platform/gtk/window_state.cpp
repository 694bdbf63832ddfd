/*
 * Loads, fits and stores the saved state of windows by label. parse_window_records reads a JSON
 * object of per-label records and drops malformed entries, and serialize_window_records writes
 * them back. fit_to_work_areas moves a wanted size and position onto the monitor it overlaps most.
 * WindowStateStore loads the file once when constructed. restore applies a label's record on the
 * main queue. save first captures every live window, then writes the whole set to disk.
 */
#include "platform/gtk/window_state.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json/read.h"
#include "platform/gtk/main_queue.h"

namespace platform::gtk {

namespace {

// Accepts only JSON integers within Int's range and leaves out untouched otherwise. For example,
// -1 for a uint32 width fails, and so do 1.5 and 5000000000 for an int.
template <class Int>
bool read_int(const nlohmann::json& record, const char* key, Int& out) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return false;
  // Read as unsigned so values above INT64_MAX are compared without being converted to int64.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(v);
    return true;
  }
  auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
    return false;
  out = static_cast<Int>(v);
  return true;
}

bool read_bool(const nlohmann::json& record, const char* key, bool& out) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

base::Result<WindowRecords> parse_window_records(std::string_view text) {
  // A file nested deeper than any reader accepts is refused before it is built.
  if (base::json::nests_deeper_than(text)) return base::fail("the window-state file is not a JSON object");
  // Parses without exceptions, so malformed text shows up as a discarded value.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail("the window-state file is not a JSON object");
  WindowRecords records;
  for (auto& [label, value] : doc.items()) {
    // A label whose value is not an object is skipped, and the other labels are kept.
    if (!value.is_object()) continue;
    WindowRecord r;
    // All ten fields must be present and well-typed. One bad field drops that label's whole
    // record.
    if (read_int(value, "width", r.width) && read_int(value, "height", r.height) && read_int(value, "x", r.x) &&
        read_int(value, "y", r.y) && read_int(value, "prev_x", r.prev_x) && read_int(value, "prev_y", r.prev_y) &&
        read_bool(value, "maximized", r.maximized) && read_bool(value, "visible", r.visible) &&
        read_bool(value, "decorated", r.decorated) && read_bool(value, "fullscreen", r.fullscreen))
      records.emplace(label, r);
  }
  return records;
}

Placement fit_to_work_areas(Placement wanted, std::span<const ScreenArea> areas) {
  // With no monitors the size is kept as it is and no position is given.
  if (areas.empty()) return {wanted.width, wanted.height, std::nullopt};
  const ScreenArea* target = &areas.front();
  bool placed = false;
  if (wanted.position) {
    // 64-bit: a hostile record's coordinates and sizes reach the ends of int.
    const std::int64_t left = wanted.position->first, top = wanted.position->second;
    // A zero size is counted as 1, so a zero-sized window at a point still overlaps the monitor
    // containing it.
    const std::int64_t right = left + std::max(wanted.width, 1), bottom = top + std::max(wanted.height, 1);
    std::int64_t best = 0;
    for (const ScreenArea& area : areas) {
      const std::int64_t w =
          std::min<std::int64_t>(right, std::int64_t{area.x} + area.width) - std::max<std::int64_t>(left, area.x);
      const std::int64_t h =
          std::min<std::int64_t>(bottom, std::int64_t{area.y} + area.height) - std::max<std::int64_t>(top, area.y);
      // The comparison is strict, so on a tie the earlier area, the primary, wins. For example,
      // 800x600 at (1800,100) over A {0,0,1920,1080} and B {1920,0,1280,1024} overlaps A by
      // 120×600 and B by 680×600, so B is chosen.
      if (w > 0 && h > 0 && w * h > best) {
        best = w * h;
        target = &area;
        placed = true;
      }
    }
  }
  Placement out;
  // The size is clamped to the target monitor, which is the first area when nothing overlapped.
  out.width = std::clamp(wanted.width, 1, std::max(target->width, 1));
  out.height = std::clamp(wanted.height, 1, std::max(target->height, 1));
  if (placed) {
    // The upper bound is never below the lower one, because out.width is at most the target's
    // width. In the example, x is clamped to [1920, 2400], giving 1920, and y stays 100.
    const int x = std::clamp(wanted.position->first, target->x, target->x + std::max(target->width, 1) - out.width);
    const int y = std::clamp(wanted.position->second, target->y, target->y + std::max(target->height, 1) - out.height);
    out.position = std::pair{x, y};
  }
  return out;
}

std::string serialize_window_records(const WindowRecords& records) {
  // ordered_json keeps the fields in the order written below.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [label, r] : records) {
    doc[label] = {{"width", r.width},         {"height", r.height},       {"x", r.x},
                  {"y", r.y},                 {"prev_x", r.prev_x},       {"prev_y", r.prev_y},
                  {"maximized", r.maximized}, {"visible", r.visible},     {"decorated", r.decorated},
                  {"fullscreen", r.fullscreen}};
  }
  // Labels are ours, but keep the writer from throwing on bytes that are not UTF-8.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

WindowStateStore::WindowStateStore(base::Result<std::filesystem::path> config_dir,
                                   std::function<std::vector<std::shared_ptr<RecordedWindow>>()> live_windows,
                                   std::shared_ptr<MainQueue> queue)
    : m_live_windows(std::move(live_windows)), m_queue(std::move(queue)) {
  // A missing config directory is kept as m_file's error, which save reports later.
  if (config_dir)
    m_file = *config_dir / kFileName;
  else
    m_file = base::fail(config_dir.error());
  if (!m_file) return;
  auto text = base::fs::read_small_file(*m_file);
  // An unreadable or invalid file is ignored and leaves no records.
  if (!text) return;
  if (auto records = parse_window_records(*text)) m_records = std::move(*records);
}

base::Status WindowStateStore::restore(Window& window, unsigned flags) {
  auto* impl = dynamic_cast<RecordedWindow*>(&window);
  // Only windows that implement RecordedWindow can be restored.
  if (!impl) return base::fail("not a window of this application");
  return call_on_main(
      *m_queue,
      [&]() -> base::Status {
        auto it = m_records.find(impl->label());
        // A label with no saved record is left as it is and counts as success.
        if (it == m_records.end()) return base::ok();
        return impl->apply_record(it->second, flags);
      },
      base::Status(base::fail("the application is ending")));
}

void WindowStateStore::remember(const RecordedWindow& window) {
  // A window that cannot capture, such as a closed one, keeps its previously stored record.
  if (auto record = window.capture_record()) m_records[window.label()] = *record;
}

base::Status WindowStateStore::save() {
  return call_on_main(
      *m_queue,
      [&]() -> base::Status {
        // Live windows are captured first. Records of windows no longer open stay in the file.
        for (const auto& w : m_live_windows()) remember(*w);
        // The in-memory records are still refreshed when there is no file to write.
        if (!m_file) return base::fail(m_file.error());
        if (auto s = base::fs::create_directories(m_file->parent_path()); !s)
          return base::fail("cannot create " + m_file->parent_path().string() + ": " + s.error());
        if (auto s = base::fs::write_file_atomic(*m_file, serialize_window_records(m_records)); !s)
          return base::fail("cannot write " + m_file->string() + ": " + s.error());
        return base::ok();
      },
      base::Status(base::fail("the application is ending")));
}

}  // namespace platform::gtk
