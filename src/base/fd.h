#pragma once
// Owned file descriptors and the reads and writes every owner needs. Any
// thread; one Fd is used by one thread at a time.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// An owned file descriptor, closed on destruction. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release();
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and reports the close's own failure, which can carry a
  // deferred write error. The Fd holds nothing afterwards either way.
  [[nodiscard]] Status close();

 private:
  int m_fd = -1;
};

// Writes every byte, resuming after partial writes and interruptions; fails
// with the system's text. A socket whose peer has gone fails with EPIPE
// instead of raising SIGPIPE.
[[nodiscard]] Status write_all(int fd, std::string_view bytes);

// One read of at most buffer.size() bytes, retried when interrupted: the
// count read, 0 at the end of the stream, or the system's text.
[[nodiscard]] Result<std::size_t> read_some(int fd, std::span<char> buffer);

}  // namespace base

namespace base::fs {

// The system's text for an errno value. With the descriptors, the lowest
// users of errno, so that the whole-file operations build on them.
std::string error_text(int errnum);

}  // namespace base::fs
