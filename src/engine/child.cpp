/*
 * Supervises the engine process. start spawns one coroutine that launches the engine, waits for it
 * to end, and relaunches it with growing delays until a stop is requested. Other threads reach it
 * only through event(), which queues Exited, Reload and Stop events on the supervisor's Events and
 * sets its signal; next() takes them from that queue, up to a deadline. Each launch chooses a
 * bundle, spawns the runtime beside the app's executable, records it in m_running under a new
 * generation, attaches its stdin to the channel and starts jobs that read its stdout and copy its
 * stderr to engine.log. reap, keyed by generation, kills and waits for that process and detaches
 * its input.
 */
#include "engine/child.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <system_error>
#include <utility>

#include "base/lines.h"
#include "base/text.h"
#include "engine/failures.h"

namespace engine::detail {

Child::Child(base::runtime::Runtime& runtime, platform::AppLink& app, const std::weak_ptr<void>& owner,
             const Delays& delays, std::filesystem::path dir, std::string api_url, Parts parts)
    : m_runtime(runtime),
      m_executor(runtime.executor()),
      m_app(app),
      m_owner(owner),
      m_delays(delays),
      m_dir(std::move(dir)),
      m_api_url(std::move(api_url)),
      m_parts(parts) {}

// --- the lifecycle -----------------------------------------------------------

void Child::start() {
  // m_lifecycle keeps start, stop and the supervisor's exit in agreement about m_events and
  // m_done.
  std::lock_guard lock(m_lifecycle);
  // After end(), start never spawns a supervisor again.
  if (m_ended) return;
  // Clearing the flag before the m_events check lets a start that arrives while a supervisor is
  // winding down cancel its stop, because run rechecks m_stopping under this same lock before
  // exiting.
  m_stopping.store(false);
  if (m_events) return;
  auto owner = m_owner.lock();
  if (!owner) return;
  // Each supervisor gets its own queue and promise; run clears m_events only while it still points
  // at its own queue.
  auto events = std::make_shared<Events>();
  auto done = std::make_shared<std::promise<void>>();
  m_events = events;
  m_done = done->get_future().share();
  try {
    // The task holds owner, keeping the host alive for the whole supervision.
    m_runtime.spawn([this, owner, events, done]() -> asio::awaitable<void> { co_await run(*events, *done); });
  } catch (...) {
    // Without its supervisor the host stays stopped; the app runs on.
    m_events.reset();
    m_done = {};
    base::text::write_stderr_line("Qelora desktop engine did not start: Unable to start the desktop engine supervisor");
  }
}

void Child::request_stop() {
  // The flag is set before the event, so a supervisor woken by Stop already sees it.
  m_stopping.store(true);
  event(Event::stop());
}

void Child::stop() {
  request_stop();
  std::shared_future<void> done;
  {
    std::lock_guard lock(m_lifecycle);
    if (!m_events) return;
    done = m_done;
  }
  // A supervisor abandoned by the runtime's shutdown breaks its promise, which
  // ends this wait too.
  if (done.valid()) (void)done.wait_for(m_delays.stop_wait);
}

void Child::end() {
  std::lock_guard lock(m_lifecycle);
  // Only later starts are refused; a supervisor already running goes on.
  m_ended = true;
}

bool Child::supervising() {
  std::lock_guard lock(m_lifecycle);
  return m_events != nullptr;
}

void Child::event(Event event) {
  std::shared_ptr<Events> events;
  {
    std::lock_guard lock(m_lifecycle);
    events = m_events;
  }
  if (!events) return;  // no supervisor: nobody to tell
  {
    std::lock_guard lock(events->mutex);
    events->queue.push_back(event);
  }
  // next rechecks the queue after every wake, so the signal needs no lock of its own.
  events->ready.set();
}

asio::awaitable<std::optional<Event>> Child::next(Events& events, base::runtime::Signal::Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(events.mutex);
      if (!events.queue.empty()) {
        Event event = events.queue.front();
        events.queue.pop_front();
        co_return event;
      }
    }
    base::runtime::Signal::Woken woken = co_await events.ready.wait_until(deadline);
    // A timeout ends the wait only when the queue is still empty, so an event queued right at the
    // deadline is still returned.
    if (woken == base::runtime::Signal::Woken::TimedOut) {
      std::lock_guard lock(events.mutex);
      if (events.queue.empty()) co_return std::nullopt;
    }
  }
}

// --- supervision -------------------------------------------------------------

asio::awaitable<void> Child::run(Events& events, std::promise<void>& done) {
  for (;;) {
    std::optional<std::string> failure;
    try {
      co_await supervise(events);
    } catch (...) {
      // The exception is kept as text and handled after the catch block, because a co_await cannot
      // appear inside a handler.
      failure = current_exception_text();
    }
    if (failure) {
      // Its steps catch their own failures; what escapes them still ends
      // only this round, which starts again after the longest delay.
      base::text::write_stderr_line("Qelora desktop engine supervisor failed: " + *failure);
      try {
        (void)co_await wait_or_stop(events, m_delays.restart.back());
      } catch (...) {
      }
    }
    {
      std::lock_guard lock(m_lifecycle);
      // Exiting under m_lifecycle means a concurrent start either finds m_events still set and
      // keeps this supervisor by clearing the flag, or finds it cleared and spawns a new one.
      if (m_stopping.load()) {
        if (m_events.get() == &events) m_events.reset();
        // Fulfilling the promise lets a waiting stop() return.
        done.set_value();
        co_return;
      }
    }
  }
}

asio::awaitable<void> Child::supervise(Events& events) {
  // Counts consecutive launch failures and crashes; it picks the restart delay.
  std::size_t failures = 0;
  // Clamped to the last delay: with three delays, counts 0, 1 and 2 use delays 0, 1 and 2, and
  // every higher count uses delay 2. restart must be non-empty.
  auto delay_for = [&](std::size_t count) { return m_delays.restart[std::min(count, m_delays.restart.size() - 1)]; };

  for (;;) {
    if (m_stopping.load()) co_return;
    // Used to tell a crash after a long run from a crash right after starting.
    auto attempt_start = Clock::now();

    auto attempt = [this] {
      return failing_on_exception("the launch failed", [&]() -> base::Result<std::uint64_t> { return launch(); });
    };
    // Choosing a bundle may hit disk and network, so the launch runs on the blocking pool.
    base::Result<std::uint64_t> launched = co_await m_runtime.blocking(std::move(attempt));
    if (!launched) {
      // A reason identical to the last one is not printed again.
      report_start_failure(launched.error());
      bool stop = co_await wait_or_stop(events, delay_for(failures));
      if (stop) co_return;
      // Incremented after the wait, so the first failure waits restart[0].
      ++failures;
      if (m_stopping.load()) co_return;
      continue;
    }

    {
      // After a successful launch, the next failure is printed even when its reason matches an
      // earlier one.
      std::lock_guard lock(m_reported_mutex);
      m_reported_start_failure.reset();
    }

    // What a new engine hears first: the session, then the identity and the
    // power report the page last gave.
    try {
      // A failed session sync or replay is ignored; the engine keeps running.
      co_await m_parts.session.sync(*launched);
      auto replay = [this] { m_parts.channel.replay(); };
      (void)co_await m_runtime.blocking(std::move(replay));
    } catch (...) {
    }

    // true only for this generation's Exited; a Reload, or a stop, leads to the shutdown handshake
    // instead.
    bool crashed = co_await wait_for_end(events, *launched);
    if (crashed) {
      auto reap_it = [this, g = *launched] { reap(g); };
      (void)co_await m_runtime.blocking(std::move(reap_it));
      base::text::write_stderr_line("Qelora desktop engine exited unexpectedly; starting it again.");
      // An engine that ran at least reset_after before crashing restarts after restart[0]: with
      // reset_after at 60s, a crash after 90s resets failures to 0.
      if (Clock::now() - attempt_start >= m_delays.reset_after) failures = 0;
      bool stop = co_await wait_or_stop(events, delay_for(failures));
      if (stop) co_return;
      ++failures;
      if (m_stopping.load()) co_return;
      continue;
    }

    // A clean end after Reload or Stop resets the failure count; with no stop pending the loop
    // launches again.
    co_await shutdown_handshake(events, *launched);
    failures = 0;
    if (m_stopping.load()) co_return;
  }
}

void Child::report_start_failure(const std::string& reason) {
  {
    std::lock_guard lock(m_reported_mutex);
    if (m_reported_start_failure == reason) return;
    m_reported_start_failure = reason;
  }
  base::text::write_stderr_line("Qelora desktop engine did not start: " + reason);
}

asio::awaitable<bool> Child::wait_for_end(Events& events, std::uint64_t generation) {
  for (;;) {
    if (m_stopping.load()) co_return false;
    // No deadline: only an event ends this wait.
    auto got = co_await next(events, base::runtime::Signal::Clock::time_point::max());
    if (!got) co_return false;
    switch (got->kind) {
      case Event::Kind::Exited:
        // An Exited from an older generation is ignored.
        if (got->generation == generation) co_return true;
        break;
      case Event::Kind::Reload:
        co_return false;
      case Event::Kind::Stop:
        break;
    }
  }
}

asio::awaitable<void> Child::shutdown_handshake(Events& events, std::uint64_t generation) {
  // The result is ignored because reap follows whether or not the engine heard the goodbye.
  auto goodbye = [this] { return m_parts.channel.write(std::nullopt, shutdown_message()); };
  (void)co_await m_runtime.blocking(std::move(goodbye));
  auto deadline = Clock::now() + m_delays.shutdown_wait;
  for (;;) {
    auto got = co_await next(events, deadline);
    if (!got) break;
    // Other events that arrive during this wait are consumed and dropped.
    if (got->kind == Event::Kind::Exited && got->generation == generation) break;
  }
  // Runs even after the deadline, killing an engine that did not exit on its own.
  auto reap_it = [this, generation] { reap(generation); };
  (void)co_await m_runtime.blocking(std::move(reap_it));
}

asio::awaitable<bool> Child::wait_or_stop(Events& events, Millis delay) {
  auto deadline = Clock::now() + delay;
  // true only when stopping; any other return lets the caller retry.
  if (m_stopping.load()) co_return true;
  for (;;) {
    if (Clock::now() >= deadline) co_return false;
    auto got = co_await next(events, deadline);
    if (!got) co_return m_stopping.load();
    // A Reload cuts the delay short, so the next launch comes at once.
    if (got->kind == Event::Kind::Reload) co_return m_stopping.load();
    // Other events, such as an old generation's Exited, are consumed and the wait continues.
    if (m_stopping.load()) co_return true;
  }
}

// --- launching and reaping ---------------------------------------------------

base::Result<std::uint64_t> Child::launch() {
  auto bundle = m_parts.bundles.choose();
  return bundle ? spawn(*bundle) : base::fail(bundle.error());
}

base::Result<std::uint64_t> Child::spawn(const ChosenBundle& bundle) {
  base::Result<std::filesystem::path> executable = base::fail("the application has ended");
  // Stays the failure when the app link does not run the callback.
  m_app.with([&](platform::App& app) { executable = app.executable_path(); });
  if (!executable) return base::fail("Unable to locate the app: " + executable.error());
  constexpr std::string_view kMissingRuntime = "The desktop engine's Node runtime is missing from this install.";
  std::filesystem::path folder = executable->parent_path();
  if (folder.empty()) return base::fail(std::string(kMissingRuntime));
  std::filesystem::path runtime = folder / "qel-node";
  std::error_code error;
  // The error_code overload turns any filesystem error into the missing-runtime failure.
  if (!std::filesystem::is_regular_file(runtime, error)) return base::fail(std::string(kMissingRuntime));

  std::filesystem::path state = m_dir / "state";
  // An existing directory is not an error.
  std::filesystem::create_directories(state, error);
  if (error) return base::fail("Unable to create the desktop engine state directory: " + error.message());

  // The child inherits the host's environment plus the state directory and the API URL; its only
  // argument is the bundle path.
  auto child = base::process::spawn({
      .program = runtime,
      .args = {bundle.path.string()},
      .cwd = state,
      .env = base::process::Environment::inherit_plus(
          {{"QEL_DESKTOP_STATE_DIR", state.string()}, {"QEL_API_URL", m_api_url}}),
      .stdin_mode = base::process::Stdio::Pipe,
      .stdout_mode = base::process::Stdio::Pipe,
      .stderr_mode = base::process::Stdio::Pipe,
  });
  if (!child) return base::fail("Unable to start the desktop engine: " + child.error());
  base::Fd input = child->take_stdin();
  base::Fd output = child->take_stdout();
  base::Fd log = child->take_stderr();
  // A half-set-up child is killed and waited for so that no process outlives the failed launch.
  auto abandon = [&](std::string_view text) -> base::Result<std::uint64_t> {
    (void)child->kill();
    (void)child->wait();
    return base::fail(std::string(text));
  };
  if (!input) return abandon("The desktop engine has no input");
  if (!output) return abandon("The desktop engine has no output");
  if (!log) return abandon("The desktop engine has no log");

  // fetch_add returns the old value, so the first launch is generation 1 and each later one is
  // higher.
  std::uint64_t g = m_generation.fetch_add(1) + 1;
  {
    auto guard = m_running.lock();
    if (guard.poisoned()) return abandon(kStateUnavailable);
    guard->reset();
    guard->emplace(Running{std::move(*child), bundle.file, g});
  }
  m_parts.channel.attach(g, std::move(input));

  // If starting the jobs fails, reap removes the Running just stored and detaches the input just
  // attached.
  try {
    start_output_jobs(std::move(output), std::move(log), g);
  } catch (...) {
    // Without a reader nobody would learn of this engine's end.
    reap(g);
    return base::fail("Unable to start the desktop engine: no thread for its output");
  }
  return g;
}

void Child::start_output_jobs(base::Fd output, base::Fd log, std::uint64_t generation) {
  auto owner = m_owner.lock();
  // Caught by spawn, which reaps this generation.
  if (!owner) throw std::runtime_error("the engine host has ended");
  auto report = [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (...) {
      base::text::write_stderr_line("Qelora desktop engine thread stopped: " + current_exception_text());
    }
  };
  // Both are jobs of the blocking pool that end when the engine's pipe
  // closes, as it does once the engine has been reaped. They are started by
  // tasks (from this launch's own job, while the executor lives), so that a
  // runtime that has shut down starts neither.
  auto reader = [this, owner, pipe = std::make_shared<base::Fd>(std::move(output)),
                 generation]() -> asio::awaitable<void> {
    auto job = [this, pipe, generation] {
      as_last_boundary([&] { m_parts.channel.read(std::move(*pipe), generation); });
      pipe->reset();
      // Sent however read ends (end of output, a protocol break, or an exception absorbed by
      // as_last_boundary), so a broken stream counts as this engine's end.
      event(Event::exited(generation));
    };
    (void)co_await m_runtime.blocking(std::move(job));
  };
  // A throw here reaches spawn's catch; a copier that fails to start is ignored and leaves stderr
  // uncopied.
  asio::co_spawn(m_executor, std::move(reader), report);
  auto copier = [this, owner, pipe = std::make_shared<base::Fd>(std::move(log))]() -> asio::awaitable<void> {
    auto job = [this, pipe] { as_last_boundary([&] { copy_log(std::move(*pipe), m_dir); }); };
    (void)co_await m_runtime.blocking(std::move(job));
  };
  ignoring_exceptions([&] { asio::co_spawn(m_executor, std::move(copier), report); });
}

void Child::reap(std::uint64_t generation) {
  std::optional<Running> taken;
  {
    auto guard = m_running.lock();
    // Only the named generation's process is taken, so a late reap cannot kill a newer engine.
    if (!guard.poisoned() && *guard && (*guard)->generation == generation) {
      taken = std::move(*guard);
      guard->reset();
    }
  }
  base::Fd input = m_parts.channel.detach(generation);
  if (taken) {
    (void)taken->process.kill();
    (void)taken->process.wait();
  }
  input.reset();
  // The session is forgotten on every reap, whether or not a process was taken.
  m_parts.session.forget();
}

// Reports the bundle file of the running engine, or none when no engine is running.
base::Result<std::optional<std::string>> Child::running_file() {
  auto guard = m_running.lock();
  if (guard.poisoned()) return base::fail(std::string(kStateUnavailable));
  if (!*guard) return std::optional<std::string>();
  return std::optional<std::string>((*guard)->file);
}

}  // namespace engine::detail

namespace engine {

// --- the log copier ----------------------------------------------------------

namespace {

base::Fd open_log(const std::filesystem::path& path) {
  // O_APPEND adds to any existing log; O_CLOEXEC keeps the file out of spawned children; 0666 is
  // reduced by the umask.
  return base::Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

}  // namespace

void copy_log(base::Fd stderr_pipe, const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "engine.log";
  base::Fd file = open_log(path);
  if (!file) return;
  std::error_code error;
  // Starts from the existing file's size so that rotation counts what is already logged.
  std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) size = 0;

  auto put = [&](std::string_view line) -> bool {
    // Rotates before a write that would pass kLogRotateBytes, keeping one earlier log; with a
    // limit of 1000, a 990-byte log and a 20-byte line rotate first.
    if (size + line.size() > kLogRotateBytes) {
      std::filesystem::rename(path, dir / "engine.log.1", error);
      base::Fd next = open_log(path);
      // Returning false ends the copying when the new log cannot be opened.
      if (!next) return false;
      file = std::move(next);
      size = 0;
    }
    // A line the log cannot take is dropped; the copier goes on with the next.
    if (base::write_all(file.get(), line)) size += line.size();
    return true;
  };
  // A line longer than the longest one is copied in pieces, each written as it comes.
  base::read_lines(stderr_pipe.get(), kMaxLineBytes, [&](std::string& line, base::LineEnd end) {
    // A cut piece gets no newline, so the pieces of a long line join up again in the file.
    if (end == base::LineEnd::Newline) line += '\n';
    return put(line);
  });
}

}  // namespace engine
