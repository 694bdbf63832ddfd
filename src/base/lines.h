#pragma once
// Splitting a byte stream (a child's standard output or error) into lines.
// Any thread; one splitter is fed by one thread.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.h"

namespace base {

// How a line handed over ended: at its '\n' (not included in the line), or
// at the end of the stream without one.
enum class LineEnd { Newline, EndOfStream };

// Collects chunks as they arrive and hands over each complete line, however
// the chunks cut it. A line has no length limit: it grows until its '\n'.
//
// The handler is `bool(std::string& line, LineEnd end)`; it may change the
// line (it is cleared afterwards) and returns false to stop: the rest is
// dropped and feed/finish return false.
class LineSplitter {
 public:
  template <class Handler>
  bool feed(std::string_view chunk, Handler&& on_line) {
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      if (end == std::string_view::npos) {
        m_line.append(chunk);
        return true;
      }
      m_line.append(chunk.substr(0, end));
      chunk.remove_prefix(end + 1);
      const bool go_on = on_line(m_line, LineEnd::Newline);
      m_line.clear();
      if (!go_on) return false;
    }
    return true;
  }

  // The end of the stream: what followed the last '\n', if anything, is the last line.
  template <class Handler>
  bool finish(Handler&& on_line) {
    if (m_line.empty()) return true;
    const bool go_on = on_line(m_line, LineEnd::EndOfStream);
    m_line.clear();
    return go_on;
  }

 private:
  std::string m_line;
};

// Reads the descriptor until the end of the stream (or a read error, which
// ends it the same way) and hands each line to the handler, as LineSplitter
// does. Returns early when the handler returns false.
template <class Handler>
void read_lines(int fd, Handler&& on_line) {
  std::array<char, 8192> buffer;
  LineSplitter lines;
  for (;;) {
    const auto n = read_some(fd, buffer);
    if (!n || *n == 0) break;
    if (!lines.feed(std::string_view(buffer.data(), *n), on_line)) return;
  }
  (void)lines.finish(on_line);  // the stream has ended; nothing follows whatever the handler says
}

}  // namespace base
