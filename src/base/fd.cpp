#include "base/fd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace base {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() { return std::exchange(m_fd, -1); }

void Fd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

Status Fd::close() {
  if (m_fd < 0) return ok();
  // Linux frees the descriptor even when close fails (EINTR included), so it is never retried.
  const int rc = ::close(std::exchange(m_fd, -1));
  if (rc != 0) return fail(fs::error_text(errno));
  return ok();
}

Status write_all(int fd, std::string_view bytes) {
  // send() with MSG_NOSIGNAL for sockets, so a vanished peer is an error and
  // not a signal; anything else is written plainly.
  bool socket = true;
  while (!bytes.empty()) {
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return fail(fs::error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(fs::error_text(errno));
  }
}

}  // namespace base

namespace base::fs {

std::string error_text(int errnum) { return std::system_category().message(errnum); }

}  // namespace base::fs
