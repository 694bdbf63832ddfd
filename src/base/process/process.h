#pragma once
// Child processes: spawn, non-blocking exit checks, wait, kill; and a few
// facts about this process (its parent, its executable). Any thread; a Child
// is used by one thread at a time.
//
// Every descriptor of this process is closed in the child except the three
// standard streams it is given, so a child never holds our locks, sockets or
// pipes, whatever flags they were opened with. The pipe ends kept here are
// close-on-exec, so later children do not inherit them either.
//
//   auto child = base::process::spawn({.program = exe,
//                                      .args = {"--serve"},
//                                      .cwd = dir,
//                                      .env = base::process::Environment::inherit_plus({{"KEY", "1"}}),
//                                      .stdin_mode = base::process::Stdio::Pipe,
//                                      .stdout_mode = base::process::Stdio::Pipe,
//                                      .stderr_mode = base::process::Stdio::Pipe});
//   base::Fd input = child->take_stdin();
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace base::process {

enum class Stdio {
  Inherit,  // this process's own stream
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the Child keeps
};

// The child's environment: this process's environment with additions (an
// addition replaces a variable of the same name), or exactly the given variables.
struct Environment {
  enum class Base { InheritAll, Exactly };
  Base base = Base::InheritAll;
  std::map<std::string, std::string> variables;

  static Environment inherit() { return {}; }
  static Environment inherit_plus(std::map<std::string, std::string> added) {
    return {Base::InheritAll, std::move(added)};
  }
  static Environment exactly(std::map<std::string, std::string> only) { return {Base::Exactly, std::move(only)}; }
};

struct SpawnOptions {
  std::filesystem::path program;  // run as given: no PATH search
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
  std::optional<std::filesystem::path> cwd;
  Environment env;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
};

// How a child ended: its exit code, or the signal that terminated it.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code or the signal number

  bool success() const { return kind == Kind::Exited && value == 0; }
  static ExitStatus from_wait_status(int status);
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit status 3", "signal 9 (SIGKILL)".
std::string describe(const ExitStatus& status);

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the pipe ends still held. It neither signals nor waits: a child
  // that is still running keeps running (and is reaped by whoever inherits it).
  ~Child() = default;

  pid_t pid() const { return m_pid; }

  // The pipe ends of the streams spawned with Stdio::Pipe; an invalid Fd
  // otherwise or once taken.
  Fd take_stdin() { return std::move(m_stdin); }
  Fd take_stdout() { return std::move(m_stdout); }
  Fd take_stderr() { return std::move(m_stderr); }

  // Without blocking: the exit status once the child has ended (reaping it),
  // nullopt while it runs. After the first status every call repeats it.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // SIGKILL / SIGTERM. A child already reaped is not signalled again (its
  // pid may belong to someone else by now): that is a success.
  Status kill();
  Status terminate();

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  Child(pid_t pid, Fd in, Fd out, Fd err);
  Status signal(int number, const char* name);

  pid_t m_pid = -1;
  std::optional<ExitStatus> m_status;
  Fd m_stdin, m_stdout, m_stderr;
};

// Starts the program. Fails with the system's text when the program cannot be
// started (missing, not executable, cwd missing, ...), nothing left behind.
Result<Child> spawn(const SpawnOptions& options);

// This process's parent, as the system reports it now (1 or a subreaper once
// the parent has gone).
pid_t parent_pid();

// Whether a process with this id exists (a zombie counts; so does one we may
// not signal).
bool is_process_alive(pid_t pid);

// The file this process runs, from /proc/self/exe (without the " (deleted)"
// mark an update would leave).
Result<std::filesystem::path> current_executable();

}  // namespace base::process
