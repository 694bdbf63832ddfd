#include "base/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "files.h"

namespace bp = base::process;
using namespace std::chrono_literals;

namespace {

std::string read_all(base::Fd& fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bp::SpawnOptions shell(std::string script) { return {.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// Runs the script with stdout on a pipe and returns what it printed and how it ended.
std::pair<std::string, bp::ExitStatus> run(bp::SpawnOptions options) {
  options.stdout_mode = bp::Stdio::Pipe;
  auto child = bp::spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  base::Fd out = child->take_stdout();
  std::string text = read_all(out);
  auto status = child->wait();
  EXPECT_TRUE(status) << status.error();
  return {text, status.value_or(bp::ExitStatus{})};
}

}  // namespace

TEST(Process, three_pipes_carry_input_output_and_error_and_the_exit_code) {
  auto options = shell("cat; echo oops >&2; exit 3");
  options.stdin_mode = options.stdout_mode = options.stderr_mode = bp::Stdio::Pipe;
  auto child = bp::spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT(child->pid(), 0);
  {
    base::Fd in = child->take_stdin();
    ASSERT_TRUE(in);
    EXPECT_FALSE(child->take_stdin()) << "an end is taken once";
    EXPECT_TRUE(base::write_all(in.get(), "line one\nline two\n"));
  }  // closing our end ends cat
  base::Fd out = child->take_stdout();
  base::Fd err = child->take_stderr();
  EXPECT_EQ(read_all(out), "line one\nline two\n");
  EXPECT_EQ(read_all(err), "oops\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (bp::ExitStatus{bp::ExitStatus::Kind::Exited, 3}));
  EXPECT_EQ(child->try_wait().value(), *status) << "the status is kept once reaped";
}

TEST(Process, working_directory_and_added_variables_reach_the_child) {
  auto dir = std::filesystem::temp_directory_path();
  auto options = shell("pwd; printf '%s|%s\\n' \"$QEL_ADDED\" \"$HOME\"");
  options.cwd = dir;
  options.env = bp::Environment::inherit_plus({{"QEL_ADDED", "a b=c"}, {"HOME", "/replaced"}});
  auto [text, status] = run(options);
  EXPECT_TRUE(status.success());
  EXPECT_EQ(text, std::filesystem::canonical(dir).string() + "\na b=c|/replaced\n");
}

TEST(Process, an_exact_environment_holds_only_the_given_variables) {
  bp::SpawnOptions options{.program = "/usr/bin/env"};
  options.env = bp::Environment::exactly({{"ONLY", "1"}, {"OTHER", "two"}});
  auto [text, status] = run(options);
  EXPECT_TRUE(status.success());
  EXPECT_EQ(text, "ONLY=1\nOTHER=two\n");
}

TEST(Process, null_streams_point_at_the_null_device) {
  auto options = shell("readlink /proc/self/fd/0 /proc/self/fd/2");
  options.stdin_mode = options.stderr_mode = bp::Stdio::Null;
  auto [text, status] = run(options);
  EXPECT_EQ(text, "/dev/null\n/dev/null\n");
}

TEST(Process, no_descriptor_of_ours_reaches_the_child_and_ignored_signals_are_reset) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  auto [text, status] = run(shell("[ -e /proc/$$/fd/" + std::to_string(leaky) + " ] && echo leaked; kill -PIPE $$; echo survived"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaky);
  EXPECT_EQ(text, "");
  EXPECT_EQ(status, (bp::ExitStatus{bp::ExitStatus::Kind::Signaled, SIGPIPE}));
}

TEST(Process, try_wait_reports_a_running_child_until_kill_or_terminate_ends_it) {
  for (auto [how, signal] : {std::pair{"kill", SIGKILL}, std::pair{"terminate", SIGTERM}}) {
    auto child = bp::spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->try_wait().value(), std::nullopt) << how;
    EXPECT_TRUE(bp::is_process_alive(child->pid()));
    ASSERT_TRUE(std::string(how) == "kill" ? child->kill() : child->terminate());
    std::optional<bp::ExitStatus> ended;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = child->try_wait().value();
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended) << how;
    EXPECT_EQ(*ended, (bp::ExitStatus{bp::ExitStatus::Kind::Signaled, signal})) << how;
    EXPECT_FALSE(bp::is_process_alive(child->pid())) << "reaped";
    EXPECT_TRUE(child->kill()) << "signalling a reaped child does nothing";
  }
}

TEST(Process, a_child_that_cannot_start_gives_the_system_error) {
  auto missing = bp::spawn({.program = "/nonexistent/qel-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  const test_support::TempDir dir;
  const auto plain = dir / "plain";
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto not_executable = bp::spawn({.program = plain});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), "Permission denied");

  auto bad_cwd = bp::spawn({.program = "/bin/true", .cwd = "/nonexistent/qel-dir"});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error(), "No such file or directory");
}

TEST(Process, exit_statuses_are_described_by_code_or_signal_name) {
  struct Row {
    bp::ExitStatus status;
    const char* text;
  } rows[] = {
      {{bp::ExitStatus::Kind::Exited, 0}, "exit status 0"},
      {{bp::ExitStatus::Kind::Exited, 1}, "exit status 1"},
      {{bp::ExitStatus::Kind::Signaled, SIGKILL}, "signal 9 (SIGKILL)"},
      {{bp::ExitStatus::Kind::Signaled, SIGSEGV}, "signal 11 (SIGSEGV)"},
      {{bp::ExitStatus::Kind::Signaled, SIGTERM}, "signal 15 (SIGTERM)"},
  };
  for (const auto& row : rows) EXPECT_EQ(bp::describe(row.status), row.text);
}

TEST(Process, this_process_knows_its_parent_and_its_executable) {
  EXPECT_EQ(bp::parent_pid(), ::getppid());
  EXPECT_TRUE(bp::is_process_alive(::getpid()));
  EXPECT_FALSE(bp::is_process_alive(0));
  EXPECT_FALSE(bp::is_process_alive(-1));
  auto exe = bp::current_executable();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(*exe, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(exe->filename(), "process_tests");
}
