/*
 * Starts programs with posix_spawn and wraps each in a Child that owns this side's pipe ends and
 * caches the exit status once waitpid reports it. spawn fills the attribute and file-action
 * objects, makes pipes through make_pipe, builds argv and an envp from environment_entries, then
 * makes a single posix_spawn call; a failure before that returns early and the wrappers release
 * what was made. try_wait, wait and signal check the cached status first, so a reaped pid is never
 * waited on or signalled again. The remaining functions ask about this process through getppid,
 * kill(pid, 0) and /proc/self/exe.
 */
#include "base/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <utility>

#include "base/fs.h"
#include "base/initialized.h"

// This process's own environment, walked by environment_entries when the child inherits it.
extern char** environ;

namespace base::process {

namespace {

std::string errno_text(int e) { return base::fs::error_text(e); }

// posix_spawn's attribute and file-action objects, destroyed on every path.
using SpawnAttributes = base::Initialized<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using FileActions =
    base::Initialized<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

// A close-on-exec pipe whose ends are both above the standard streams, so that
// dup2 onto 0, 1 or 2 in the child always makes a fresh, inheritable copy.
Status make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail("cannot create a pipe: " + errno_text(errno));
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (auto& end : ends) {
    // An end that landed on 0, 1 or 2 (possible when this process has a standard stream closed)
    // would be dup2'd onto itself, which changes nothing and leaves it close-on-exec, so the child
    // would lose that stream.
    if (end.get() > STDERR_FILENO) continue;
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 3 upward and keeps the copy
    // close-on-exec.
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return base::fail("cannot create a pipe: " + errno_text(errno));
    end = Fd(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return base::ok();
}

// The name is the text before the first '='. For example, environ PATH=/bin and HOME=/h with
// variables {HOME: x} give PATH=/bin then HOME=x. With Exactly, only the variables are used.
std::vector<std::string> environment_entries(const Environment& env) {
  std::vector<std::string> entries;
  if (env.base == Environment::Base::InheritAll) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      std::string name(text.substr(0, text.find('=')));
      if (!env.variables.contains(name)) entries.emplace_back(text);
    }
  }
  for (const auto& [name, value] : env.variables) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

// ---------------------------------------------------------------------------
// ExitStatus

ExitStatus ExitStatus::from_wait_status(int status) {
  // A status that neither exited nor was signalled is kept raw as the value.
  if (WIFSIGNALED(status)) return {Kind::Signaled, WTERMSIG(status)};
  return {Kind::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : status};
}

std::string describe(const ExitStatus& status) {
  if (status.kind == ExitStatus::Kind::Exited) return "exit status " + std::to_string(status.value);
  std::string text = "signal " + std::to_string(status.value);
  // sigabbrev_np gives null for an unknown number, and then no name is added: 9 gives "signal 9
  // (SIGKILL)".
  if (const char* name = ::sigabbrev_np(status.value)) text += std::string(" (SIG") + name + ")";
  return text;
}

// ---------------------------------------------------------------------------
// Child

Child::Child(pid_t pid, Fd in, Fd out, Fd err)
    : m_pid(pid), m_stdin(std::move(in)), m_stdout(std::move(out)), m_stderr(std::move(err)) {}

// The moved-from Child keeps pid -1 and no status, so its waits and signals fail with "no child
// process".
Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_status(std::exchange(other.m_status, std::nullopt)),
      m_stdin(std::move(other.m_stdin)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    m_pid = std::exchange(other.m_pid, -1);
    m_status = std::exchange(other.m_status, std::nullopt);
    m_stdin = std::move(other.m_stdin);
    m_stdout = std::move(other.m_stdout);
    m_stderr = std::move(other.m_stderr);
  }
  return *this;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  // The cached status comes first because after reaping, the pid may already belong to another
  // process.
  if (m_status) return m_status;
  if (m_pid <= 0) return base::fail("no child process");
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(m_pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::fail(errno_text(errno));
  // With WNOHANG, 0 means the child is still running, so nothing is cached yet.
  if (got == 0) return std::optional<ExitStatus>{};
  m_status = ExitStatus::from_wait_status(status);
  return m_status;
}

Result<ExitStatus> Child::wait() {
  if (m_status) return *m_status;
  if (m_pid <= 0) return base::fail("no child process");
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(m_pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::fail(errno_text(errno));
  m_status = ExitStatus::from_wait_status(status);
  return *m_status;
}

Status Child::signal(int number, const char* name) {
  if (m_status) return base::ok();
  if (m_pid <= 0) return base::fail("no child process");
  // The name only labels the error text.
  if (::kill(m_pid, number) != 0) return base::fail(std::string("cannot send ") + name + ": " + errno_text(errno));
  return base::ok();
}

Status Child::kill() { return signal(SIGKILL, "SIGKILL"); }
Status Child::terminate() { return signal(SIGTERM, "SIGTERM"); }

// ---------------------------------------------------------------------------
// spawn

Result<Child> spawn(const SpawnOptions& options) {
  if (options.program.empty()) return base::fail("no program to start");
  SpawnAttributes attributes;
  FileActions actions;
  // An init failure on either object is reported as out of memory.
  if (!attributes.ok() || !actions.ok()) return base::fail("cannot prepare the process start: out of memory");

  // The child starts with every signal at its default and none blocked, even
  // though this process ignores SIGPIPE and its threads may block signals.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attributes.get(), &all);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  // The default and mask set above take effect only with these flags.
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Our ends of the pipes, and the child's ends (closed here once it runs).
  Fd ours[3], theirs[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  // The index is the child's descriptor number: 0 for stdin, 1 for stdout, 2 for stderr.
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        if (posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) != 0)
          return base::fail("cannot prepare the process start: out of memory");
        break;
      case Stdio::Pipe: {
        Fd read_end, write_end;
        if (auto made = make_pipe(read_end, write_end); !made) return base::fail(made.error());
        // The child reads its stdin, so it gets the read end; for stdout and stderr it gets the
        // write end.
        if (fd == 0) {
          theirs[fd] = std::move(read_end);
          ours[fd] = std::move(write_end);
        } else {
          theirs[fd] = std::move(write_end);
          ours[fd] = std::move(read_end);
        }
        // dup2 in the child copies the end onto 0, 1 or 2 without close-on-exec; the original is
        // above 2 and goes with the closefrom below.
        if (posix_spawn_file_actions_adddup2(actions.get(), theirs[fd].get(), fd) != 0)
          return base::fail("cannot prepare the process start: out of memory");
        break;
      }
    }
  }
  // Nothing else of ours reaches the child, whatever its flags.
  if (posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0)
    return base::fail("cannot prepare the process start: out of memory");

  std::filesystem::path program = options.program;
  if (options.cwd) {
    // The program path is ours, not relative to the child's directory.
    std::error_code ec;
    // A relative path would otherwise be resolved after the chdir. For example, "bin/tool" run
    // from /home/u becomes /home/u/bin/tool, not a path under the child's cwd.
    if (program.is_relative()) program = std::filesystem::absolute(program, ec);
    if (ec) return base::fail(ec.message());
    if (posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str()) != 0)
      return base::fail("cannot prepare the process start: out of memory");
  }

  std::string program_text = program.string();
  std::vector<std::string> args;
  args.reserve(options.args.size() + 1);
  // argv[0] is the program exactly as given, not the absolute path used to start it.
  args.push_back(options.program.string());
  for (const auto& arg : options.args) args.push_back(arg);
  std::vector<char*> argv;
  // argv and envp point into args and entries, which stay unchanged and alive until posix_spawn
  // returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> entries = environment_entries(options.env);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (missing program, bad cwd) as
  // its result, and the failed child has been reaped by then.
  int error = ::posix_spawn(&pid, program_text.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  // posix_spawn returns the error number itself rather than setting errno.
  if (error != 0) return base::fail(errno_text(error));
  // Entries of ours that were never piped are invalid Fds. The child's ends in theirs go out of
  // scope here, leaving only the child holding them.
  return Child(pid, std::move(ours[0]), std::move(ours[1]), std::move(ours[2]));
}

// ---------------------------------------------------------------------------
// This process

pid_t parent_pid() { return ::getppid(); }

bool is_process_alive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only checks that the process exists; EPERM means it exists but may not be signalled,
  // and any other error counts as gone.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Result<std::filesystem::path> current_executable() {
  // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
  // cut and is read again with twice the room: 4096 bytes read from 4096 means a retry with 8192.
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return base::fail("cannot read /proc/self/exe: " + errno_text(errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds this mark to the link once the running file has been removed.
  if (buffer.ends_with(kDeleted)) buffer.resize(buffer.size() - kDeleted.size());
  return std::filesystem::path(buffer);
}

}  // namespace base::process
