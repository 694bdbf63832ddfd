#pragma once
// A Node.js script run as a child process for one test: a fixture server that
// listens on 127.0.0.1 with an ephemeral port and prints that port as its
// first line of output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

class NodeProcess {
 public:
  // Runs `node <script> <args...>`; throws, naming `what`, when no port comes.
  NodeProcess(const std::string& script, const std::vector<std::string>& args, const std::string& what) {
    std::vector<std::string> argv_text{"node", script};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string line;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(pipe_fds[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error(what + " did not start");
    }
    m_port = static_cast<std::uint16_t>(std::stoi(line));
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() {
    stop();
    if (m_hold >= 0) ::close(m_hold);
  }

  std::uint16_t port() const { return m_port; }

  // Ends the process; its port then refuses connections. The port stays
  // bound here, never listened on, for this object's life, so that a server
  // another test starts meanwhile cannot take it and answer in its place.
  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    if (m_port == 0) return;
    m_hold = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Past the server's own closed connections; a port chosen for a new
    // server is never one still bound, so the port stays ours.
    const int on = 1;
    if (m_hold >= 0) (void)::setsockopt(m_hold, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(m_port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (m_hold >= 0 && ::bind(m_hold, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      ::close(m_hold);
      m_hold = -1;
    }
  }

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
  int m_hold = -1;
};

}  // namespace test_support
