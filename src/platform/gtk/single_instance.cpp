#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/text.h"
#include "platform/gtk/gobject.h"

namespace platform::gtk {

namespace {

using namespace std::chrono_literals;

constexpr char kMagic[4] = {'Q', 'E', 'L', 'I'};
constexpr std::uint32_t kVersion = 1;
// Magic, version, body length.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxBody = 1u << 20;
constexpr std::uint32_t kMaxArgs = 65536;
constexpr char kAck = 'k';
constexpr auto kAcquireDeadline = 5s;
// A launch sends its whole hand-over at once, so a connection gets this long
// in all, however it trickles, before it is dropped.
constexpr auto kHandOverDeadline = 2s;
// Connections read at once; a new one beyond this drops the oldest, which has
// had the longest to say what it wants.
constexpr std::size_t kMaxConnections = 32;
// Pending connections the kernel queues before they are accepted.
constexpr int kListenBacklog = 128;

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

using base::Fd;

// Every send and receive of this socket ends by `deadline` at the latest.
void set_timeouts(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  left = std::max(left, std::chrono::microseconds(100'000));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

// What the listener would refuse is refused before any connection: it drops
// such a hand-over without an answer, and the launch would wait for one in vain.
base::Status fits_hand_over(const InstanceMessage& message, const std::string& frame) {
  if (message.args.size() > kMaxArgs)
    return base::fail("there are too many arguments to hand over to the running instance (at most " +
                      std::to_string(kMaxArgs) + ")");
  if (frame.size() - kHeaderSize > kMaxBody)
    return base::fail("the arguments are too long to hand over to the running instance (at most " +
                      std::to_string(kMaxBody) + " bytes in all)");
  return base::ok();
}

enum class HandOver { Done, Unreachable };

// Connects to the running instance and gives it the message, by `deadline`.
base::Result<HandOver> hand_over(const std::filesystem::path& socket_path, const std::string& frame,
                                 std::chrono::steady_clock::time_point deadline) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::fail(errno_text(errno));
  set_timeouts(fd.get(), deadline);
  sockaddr_un addr = socket_address(socket_path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Not listening (yet, or any more): the holder of the lock is starting or ending.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return HandOver::Unreachable;
    return base::fail(errno_text(errno));
  }
  if (auto s = base::write_all(fd.get(), frame); !s) return base::fail(s.error());
  char ack = 0;
  if (auto s = read_exact(fd.get(), &ack, 1); !s) return base::fail(s.error());
  if (ack != kAck) return base::fail("unexpected answer");
  return HandOver::Done;
}

using asio::local::stream_protocol;
using Strand = asio::strand<base::runtime::Runtime::Executor>;

// One accepted connection. Its socket and deadline live on a strand of their
// own, so the reader, the deadline and an eviction never touch it at once.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(const base::runtime::Runtime::Executor& executor)
      : strand(asio::make_strand(executor)), socket(strand), deadline(strand) {}

  // Any thread: ends the connection; a read under way fails at once.
  void stop() {
    asio::post(strand, [self = shared_from_this()] {
      asio::error_code ignored;
      self->socket.close(ignored);
      self->deadline.cancel();
    });
  }

  Strand strand;
  stream_protocol::socket socket;
  asio::steady_timer deadline;
};

// The connections being read, oldest first, at most kMaxConnections.
class Connections {
 public:
  void add(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Connection> evicted;
    {
      std::lock_guard lock(m_mutex);
      if (m_live.size() >= kMaxConnections) {
        evicted = std::move(m_live.front());
        m_live.pop_front();
      }
      m_live.push_back(connection);
    }
    if (evicted) evicted->stop();
  }
  void remove(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(m_mutex);
    std::erase(m_live, connection);
  }

 private:
  std::mutex m_mutex;
  std::deque<std::shared_ptr<Connection>> m_live;
};

// One hand-over from an accepted connection, read without blocking a thread.
// Runs on the connection's strand.
asio::awaitable<base::Result<InstanceMessage>> read_hand_over(Connection& connection) {
  auto& socket = connection.socket;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
    co_return base::fail("cannot identify the peer: " + errno_text(errno));
  if (peer.uid != ::geteuid()) co_return base::fail("hand-over from another user refused");

  asio::error_code ec;
  char header[kHeaderSize];
  co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail(ec == asio::error::eof ? "connection closed early" : ec.message());
  std::string_view head(header, sizeof header);
  if (head.substr(0, 4) != std::string_view(kMagic, 4)) co_return base::fail("not a hand-over");
  head.remove_prefix(4);
  std::uint32_t version = 0, body_len = 0;
  take_u32(head, version);
  take_u32(head, body_len);
  if (version != kVersion) co_return base::fail("unknown hand-over version");
  if (body_len > kMaxBody) co_return base::fail("hand-over too large");
  std::string frame(header, sizeof header);
  frame.resize(sizeof header + body_len);
  co_await asio::async_read(socket, asio::buffer(frame.data() + sizeof header, body_len),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail(ec == asio::error::eof ? "connection closed early" : ec.message());
  auto message = decode_instance_message(frame);
  if (!message) co_return message;
  // The sender may end as soon as it has this byte; a failure here changes nothing.
  co_await asio::async_write(socket, asio::buffer(&kAck, 1), asio::redirect_error(asio::use_awaitable, ec));
  co_return message;
}

// Reads one connection to its end or its deadline, then hands the message on.
asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::shared_ptr<Connections> connections,
                            std::function<void(InstanceMessage)> on_message) {
  connection->deadline.expires_after(kHandOverDeadline);
  connection->deadline.async_wait([connection](const asio::error_code& ec) {
    if (ec) return;  // cancelled: the read ended first
    asio::error_code ignored;
    connection->socket.close(ignored);
  });
  auto message = co_await read_hand_over(*connection);
  connection->deadline.cancel();
  asio::error_code ignored;
  connection->socket.close(ignored);
  connections->remove(connection);
  if (!message) {
    base::text::write_stderr_line("single instance: ignored a connection: " + message.error());
    co_return;
  }
  guarded("second-instance callback", [&] { on_message(std::move(*message)); });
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

base::Result<SingleInstance::Outcome> SingleInstance::acquire(const std::filesystem::path& directory,
                                                              const std::string& identifier,
                                                              const InstanceMessage& message) {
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
  const base::Status fits = fits_hand_over(message, frame);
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
      if (::listen(listener.get(), kListenBacklog) != 0)
        return Unavailable{"cannot listen on " + socket_path.string() + ": " + errno_text(errno)};
      return Outcome(
          std::unique_ptr<SingleInstance>(new SingleInstance(lock.release(), listener.release(), socket_path)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR)
      return Unavailable{"cannot lock " + lock_path.string() + ": " + errno_text(errno)};
    // Another instance holds the lock: this launch is a hand-over.
    if (!fits) return base::fail(fits.error());
    auto handed = hand_over(socket_path, frame, deadline);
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
    stream_protocol::acceptor acceptor(runtime.executor(), stream_protocol(), fd);
    auto connections = std::make_shared<Connections>();
    for (;;) {
      auto connection = std::make_shared<Connection>(runtime.executor());
      asio::error_code ec;
      co_await acceptor.async_accept(connection->socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        // Out of descriptors and the like: wait a little instead of spinning.
        co_await runtime.sleep(100ms);
        continue;
      }
      connections->add(connection);
      asio::co_spawn(connection->strand, serve(connection, connections, on_message), asio::detached);
    }
  });
}

}  // namespace platform::gtk
