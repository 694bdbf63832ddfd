#pragma once
// Splitting a byte stream (a child's standard output or error) into lines.
// Any thread; one splitter is fed by one thread.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace base {

// How a piece handed over ended: at its line's '\n' (not included), at the
// end of the stream without one, or cut at the splitter's longest line with
// more of the same line to come.
enum class LineEnd { Newline, EndOfStream, Cut };

// Collects chunks as they arrive and hands over each complete line, however
// the chunks cut it. A line grows until its '\n', but never past the longest
// line the splitter was made with: a longer one is handed over in pieces of
// exactly that length, each marked Cut, and its rest ends as any line does.
// So a stream without a '\n' holds no more than that in memory.
//
// The handler is `bool(std::string& line, LineEnd end)`; it may change the
// line (it is cleared afterwards) and returns false to stop: the rest is
// dropped and feed/finish return false.
class LineSplitter {
 public:
  // `max_line` is at least 1.
  explicit LineSplitter(std::size_t max_line) : m_max(max_line) { assert(max_line > 0); }

  template <class Handler>
  bool feed(std::string_view chunk, Handler&& on_line) {
    while (!chunk.empty()) {
      const std::size_t room = m_max - m_line.size();
      // A '\n' right after a full line still ends it whole.
      const std::size_t end = chunk.substr(0, std::min(chunk.size(), room) + 1).find('\n');
      if (end != std::string_view::npos) {
        m_line.append(chunk.substr(0, end));
        chunk.remove_prefix(end + 1);
        if (!hand_over(LineEnd::Newline, on_line)) return false;
        continue;
      }
      if (chunk.size() <= room) {
        m_line.append(chunk);
        return true;
      }
      // More than the line has room for, and no '\n' among it.
      m_line.append(chunk.substr(0, room));
      chunk.remove_prefix(room);
      if (!hand_over(LineEnd::Cut, on_line)) return false;
    }
    return true;
  }

  // The end of the stream: what followed the last '\n', if anything, is the last line.
  template <class Handler>
  bool finish(Handler&& on_line) {
    if (m_line.empty()) return true;
    return hand_over(LineEnd::EndOfStream, on_line);
  }

 private:
  template <class Handler>
  bool hand_over(LineEnd end, Handler& on_line) {
    const bool go_on = on_line(m_line, end);
    m_line.clear();
    return go_on;
  }

  std::size_t m_max;
  std::string m_line;
};

// Reads the descriptor until the end of the stream (or a read error, which
// ends it the same way) and hands each line to the handler, as a LineSplitter
// with that longest line does. Returns early when the handler returns false.
template <class Handler>
void read_lines(int fd, std::size_t max_line, Handler&& on_line) {
  std::array<char, 8192> buffer;
  LineSplitter lines(max_line);
  for (;;) {
    const auto n = read_some(fd, buffer);
    if (!n || *n == 0) break;
    if (!lines.feed(std::string_view(buffer.data(), *n), on_line)) return;
  }
  (void)lines.finish(on_line);  // the stream has ended; nothing follows whatever the handler says
}

}  // namespace base
