// Lifecycle and supervision of the engine child.
#include "engine/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/lines.h"
#include "base/text.h"
#include "base/url/url.h"
#include "engine/threads.h"
#include "platform/thread_check.h"

namespace engine {


Host::Host(platform::App& shell_app, std::string web, std::string api, std::filesystem::path engine_root,
             bool signature, Options opts)
    : app(shell_app),
      web_url(std::move(web)),
      api_url(std::move(api)),
      dir(std::move(engine_root)),
      requires_signature(signature),
      options(std::move(opts))
#ifdef QEL_ENGINE_HAVE_BUNDLE_STORE
      ,
      bundle_store(BundleStore::Options{
          .web_url = web_url,
          .dir = dir,
          .require_signature = requires_signature ? RequireSignature::Yes : RequireSignature::No,
          .trusted_key_hex = options.trusted_key.empty() ? std::string(context::kEngineTrustedPublicKeyHex)
                                                         : options.trusted_key,
      })
#endif
{
}

base::Result<std::filesystem::path> engine_dir(const platform::App& app) {
  const char* set = std::getenv("QEL_DESKTOP_ENGINE_DIR");
  if (set && *set) {
    // The runtime runs in state/, so a relative bundle path handed to it would
    // name nothing there: anchor the directory to our own working directory.
    std::error_code error;
    auto absolute = std::filesystem::absolute(set, error);
    return error ? std::filesystem::path(set) : absolute;
  }
  auto data = app.local_data_dir();
  if (!data) return base::fail("Unable to resolve the desktop engine directory: " + data.error());
  return *data / "engine";
}

bool requires_signature(std::string_view web_url) {
  const auto url = base::url::Url::parse(web_url);
  return !url || !url->is_loopback();
}

base::Result<Engine> Engine::create(platform::App& app, std::string web_url, std::string api_url, Options options) {
  auto dir = engine_dir(app);
  if (!dir) return base::fail(dir.error());
  // The bundle record's saves, cut short by a killed process, leave temporaries here.
  base::fs::remove_stale_temporaries(*dir);
  bool signature = requires_signature(web_url);
  return Engine(std::make_shared<Host>(app, std::move(web_url), std::move(api_url), std::move(*dir), signature,
                                        std::move(options)));
}

namespace {

void wake(SignalFlag& signal) {
  std::lock_guard lock(signal.mutex);
  signal.changed.notify_all();
}

// The watchers end, and every later call into the App is turned away once
// those in progress have left.
void release_app(Host& host) {
  host.ending.store(true);
  wake(host.session_signal);
  wake(host.manifest_signal);
  host.app.release();
}

}  // namespace

Engine::~Engine() {
  if (!m_host) return;
  m_host->stopping.store(true);
  m_host->event(Event::stop());
  release_app(*m_host);
}

void Engine::start() {
  (void)m_host->app.with([](platform::App& app) { QEL_ASSERT_MAIN_THREAD(app.on_main_thread()); });
  std::unique_lock lifecycle(m_host->lifecycle.mutex);
  if (m_host->lifecycle.poisoned) return;
  m_host->stopping.store(false);
  if (m_host->lifecycle.value) return;

  m_host->lifecycle.value = true;
  auto [sending, receiving] = make_event_channel();
  {
    auto sender = m_host->sender.lock();
    if (!sender.poisoned()) sender->emplace(sending);
  }
  auto shared = m_host;
  bool started = start_detached([shared, events = std::move(receiving)]() mutable {
    for (;;) {
      try {
        shared->supervise(events);
      } catch (...) {
        // Its steps catch their own failures; what escapes them still ends
        // only this round, which starts again after the longest delay.
        base::text::write_stderr_line("Qelora desktop engine supervisor failed: " + current_exception_text());
        ignoring_exceptions([&] { (void)shared->wait_or_stop(events, shared->options.delays.restart.back()); });
      }
      std::unique_lock lock(shared->lifecycle.mutex);
      if (shared->lifecycle.poisoned) return;
      if (!shared->stopping.load()) continue;
      {
        auto sender = shared->sender.lock();
        if (!sender.poisoned()) sender->reset();
      }
      shared->lifecycle.value = false;
      shared->lifecycle.changed.notify_all();
      return;
    }
  });
  if (!started) {
    // Without its supervisor the host stays stopped; the app runs on.
    auto sender = m_host->sender.lock();
    if (!sender.poisoned()) sender->reset();
    m_host->lifecycle.value = false;
    base::text::write_stderr_line("Qelora desktop engine did not start: Unable to start the desktop engine supervisor");
    return;
  }

  if (!m_host->watchers_started.exchange(true)) {
    auto session = m_host;
    (void)start_detached([session] { session->watch_session(); });
    auto manifest = m_host;
    (void)start_detached([manifest] { manifest->watch_manifest(); });
  }
}

void Engine::stop() {
  m_host->stopping.store(true);
  m_host->event(Event::stop());
  std::unique_lock lifecycle(m_host->lifecycle.mutex);
  if (m_host->lifecycle.poisoned) return;
  auto deadline = Clock::now() + m_host->options.delays.stop_wait;
  m_host->lifecycle.changed.wait_until(lifecycle, deadline, [&] { return !m_host->lifecycle.value; });
}

void Engine::shutdown() {
  if (!m_host) return;
  stop();
  release_app(*m_host);
}

void Engine::request_manifest_check() {
  std::lock_guard lock(m_host->manifest_signal.mutex);
  if (m_host->manifest_signal.poisoned) return;
  m_host->manifest_signal.value = true;
  m_host->manifest_signal.changed.notify_all();
}

void Host::event(Event event) {
  auto guard = sender.lock();
  if (guard.poisoned() || !*guard) return;
  (*guard)->send(event);
}

void Host::supervise(EventReceiver& events) {
  const auto& delays = options.delays;
  std::size_t failures = 0;
  auto delay_for = [&](std::size_t count) { return delays.restart[std::min(count, delays.restart.size() - 1)]; };

  for (;;) {
    if (stopping.load()) return;
    auto attempt_start = Clock::now();

    base::Result<std::uint64_t> launched =
        failing_on_exception("the launch failed", [&]() -> base::Result<std::uint64_t> {
          auto bundle = choose_bundle();
          return bundle ? spawn(*bundle) : base::fail(bundle.error());
        });
    if (!launched) {
      base::text::write_stderr_line("Qelora desktop engine did not start: " + launched.error());
      if (wait_or_stop(events, delay_for(failures))) return;
      ++failures;
      if (stopping.load()) return;
      continue;
    }

    bool crashed = false;
    wait_for_end(events, *launched, crashed);
    if (crashed) {
      reap(*launched);
      base::text::write_stderr_line("Qelora desktop engine exited unexpectedly; starting it again.");
      if (Clock::now() - attempt_start >= delays.reset_after) failures = 0;
      if (wait_or_stop(events, delay_for(failures))) return;
      ++failures;
      if (stopping.load()) return;
      continue;
    }

    shutdown_handshake(events, *launched);
    failures = 0;
    if (stopping.load()) return;
  }
}

void Host::wait_for_end(EventReceiver& events, std::uint64_t g, bool& crashed) {
  for (;;) {
    if (stopping.load()) return;
    auto got = events.receive();
    if (got.status != EventReceiver::Status::Received) return;  // closed: shut down
    switch (got.event.kind) {
      case Event::Kind::Exited:
        if (got.event.generation == g) {
          crashed = true;
          return;
        }
        break;
      case Event::Kind::Reload:
        return;
      case Event::Kind::Stop:
        break;
    }
  }
}

void Host::shutdown_handshake(EventReceiver& events, std::uint64_t g) {
  (void)write_to(std::nullopt, shutdown_message());
  auto deadline = Clock::now() + options.delays.shutdown_wait;
  for (;;) {
    auto got = events.receive_until(deadline);
    if (got.status != EventReceiver::Status::Received) break;
    if (got.event.kind == Event::Kind::Exited && got.event.generation == g) break;
  }
  reap(g);
}

bool Host::wait_or_stop(EventReceiver& events, Millis delay) {
  auto deadline = Clock::now() + delay;
  if (stopping.load()) return true;
  for (;;) {
    if (Clock::now() >= deadline) return false;
    auto got = events.receive_until(deadline);
    switch (got.status) {
      case EventReceiver::Status::Closed:
        return true;
      case EventReceiver::Status::TimedOut:
        return stopping.load();
      case EventReceiver::Status::Received:
        if (got.event.kind == Event::Kind::Reload) return stopping.load();
        if (stopping.load()) return true;
        break;
    }
  }
}

base::Result<std::uint64_t> Host::spawn(const ChosenBundle& bundle) {
  base::Result<std::filesystem::path> executable = base::fail("the application has ended");
  app.with([&](platform::App& shell) { executable = shell.executable_path(); });
  if (!executable) return base::fail("Unable to locate the app: " + executable.error());
  constexpr std::string_view kMissingRuntime = "The desktop engine's Node runtime is missing from this install.";
  std::filesystem::path folder = executable->parent_path();
  if (folder.empty()) return base::fail(std::string(kMissingRuntime));
  std::filesystem::path runtime = folder / "qel-node";
  std::error_code error;
  if (!std::filesystem::is_regular_file(runtime, error)) return base::fail(std::string(kMissingRuntime));

  std::filesystem::path state = dir / "state";
  std::filesystem::create_directories(state, error);
  if (error) return base::fail("Unable to create the desktop engine state directory: " + error.message());

  auto child = base::process::spawn({
      .program = runtime,
      .args = {bundle.path.string()},
      .cwd = state,
      .env = base::process::Environment::inherit_plus(
          {{"QEL_DESKTOP_STATE_DIR", state.string()}, {"QEL_API_URL", api_url}}),
      .stdin_mode = base::process::Stdio::Pipe,
      .stdout_mode = base::process::Stdio::Pipe,
      .stderr_mode = base::process::Stdio::Pipe,
  });
  if (!child) return base::fail("Unable to start the desktop engine: " + child.error());
  base::Fd input = child->take_stdin();
  base::Fd output = child->take_stdout();
  base::Fd log = child->take_stderr();
  auto abandon = [&](std::string_view text) -> base::Result<std::uint64_t> {
    (void)child->kill();
    (void)child->wait();
    return base::fail(std::string(text));
  };
  if (!input) return abandon("The desktop engine has no input");
  if (!output) return abandon("The desktop engine has no output");
  if (!log) return abandon("The desktop engine has no log");

  std::uint64_t g = generation.fetch_add(1) + 1;
  {
    auto guard = running.lock();
    if (guard.poisoned()) return abandon(kStateUnavailable);
    guard->reset();
    guard->emplace(Running{std::move(*child), std::move(input), bundle.file, g});
  }

  auto self = shared_from_this();
  auto reader = std::make_shared<base::Fd>(std::move(output));
  if (!start_detached([self, reader, g] { self->read_output(std::move(*reader), g); })) {
    // Without a reader nobody would learn of this engine's end.
    reap(g);
    return base::fail("Unable to start the desktop engine: no thread for its output");
  }
  auto log_pipe = std::make_shared<base::Fd>(std::move(log));
  std::filesystem::path log_dir = dir;
  (void)start_detached([log_pipe, log_dir] { copy_log(std::move(*log_pipe), log_dir); });

  sync_session(g);
  std::optional<EngineIdentity> identity;
  {
    auto guard = last_identity.lock();
    if (!guard.poisoned()) identity = *guard;
  }
  if (identity) (void)write_to(std::nullopt, identity_message(*identity));
  std::optional<Value> power;
  {
    auto guard = last_power.lock();
    if (!guard.poisoned()) power = *guard;
  }
  if (power) (void)write_to(std::nullopt, *power);
  return g;
}

void Host::reap(std::uint64_t g) {
  std::optional<Running> taken;
  {
    auto guard = running.lock();
    if (!guard.poisoned() && *guard && (*guard)->generation == g) {
      taken = std::move(*guard);
      guard->reset();
    }
  }
  if (taken) {
    (void)taken->child.kill();
    (void)taken->child.wait();
    taken->stdin_pipe.reset();
  }
  auto session = last_session.lock();
  if (!session.poisoned()) *session = LastSession{};
}

// --- the log copier ----------------------------------------------------------

namespace {

base::Fd open_log(const std::filesystem::path& path) {
  return base::Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

}  // namespace

void copy_log(base::Fd stderr_pipe, const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "engine.log";
  base::Fd file = open_log(path);
  if (!file) return;
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) size = 0;

  auto put = [&](std::string_view line) -> bool {
    if (size + line.size() > kLogRotateBytes) {
      std::filesystem::rename(path, dir / "engine.log.1", error);
      base::Fd next = open_log(path);
      if (!next) return false;
      file = std::move(next);
      size = 0;
    }
    // A line the log cannot take is dropped; the copier goes on with the next.
    if (base::write_all(file.get(), line)) size += line.size();
    return true;
  };
  base::read_lines(stderr_pipe.get(), [&](std::string& line, base::LineEnd end) {
    if (end == base::LineEnd::Newline) line += '\n';
    return put(line);
  });
}

// --- the bundle store's seam -------------------------------------------------

base::Result<ChosenBundle> Host::choose_bundle() {
  if (options.choose_bundle) return options.choose_bundle();
#ifdef QEL_ENGINE_HAVE_BUNDLE_STORE
  return bundle_store.choose_bundle(bundle_lock);
#else
  auto guard = bundle_lock.lock();
  if (guard.poisoned()) return base::fail("The desktop engine bundle lock is unavailable");
  return base::fail("No desktop engine is available yet: this build has no bundle store");
#endif
}

base::Result<std::optional<std::string>> Host::running_file() {
  auto guard = running.lock();
  if (guard.poisoned()) return base::fail(std::string(kStateUnavailable));
  if (!*guard) return std::optional<std::string>();
  return std::optional<std::string>((*guard)->file);
}

base::Result<bool> Host::refresh() {
#ifdef QEL_ENGINE_HAVE_BUNDLE_STORE
  auto outcome = bundle_store.refresh(bundle_lock, [this] { return running_file(); });
  if (!outcome) return base::fail(outcome.error());
  return *outcome == RefreshOutcome::Reload;
#else
  auto file = running_file();
  if (!file) return base::fail(file.error());
  // Nothing is checked while no engine runs; without a bundle store nothing changes.
  return false;
#endif
}

void Host::watch_manifest() {
  for (;;) {
    {
      std::unique_lock lock(manifest_signal.mutex);
      if (manifest_signal.poisoned) return;
      manifest_signal.changed.wait_for(lock, options.delays.manifest_period,
                                       [&] { return manifest_signal.value || ending.load(); });
      manifest_signal.value = false;
    }
    if (ending.load()) return;
    auto changed = failing_on_exception("the check failed", [&] { return refresh(); });
    if (!changed)
      base::text::write_stderr_line("Qelora could not check the web app's desktop engine: " + changed.error());
    else if (*changed)
      event(Event::reload());
  }
}

}  // namespace engine
