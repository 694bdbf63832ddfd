#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>

#include "platform/gtk/gobject.h"

namespace platform::gtk {

namespace {

using namespace std::chrono_literals;

constexpr char kMagic[4] = {'Q', 'E', 'L', 'I'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kMaxBody = 1u << 20;
constexpr std::uint32_t kMaxArgs = 65536;
constexpr char kAck = 'k';
constexpr auto kIoTimeout = 5s;
constexpr auto kAcquireDeadline = 5s;

std::string errno_text(int e) { return std::generic_category().message(e); }

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

bool take_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool take_string(std::string_view& in, std::string& out) {
  std::uint32_t len = 0;
  if (!take_u32(in, len) || in.size() < len) return false;
  out.assign(in.substr(0, len));
  in.remove_prefix(len);
  return true;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

void set_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kIoTimeout).count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

base::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::ok();
}

base::Status read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n == 0) return base::fail("connection closed early");
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return base::ok();
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

enum class HandOver { Done, Unreachable };

// Connects to the running instance and gives it the message.
base::Result<HandOver> hand_over(const std::filesystem::path& socket_path, const std::string& frame) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::fail(errno_text(errno));
  set_timeouts(fd.get());
  sockaddr_un addr = socket_address(socket_path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Not listening (yet, or any more): the holder of the lock is starting or ending.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return HandOver::Unreachable;
    return base::fail(errno_text(errno));
  }
  if (auto s = write_all(fd.get(), frame); !s) return base::fail(s.error());
  char ack = 0;
  if (auto s = read_exact(fd.get(), &ack, 1); !s) return base::fail(s.error());
  if (ack != kAck) return base::fail("unexpected answer");
  return HandOver::Done;
}

// One hand-over from an accepted connection. Blocking (runs on the blocking pool).
base::Result<InstanceMessage> read_hand_over(int raw_fd) {
  Fd fd(raw_fd);
  set_timeouts(fd.get());
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
    return base::fail("cannot identify the peer: " + errno_text(errno));
  if (peer.uid != ::geteuid()) return base::fail("hand-over from another user refused");

  char header[12];
  if (auto s = read_exact(fd.get(), header, sizeof header); !s) return base::fail(s.error());
  std::string_view head(header, sizeof header);
  if (head.substr(0, 4) != std::string_view(kMagic, 4)) return base::fail("not a hand-over");
  head.remove_prefix(4);
  std::uint32_t version = 0, body_len = 0;
  take_u32(head, version);
  take_u32(head, body_len);
  if (version != kVersion) return base::fail("unknown hand-over version");
  if (body_len > kMaxBody) return base::fail("hand-over too large");
  std::string frame(header, sizeof header);
  frame.resize(sizeof header + body_len);
  if (auto s = read_exact(fd.get(), frame.data() + sizeof header, body_len); !s) return base::fail(s.error());
  auto message = decode_instance_message(frame);
  if (!message) return message;
  // The sender may end as soon as it has this byte; a failure here changes nothing.
  (void)write_all(fd.get(), std::string_view(&kAck, 1));
  return message;
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(message.args.size()));
  for (const auto& a : message.args) {
    put_u32(body, static_cast<std::uint32_t>(a.size()));
    body += a;
  }
  put_u32(body, static_cast<std::uint32_t>(message.cwd.size()));
  body += message.cwd;
  std::string frame(kMagic, 4);
  put_u32(frame, kVersion);
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  return frame + body;
}

base::Result<InstanceMessage> decode_instance_message(std::string_view bytes) {
  if (bytes.substr(0, 4) != std::string_view(kMagic, 4)) return base::fail("not a hand-over");
  bytes.remove_prefix(4);
  std::uint32_t version = 0, body_len = 0, argc = 0;
  if (!take_u32(bytes, version) || version != kVersion) return base::fail("unknown hand-over version");
  if (!take_u32(bytes, body_len) || body_len != bytes.size()) return base::fail("truncated hand-over");
  if (!take_u32(bytes, argc) || argc > kMaxArgs) return base::fail("malformed hand-over");
  InstanceMessage message;
  message.args.resize(argc);
  for (auto& a : message.args)
    if (!take_string(bytes, a)) return base::fail("malformed hand-over");
  if (!take_string(bytes, message.cwd) || !bytes.empty()) return base::fail("malformed hand-over");
  return message;
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path)) {}

base::Result<SingleInstance::Outcome> SingleInstance::acquire(
    const std::filesystem::path& directory, const std::string& identifier, const InstanceMessage& message) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return Unavailable{"cannot create " + directory.string() + ": " + ec.message()};
  const auto lock_path = directory / (identifier + ".lock");
  const auto socket_path = directory / (identifier + ".sock");
  if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path))
    return Unavailable{"the socket path is too long: " + socket_path.string()};

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return Unavailable{"cannot open " + lock_path.string() + ": " + errno_text(errno)};

  const std::string frame = encode_instance_message(message);
  const auto deadline = std::chrono::steady_clock::now() + kAcquireDeadline;
  std::string last_error = "no answer";
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // First instance. Whatever socket file is there belongs to a process
      // that no longer holds the lock.
      ::unlink(socket_path.c_str());
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (listener.get() < 0) return Unavailable{"cannot create the socket: " + errno_text(errno)};
      sockaddr_un addr = socket_address(socket_path);
      // Only our user may connect; the peer check stands behind this too.
      const mode_t old_mask = ::umask(0077);
      const int bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      const int bind_errno = errno;
      ::umask(old_mask);
      if (bound != 0) return Unavailable{"cannot bind " + socket_path.string() + ": " + errno_text(bind_errno)};
      if (::listen(listener.get(), 16) != 0)
        return Unavailable{"cannot listen on " + socket_path.string() + ": " + errno_text(errno)};
      return Outcome(std::unique_ptr<SingleInstance>(new SingleInstance(lock.release(), listener.release(), socket_path)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR)
      return Unavailable{"cannot lock " + lock_path.string() + ": " + errno_text(errno)};
    auto handed = hand_over(socket_path, frame);
    if (handed && *handed == HandOver::Done) return HandedOver{};
    if (!handed) last_error = handed.error();
    if (std::chrono::steady_clock::now() >= deadline)
      return base::fail("another instance is running but does not answer: " + last_error);
    std::this_thread::sleep_for(50ms);
  }
}

SingleInstance::~SingleInstance() {
  if (!m_socket_path.empty()) ::unlink(m_socket_path.c_str());
  if (m_listen_fd >= 0) ::close(m_listen_fd);
  if (m_lock_fd >= 0) ::close(m_lock_fd);
}

void SingleInstance::release_for_exec() {
  if (!m_socket_path.empty()) ::unlink(m_socket_path.c_str());
  m_socket_path.clear();
  if (m_listen_fd >= 0) ::close(std::exchange(m_listen_fd, -1));
  if (m_lock_fd >= 0) ::close(std::exchange(m_lock_fd, -1));
}

void SingleInstance::listen(base::runtime::Runtime& runtime, std::function<void(InstanceMessage)> on_message) {
  if (m_listen_fd < 0) return;
  const int fd = std::exchange(m_listen_fd, -1);
  runtime.spawn([&runtime, fd, on_message = std::move(on_message)]() -> asio::awaitable<void> {
    using asio::local::stream_protocol;
    stream_protocol::acceptor acceptor(runtime.executor(), stream_protocol(), fd);
    for (;;) {
      asio::error_code ec;
      auto accept = acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      stream_protocol::socket socket = co_await std::move(accept);
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        // Out of descriptors and the like: wait a little instead of spinning.
        co_await runtime.sleep(100ms);
        continue;
      }
      const int client = socket.release();
      runtime.spawn([&runtime, client, on_message]() -> asio::awaitable<void> {
        auto read = runtime.blocking([client] { return read_hand_over(client); });
        auto message = co_await std::move(read);
        if (!message) {
          std::fprintf(stderr, "single instance: ignored a connection: %s\n", message.error().c_str());
          co_return;
        }
        guarded("second-instance callback", [&] { on_message(std::move(*message)); });
      });
    }
  });
}

}  // namespace platform::gtk
