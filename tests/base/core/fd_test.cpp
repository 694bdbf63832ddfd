/*
 * Exercises the descriptor-owning Fd wrapper, write_all, read_some, LineSplitter and read_lines
 * against real pipes and a socket pair. Descriptors come from pipe2 with O_CLOEXEC and are wrapped
 * in Fd at once, so every test closes them on exit. The split helper feeds a list of chunks to one
 * LineSplitter, records each line it hands over with its LineEnd, and then finishes the stream, so
 * each table row checks only how chunk boundaries and line ends are treated. is_open lets a test
 * see whether a close really reached the kernel.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/lines.h"

namespace {

using base::LineEnd;
using Lines = std::vector<std::pair<std::string, LineEnd>>;

// F_GETFD fails with -1 on a descriptor number that is not open, so this tells open from closed
// without changing the descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::pair<base::Fd, base::Fd> make_pipe() {
  int fds[2];
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions that return
  // void.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {base::Fd(fds[0]), base::Fd(fds[1])};
}

// One MiB, far above any line in the tables, so a split with this limit never cuts a line.
constexpr std::size_t kRoomy = 1 << 20;

Lines split(const std::vector<std::string>& chunks, std::size_t max_line = kRoomy) {
  Lines lines;
  // Each line is copied out as it arrives, and returning true asks the splitter to keep going.
  auto keep = [&](std::string& line, LineEnd end) {
    lines.emplace_back(line, end);
    return true;
  };
  base::LineSplitter splitter(max_line);
  // The handler never says stop, so every feed and the finish are expected to succeed; finish is
  // what hands over a last line that has no newline.
  for (const auto& chunk : chunks) EXPECT_TRUE(splitter.feed(chunk, keep));
  EXPECT_TRUE(splitter.finish(keep));
  return lines;
}

TEST(Fd, owns_its_descriptor_until_moved_released_or_reset) {
  auto [read_end, write_end] = make_pipe();
  const int raw = read_end.get();
  base::Fd moved = std::move(read_end);
  EXPECT_FALSE(read_end.valid());
  EXPECT_EQ(moved.get(), raw);
  EXPECT_TRUE(is_open(raw));

  base::Fd other = std::move(write_end);
  const int other_raw = other.get();
  other = std::move(moved);  // the descriptor it held is closed
  EXPECT_FALSE(is_open(other_raw));
  EXPECT_EQ(other.get(), raw);

  const int released = other.release();
  EXPECT_FALSE(other.valid());
  EXPECT_TRUE(is_open(released));
  other.reset(released);
  EXPECT_TRUE(other.close());
  EXPECT_FALSE(is_open(released));
  EXPECT_TRUE(other.close()) << "closing nothing is no failure";
  {
    // dup gives a fresh descriptor, so reset() with no argument can be checked on its own.
    base::Fd scoped(::dup(0));
    ASSERT_TRUE(scoped);
    const int dup_raw = scoped.get();
    scoped.reset();
    EXPECT_FALSE(is_open(dup_raw));
  }
}

TEST(WriteAll, delivers_every_byte_through_partial_writes) {
  auto [read_end, write_end] = make_pipe();
  // Larger than a pipe holds, so the writes block and return short.
  const std::string bytes(300'000, 'q');
  std::string received;
  // Only the raw number is captured, so read_end keeps ownership and outlives the thread.
  std::thread reader([&, fd = read_end.get()] {
    char buffer[4096];
    for (;;) {
      auto n = base::read_some(fd, buffer);
      // Zero bytes means end of file, which comes only after write_end.reset() below; an error
      // also ends the loop.
      if (!n || *n == 0) return;
      received.append(buffer, *n);
    }
  });
  EXPECT_TRUE(base::write_all(write_end.get(), bytes));
  // Closing the write end is what lets the reader see end of file. Joining before this would wait
  // forever.
  write_end.reset();
  reader.join();
  EXPECT_EQ(received, bytes);
}

// Once the peer is closed, writing raises SIGPIPE unless it is avoided. The process must survive
// for write_all to report the EPIPE text.
TEST(WriteAll, a_socket_whose_peer_has_gone_is_an_error_not_a_signal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::Fd ours(fds[0]);
  ::close(fds[1]);
  auto written = base::write_all(ours.get(), "hello");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe");
  // -1 is never a valid descriptor, so write_all has to report a failure here.
  EXPECT_FALSE(base::write_all(-1, "x"));
}

// The rows cover no chunks and an empty chunk (no lines), a line split across chunks, empty lines,
// a carriage return kept as data, and a 20000-byte line that stays whole under kRoomy.
TEST(LineSplitter, hands_over_whole_lines_however_the_chunks_cut_them) {
  const std::string overlong(20'000, 'x');
  const struct {
    std::vector<std::string> chunks;
    Lines lines;
  } cases[] = {
      {{}, {}},
      {{""}, {}},
      {{"one\n"}, {{"one", LineEnd::Newline}}},
      {{"o", "n", "e\ntw", "o\n"}, {{"one", LineEnd::Newline}, {"two", LineEnd::Newline}}},
      {{"\n\n"}, {{"", LineEnd::Newline}, {"", LineEnd::Newline}}},
      {{"a\nb"}, {{"a", LineEnd::Newline}, {"b", LineEnd::EndOfStream}}},
      {{"partial"}, {{"partial", LineEnd::EndOfStream}}},
      {{"crlf\r\n"}, {{"crlf\r", LineEnd::Newline}}},
      {{overlong.substr(0, 7), overlong.substr(7), "\n"}, {{overlong, LineEnd::Newline}}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Each chunk is shown cut to 16 bytes, which keeps the failure message for the 20000-byte row
    // readable.
    for (const auto& chunk : c.chunks) shown += "[" + chunk.substr(0, 16) + "]";
    EXPECT_EQ(split(c.chunks), c.lines) << shown;
  }
}

// With a limit of 4, "abcde\n" gives "abcd" marked Cut and then "e" marked Newline. A line of
// exactly 4 bytes is not cut, even when its newline arrives in a later chunk.
TEST(LineSplitter, a_line_longer_than_the_longest_is_handed_over_in_pieces_of_that_length) {
  // The longest line here is 4 bytes.
  const struct {
    std::vector<std::string> chunks;
    Lines lines;
  } cases[] = {
      {{"abcd\n"}, {{"abcd", LineEnd::Newline}}},
      {{"abcd", "\n"}, {{"abcd", LineEnd::Newline}}},
      {{"abcd"}, {{"abcd", LineEnd::EndOfStream}}},
      {{"abcde\n"}, {{"abcd", LineEnd::Cut}, {"e", LineEnd::Newline}}},
      {{"ab", "cd", "e"}, {{"abcd", LineEnd::Cut}, {"e", LineEnd::EndOfStream}}},
      {{"abcdefgh\nxy\n"}, {{"abcd", LineEnd::Cut}, {"efgh", LineEnd::Newline}, {"xy", LineEnd::Newline}}},
      {{"abcdefghi"}, {{"abcd", LineEnd::Cut}, {"efgh", LineEnd::Cut}, {"i", LineEnd::EndOfStream}}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& chunk : c.chunks) shown += "[" + chunk + "]";
    EXPECT_EQ(split(c.chunks, 4), c.lines) << shown;
  }
  // A stream without a line feed never holds more than the longest line.
  base::LineSplitter splitter(4);
  std::size_t longest = 0;
  // Capacity, not size, is recorded, so the test also catches a buffer that grew large and was
  // then shrunk.
  auto measure = [&](std::string& line, LineEnd) {
    longest = std::max(longest, line.capacity());
    return true;
  };
  // This is a million bytes with no newline and no finish. The capacity staying under 64 shows the
  // splitter hands over 4-byte pieces as it goes rather than holding a whole 1000-byte chunk.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(splitter.feed(std::string(1000, 'z'), measure));
  EXPECT_LT(longest, 64u);
}

// Once the handler returns false, feed returns false and the rest of that chunk is dropped: "b" is
// never seen. The held "c" is not handed over at finish either, which still returns true.
TEST(LineSplitter, a_handler_that_says_stop_drops_the_rest) {
  base::LineSplitter splitter(kRoomy);
  std::vector<std::string> seen;
  auto until_stop = [&](std::string& line, LineEnd) {
    seen.push_back(line);
    return line != "stop";
  };
  EXPECT_TRUE(splitter.feed("a\nst", until_stop));
  // "stop" is joined from "st" and "op", so the stop decision also works on a line held over
  // between feeds.
  EXPECT_FALSE(splitter.feed("op\nb\nc", until_stop));
  EXPECT_TRUE(splitter.finish(until_stop));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
}

TEST(ReadLines, reads_a_stream_to_its_end_including_a_last_line_without_newline) {
  auto [read_end, write_end] = make_pipe();
  const std::string overlong(20'000, 'y');  // longer than one read
  // The whole text is written on this thread before any read, so it has to fit in the pipe's
  // buffer.
  ASSERT_TRUE(base::write_all(write_end.get(), "first\n\n" + overlong + "\nlast"));
  // Without closing the write end, read_lines would never see end of file and would not return.
  write_end.reset();
  Lines lines;
  base::read_lines(read_end.get(), kRoomy, [&](std::string& line, LineEnd end) {
    lines.emplace_back(line, end);
    return true;
  });
  EXPECT_EQ(lines, (Lines{{"first", LineEnd::Newline},
                          {"", LineEnd::Newline},
                          {overlong, LineEnd::Newline},
                          {"last", LineEnd::EndOfStream}}));
}

}  // namespace
