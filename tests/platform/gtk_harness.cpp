/*
 * Gives the GTK backend tests their outside world: a Node fixture server spawned once per process,
 * whose two ports come from the first line it prints; a loopback LocalPort that refuses, holds or
 * answers connections from a background thread; and run_process, which spawns a program, collects
 * its standard output and kills it at a deadline. TestApp fills a GtkAppConfig with hooks that
 * record commands and run events. A test constructs it, adjusts config, admitted and args, then
 * calls build() and run().
 */
#include "gtk_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime/runtime.h"
#include "base/url/url.h"

extern char** environ;

namespace qel_test {

namespace {

// Points into each string's own buffer and ends with a null entry, as argv and envp need; the
// strings must outlive the array, and callers copy const inputs first because data() yields char*
// only on non-const strings.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

FixtureServer& FixtureServer::get() {
  static FixtureServer server;
  return server;
}

FixtureServer::FixtureServer() {
  int in[2], out[2];
  // Close-on-exec keeps these pipes out of later children; the dup2 actions give node its own
  // copies as fd 0 and 1.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args{"node", std::string(QEL_PLATFORM_TEST_DIR) + "/fixture_server.js"};
  auto argv = c_strings(args);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start node";
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  // in[1] stays open for the life of this process: the server ends when it closes.
  std::string line;
  // Reads byte by byte up to the first newline, so nothing past the port line is consumed; an
  // early end of file leaves a partial line that fails the parse.
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  auto ports = nlohmann::json::parse(line, nullptr, false);
  if (ports.is_discarded()) {
    ADD_FAILURE() << "fixture server said: " << line;
    std::abort();
  }
  m_port_a = ports["a"].get<int>();
  m_port_b = ports["b"].get<int>();
}

// Port 0 lets the kernel pick a free port, read back with getsockname; until listen, connections
// are refused.
LocalPort::LocalPort() {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot bind a loopback port: " << std::strerror(errno);
    std::abort();
  }
  m_port = ntohs(address.sin_port);
}

// m_stop is raised first: the thread checks it between 50 ms polls and leaves its loop, so the
// join returns before the socket closes.
LocalPort::~LocalPort() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_fd >= 0) close(m_fd);
}

void LocalPort::listen_silently() {
  if (!m_listening && listen(m_fd, 64) != 0) ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
  m_listening = true;
}

// Only the first call takes effect. Connections queued under listen_silently are accepted by the
// new thread and answered too. m_body is set before the thread starts.
void LocalPort::serve(std::string html) {
  if (m_thread.joinable()) return;
  listen_silently();
  m_body = std::move(html);
  m_thread = std::thread([this] { answer_all(); });
}

void LocalPort::answer_all() {
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(m_body.size()) + "\r\n\r\n" + m_body;
  while (!m_stop) {
    pollfd listening{m_fd, POLLIN, 0};
    if (poll(&listening, 1, 50) <= 0) continue;
    int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The request's head, then the answer; a connection the client gave up
    // on (a load that was stopped) reads as closed and is dropped.
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !m_stop) {
      pollfd in{client, POLLIN, 0};
      if (poll(&in, 1, 50) <= 0) continue;
      ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // Counts only complete heads whose whole response went out in one send; MSG_NOSIGNAL keeps a
    // departed client from raising SIGPIPE in the test process.
    if (request.find("\r\n\r\n") != std::string::npos &&
        send(client, response.data(), response.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(response.size()))
      ++m_served;
    close(client);
  }
}

// Spawns by path, without a PATH search, with the parent's environment plus extra_env. A failed
// pipe or spawn returns the default result: not exited, status -1, no output.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, const std::vector<std::string>& extra_env,
                          std::chrono::seconds timeout) {
  std::vector<std::string> argv_strings = args;
  auto argv = c_strings(argv_strings);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  auto envp = c_strings(env_strings);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {};
  }
  // Non-blocking reads let drain return on an empty pipe while the child runs, so the loop can
  // check exit and deadline.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto drain = [&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(n));
  };
  for (;;) {
    // Draining each round keeps a child from blocking on a full pipe, which would otherwise hold
    // it until the deadline.
    drain();
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      drain();
      result.exited = true;
      // A death by signal gives 128 plus its number, e.g. SIGSEGV (11) gives 139.
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(out[0]);
  return result;
}

// setup reads m_setup only when the app calls it, so run() can supply the step after build();
// without one it succeeds.
TestApp::TestApp(const std::string& name) {
  config.identifier = "trade.qelora.test." + name;
  config.setup = [this](platform::App& a) { return m_setup ? m_setup(a) : base::ok(); };
  config.product_name = "Qelora Test";
  // A test sees only the tries of a failed load that it makes itself, unless
  // it sets the failure page's own pauses.
  config.failed_load_retry = {std::chrono::hours(1), std::chrono::hours(1)};
  config.admits = [this](const std::string&, const std::string& window, const base::url::Url& page) {
    return window == "main" && admitted.contains(page.origin() == "null" ? std::string(page.scheme()) + "://" + page.host()
                                                                          : page.origin());
  };
  config.dispatcher = [this](platform::App& app, platform::CommandCall& call) {
    dispatched.emplace_back(call.command, call.args);
    if (call.command == "echo") {
      call.responder->resolve(call.args.dump());
      return true;
    }
    if (call.command == "fail") {
      call.responder->reject("it failed: " + call.args.value("why", std::string()));
      return true;
    }
    if (call.command == "later") {
      // The responder is captured by value and outlives this call; app is captured by reference
      // and must outlive the coroutine.
      app.runtime().spawn([&app, responder = call.responder]() -> asio::awaitable<void> {
        co_await app.runtime().sleep(std::chrono::milliseconds(10));
        responder->resolve("\"late\"");
      });
      return true;
    }
    if (call.command == "drop") {
      call.responder.reset();
      return true;
    }
    return false;
  };
}

// m_setup is declared after app and would be destroyed first; resetting app here ends the app
// before the members its hooks reach.
TestApp::~TestApp() { app.reset(); }

std::filesystem::path TestApp::config_dir() const {
  return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / config.identifier;
}

void TestApp::build() {
  std::vector<std::string> strings = args;
  auto argv = c_strings(strings);
  auto built = platform::gtk::build_app(config, static_cast<int>(strings.size()), argv.data());
  ASSERT_TRUE(built.has_value()) << built.error();
  app = std::move(*built);
}

// The watchdog ends the app with status 124 once timeout passes; m_setup is stored before the loop
// invokes setup.
int TestApp::run(std::function<base::Status(platform::App&)> setup, std::chrono::seconds timeout) {
  if (!app) return -1;
  app->runtime().spawn([app = app.get(), timeout]() -> asio::awaitable<void> {
    co_await app->runtime().sleep(timeout);
    std::fprintf(stderr, "test watchdog: the application did not end in time\n");
    app->exit(124);
  });
  m_setup = std::move(setup);
  return platform::gtk::run(*app, [this](platform::App& a, const platform::RunEvent& event) {
    events.push_back(event);
    if (on_event) on_event(a, event);
  });
}

platform::WindowConfig TestApp::reporting_window(const std::string& url) {
  platform::WindowConfig window;
  window.label = "main";
  window.url = url;
  window.width = 640;
  window.height = 480;
  window.handlers.on_title_changed = [this](platform::Webview&, const std::string& title) {
    // Only the first "done:" title counts; substr(5) drops the prefix, e.g. "done:{\"ok\":true}"
    // stores {"ok":true}.
    if (title.rfind("done:", 0) != 0 || done_title) return;
    done_title = title.substr(5);
    app->exit(0);
  };
  return window;
}

}  // namespace qel_test
