#pragma once
// A Node.js script run as a child process for one test: a fixture server that
// listens on 127.0.0.1 with an ephemeral port and prints that port as its
// first line of output.
#include <signal.h>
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
  ~NodeProcess() { stop(); }

  std::uint16_t port() const { return m_port; }

  // Ends the process; its port then refuses connections.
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
