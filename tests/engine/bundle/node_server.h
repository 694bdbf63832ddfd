#pragma once
// Runs tests/engine/bundle/server.js as a child process for one test.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_support {

class NodeServer {
 public:
  // Serves <root>/site; throws when the server does not come up.
  explicit NodeServer(const std::filesystem::path& root) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      ::execlp("node", "node", QEL_BUNDLE_SERVER_JS, root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string line;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(pipe_fds[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error("the test server did not start");
    }
    m_port = static_cast<std::uint16_t>(std::stoi(line));
  }
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;
  ~NodeServer() { stop(); }

  std::uint16_t port() const { return m_port; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // Ends the server; its port then refuses connections.
  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
};

}  // namespace test_support
