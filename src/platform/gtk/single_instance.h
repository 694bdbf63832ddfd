#pragma once
// One running instance per user and identifier.
//
// The first instance holds an exclusive flock on "<identifier>.lock" and
// listens on the Unix-domain socket "<identifier>.sock" beside it (in
// $XDG_RUNTIME_DIR, else the configuration directory). A later launch finds
// the lock taken, connects, hands over its argument list and working
// directory, waits for the acknowledgement and ends. The lock, not the socket
// file, decides who is first: a socket left behind by a crash belongs to
// nobody once the kernel has dropped the dead process's lock, and the next
// first instance replaces it.
//
// The listener accepts only peers of our own user (SO_PEERCRED) and reads
// each connection asynchronously, with a size limit and one deadline for the
// whole hand-over; it reads a bounded number of connections at once, a new one
// dropping the oldest, so idle or trickling clients cannot keep a launch out.
// It calls back on a runtime worker thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/runtime/runtime.h"

namespace platform::gtk {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// The wire form of a hand-over (also what the listener accepts).
std::string encode_instance_message(const InstanceMessage& message);
base::Result<InstanceMessage> decode_instance_message(std::string_view bytes);

class SingleInstance {
 public:
  // The message went to the running instance.
  struct HandedOver {};
  // No single instance here (the lock or the socket cannot be set up); the
  // program can still run on its own.
  struct Unavailable {
    std::string reason;
  };
  using Outcome = std::variant<std::unique_ptr<SingleInstance>, HandedOver, Unavailable>;

  // Becomes the first instance (the lock is held and the socket bound when
  // this returns) or hands `message` to the running one. Fails when the lock
  // is held but the running instance cannot be reached within a few seconds:
  // starting a second, independent instance then would defeat the purpose.
  // Fails at once, without connecting, when the lock is held and `message`
  // is over what the listener takes (65536 arguments, 1 MiB in all).
  static base::Result<Outcome> acquire(const std::filesystem::path& directory, const std::string& identifier,
                                       const InstanceMessage& message);

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Removes the socket file, then releases the lock.
  ~SingleInstance();

  // Starts accepting hand-overs on the runtime. Once.
  void listen(base::runtime::Runtime& runtime, std::function<void(InstanceMessage)> on_message);

  // Closes the descriptors before the process image is replaced (restart).
  void release_for_exec();

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  int m_lock_fd = -1;
  int m_listen_fd = -1;
  std::filesystem::path m_socket_path;
};

}  // namespace platform::gtk
