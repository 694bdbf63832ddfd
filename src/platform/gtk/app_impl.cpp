/*
 * The GTK backend of the application: build_app records the main thread, resolves the XDG
 * directories, hands a second launch's arguments to the running instance and exits, then opens the
 * display and builds a GtkApp. run() queues on_ready, which runs setup and dispatches Ready. Every
 * way to end the application (the last window closing, a termination signal, exit(), restart())
 * goes through request_exit, whose posted exit sequence dispatches ExitRequested and Exit and then
 * quits the loop. After the loop, a restart destroys the windows and execs the executable again;
 * otherwise end_loop closes the queue, wakes restart() waiters and destroys the windows. Windows
 * share one lazily made web context and a label map under a mutex; trays live in a map used only
 * on the main thread.
 */
#include "platform/gtk/app_impl.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>

#include "base/exit_status.h"
#include "base/process/process.h"
#include "base/text.h"
#include "base/url/url.h"
#include "platform/gtk/app_scheme.h"
#include "platform/gtk/window.h"
#include "platform/thread_check.h"

namespace platform::gtk {

namespace {

// The message of the standard errno category, used to word a failed execv.
std::string errno_text(int e) { return std::generic_category().message(e); }

base::Result<std::filesystem::path> home_directory() {
  // A HOME that is unset, empty or relative falls through to the password database entry of the
  // real user id.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
  // Room for the strings of the passwd entry; a lookup that needs more fails and ends in the error
  // below.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return base::fail("cannot determine the home directory");
}

// $<variable> when it is an absolute path, else ~/<fallback>.
base::Result<std::filesystem::path> xdg_base(const char* variable, const char* fallback) {
  // A relative value counts as unset: XDG_CONFIG_HOME="cfg" gives ~/.config, not ./cfg.
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  auto home = home_directory();
  // The home lookup's failure passes through as it is.
  if (!home) return home;
  return *home / fallback;
}

// Appends `name` to a path result, passing a failure through unchanged, so a chain of under()
// calls keeps the first error.
base::Result<std::filesystem::path> under(const base::Result<std::filesystem::path>& base, const std::string& name) {
  if (!base) return base;
  return *base / name;
}

// The installed executable. Read once at start-up: after an update has
// replaced the file, /proc/self/exe names the old, deleted one.
base::Result<std::filesystem::path> read_executable_path() { return base::process::current_executable(); }

// Keeps the arguments that parse as URLs of `scheme` once spaces, tabs and line feeds are trimmed
// from both ends; the program path counts only if it parses that way too.
std::vector<std::string> deep_links(const std::vector<std::string>& args, const std::string& scheme) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    std::string_view text(arg);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    auto url = base::url::Url::parse(text);
    // The href, not the raw argument, so each link comes out in its parsed, serialised form.
    if (url && url->scheme() == scheme) links.push_back(url->href());
  }
  return links;
}

// The working directory sent along with a second launch's arguments; empty when it cannot be read.
std::string current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and teardown

GtkApp::GtkApp(Startup startup)
    : m_config(std::move(startup.config)),
      m_args(std::move(startup.args)),
      m_config_dir(std::move(startup.config_dir)),
      m_local_data_dir(std::move(startup.local_data_dir)),
      m_executable(std::move(startup.executable)),
      m_runtime(std::move(startup.runtime)),
      m_single_instance(std::move(startup.single_instance)) {
  // Deep links among this launch's own arguments, read once here.
  m_start_links = deep_links(m_args, m_config.deep_link_scheme);
  // The autostart entry lives at <XDG_CONFIG_HOME or ~/.config>/autostart/<identifier>.desktop; a
  // failed home lookup travels through both under() calls into the login item.
  m_login_item = std::make_unique<XdgLoginItem>(
      under(under(xdg_base("XDG_CONFIG_HOME", ".config"), "autostart"), m_config.identifier + ".desktop"),
      m_config.product_name, m_executable, m_config.login_item_args);
  // The store is given a way to list the windows alive at that moment: a copy taken under the
  // map's mutex, converted to the pointer type the store records.
  m_window_state = std::make_unique<WindowStateStore>(
      m_config_dir,
      [this] {
        auto live = live_windows();
        return std::vector<std::shared_ptr<RecordedWindow>>(live.begin(), live.end());
      },
      m_queue);
  m_notifier = std::make_unique<LibnotifyNotifier>(m_config.product_name, m_config.default_icon);
  // The listener may run on the runtime's worker threads, which is why the destructor shuts the
  // runtime down before this member goes and why handle_second_instance hands links to the main
  // thread through the queue.
  if (m_single_instance)
    m_single_instance->listen(*m_runtime, [this](InstanceMessage message) {
      handle_second_instance(message.args, message.cwd);
    });
}

// Order matters: the loop and the windows end first, then the runtime's workers, and only then the
// single-instance listener and the trays they could reach.
GtkApp::~GtkApp() {
  end_loop();
  // Workers may still be in the second-instance callback; they finish before
  // anything they could reach goes away.
  if (m_runtime) m_runtime->shutdown();
  m_single_instance.reset();
  m_trays.clear();
}

void GtkApp::end_loop() {
  // From here on_ready, run_exit_sequence, create_window and window_destroyed's exit request all
  // turn away.
  m_ending = true;
  m_queue->close();
  {
    std::lock_guard lock(m_exit_mutex);
    // Set under the exit mutex, so a restart() caller checking its wait condition cannot miss the
    // wake-up.
    m_loop_ended = true;
  }
  m_exit_done.notify_all();
  // Windows go last, once the queue is closed and no queued task can reach them.
  destroy_windows();
}

void GtkApp::destroy_windows() {
  // Iterates a copy, since each destroy erases its own entry under the same mutex; the clear drops
  // whatever remains.
  for (auto& window : live_windows()) window->destroy();  // each removes itself from the map
  std::lock_guard lock(m_windows_mutex);
  m_windows.clear();
}

// ---------------------------------------------------------------------------
// Threads

void GtkApp::post(std::function<void()> fn) {
  // An empty function is dropped, not queued.
  if (fn) m_queue->post(std::move(fn));
}

void GtkApp::post_and_wait(std::function<void()> fn) {
  if (!fn) return;
  // Waiting on the queue from the main thread would never end, so the task runs inline instead.
  if (on_main_thread()) {
    guarded("main thread task", [&] { fn(); });
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // A function dropped unrun (the application is ending) breaks the promise,
  // which releases this wait just the same.
  if (!m_queue->post([&fn, done = std::move(done)]() mutable {
        guarded("main thread task", [&] { fn(); });
        done.set_value();
      }))
    return;
  // The future_error of a broken promise is swallowed: a dropped task counts as finished.
  try {
    finished.get();
  } catch (const std::future_error&) {
  }
}

bool GtkApp::on_main_thread() const { return is_main_thread(); }

// ---------------------------------------------------------------------------
// Run events and the end of the application

int GtkApp::run(RunEventHandler handler) {
  // Either misuse gives kFailure without creating or touching the loop.
  if (m_ran || !on_main_thread()) {
    base::text::write_stderr_line("run: called twice or off the main thread");
    return base::exit_status::kFailure;
  }
  m_ran = true;
  m_handler = std::move(handler);
  m_loop.reset(g_main_loop_new(nullptr, FALSE));
  // Queued, so Ready comes from inside the running loop rather than before it starts.
  m_queue->post([this] { on_ready(); });
  // The system asking us to stop (logout, shutdown, `kill`, Ctrl+C) ends the
  // application in order, as an exit request without a code, the same as
  // closing the last window: the intent becomes "clean_exit", so the
  // crash-recovery supervisor does not bring back an application the user or
  // the session asked to end. Only an end that skips all this (SIGKILL, a
  // crash, an abort) is treated as a crash.
  auto on_termination = [](gpointer self) -> gboolean {
    // No code and no restart, as when the last window closes; the handler stays installed, and a
    // second signal finds the first request already recorded and changes nothing.
    static_cast<GtkApp*>(self)->request_exit({std::nullopt, false});
    return G_SOURCE_CONTINUE;
  };
  guint termination_sources[] = {g_unix_signal_add(SIGTERM, on_termination, this),
                                 g_unix_signal_add(SIGHUP, on_termination, this),
                                 g_unix_signal_add(SIGINT, on_termination, this)};
  // Returns once on_ready's setup failure or run_exit_sequence quits the loop.
  g_main_loop_run(m_loop.get());
  // GLib source ids are nonzero; a zero stands for a handler that was not added.
  for (guint source : termination_sources)
    if (source != 0) g_source_remove(source);

  bool restart = false;
  {
    std::lock_guard lock(m_exit_mutex);
    // A startup failure wins over a restart: setup that calls restart() and then fails leaves a
    // restart request, but run returns kStartupFailure and execs nothing.
    restart = m_exit_request && m_exit_request->restart && m_status != base::exit_status::kStartupFailure;
  }
  if (restart) {
    // The windows go first, so WebKit's processes see us leave; the other
    // threads end with the process image.
    m_queue->close();
    destroy_windows();
    // exec_restart returns only when the new image could not be started.
    return exec_restart();
  }
  end_loop();
  return m_status;
}

// Turned away once the application is ending, so Ready never follows an exit.
void GtkApp::on_ready() {
  if (m_ending) return;
  if (m_config.setup) {
    base::Status status = base::ok();
    // A throwing setup counts as a failed one, worded with the exception's text or "unknown
    // exception".
    try {
      status = m_config.setup(*this);
    } catch (const std::exception& e) {
      status = base::fail(e.what());
    } catch (...) {
      status = base::fail("unknown exception");
    }
    if (!status) {
      base::text::write_stderr_line(m_config.product_name + " setup failed: " + status.error());
      m_status = base::exit_status::kStartupFailure;
      // Setup failure quits without ExitRequested or Exit, so the window state is not saved;
      // m_ending also makes a queued exit sequence do nothing.
      m_ending = true;
      g_main_loop_quit(m_loop.get());
      return;
    }
  }
  dispatch_event({RunEventKind::Ready, std::nullopt});
}

void GtkApp::dispatch_event(const RunEvent& event) {
  // The components first.
  if (event.kind == RunEventKind::Exit) {
    // Window state is saved before the handler hears Exit; a failed save is only logged.
    if (auto saved = m_window_state->save(); !saved) base::text::write_stderr_line("window state: " + saved.error());
  }
  if (m_handler) guarded("run-event handler", [&] { m_handler(*this, event); });
}

void GtkApp::request_exit(ExitRequest request) {
  {
    std::lock_guard lock(m_exit_mutex);
    // The first request decides: exit(3) followed by restart() ends with status 3 and no restart.
    if (m_exit_request) return;  // the first request decides
    m_exit_request = request;
  }
  // Posted, so the sequence runs on the main thread even for a request from another thread or a
  // signal.
  m_queue->post([this] { run_exit_sequence(); });
}

void GtkApp::run_exit_sequence() {
  // Guards against a second request's post and against running after a setup failure or end_loop.
  if (m_ending) return;
  m_ending = true;
  ExitRequest request;
  {
    std::lock_guard lock(m_exit_mutex);
    // Read under the mutex, as request_exit may have written it on another thread.
    request = *m_exit_request;
  }
  dispatch_event({RunEventKind::ExitRequested, request.code});
  dispatch_event({RunEventKind::Exit, std::nullopt});
  // No code (last window closed, termination signal) ends with 0; a restart's kRestartExitCode is
  // set here, though run returns exec_restart's result instead.
  m_status = request.code.value_or(0);
  if (m_loop) g_main_loop_quit(m_loop.get());
}

void GtkApp::exit(int code) { request_exit({code, false}); }

void GtkApp::restart() {
  request_exit({kRestartExitCode, true});
  // On the main thread waiting would block the loop that runs the exit sequence, so it returns at
  // once.
  if (on_main_thread()) return;
  // Off the main thread the caller stays here until the process ends (or the
  // new image could not be started).
  std::unique_lock lock(m_exit_mutex);
  // Woken by end_loop or by a failed exec; a successful exec replaces the process, so the wait
  // never returns.
  m_exit_done.wait(lock, [&] { return m_loop_ended; });
}

namespace {

// Marks every descriptor above the standard streams close-on-exec.
void close_all_on_exec() {
  // One call marks every descriptor from 3 upward close-on-exec; a nonzero result falls back to
  // the loop below.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one, for every descriptor that is open.
  std::error_code ec;
  // An error reading the directory ends the loop quietly, leaving the rest as they were.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    if (fd > 2) {
      const int flags = ::fcntl(fd, F_GETFD);
      // Keeps the descriptor's other flags; one closed meanwhile gives -1 and is skipped.
      if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

}  // namespace

int GtkApp::exec_restart() {
  // The path read at start-up; an unreadable one fails the restart with its own error.
  if (!m_executable) {
    base::text::write_stderr_line("restart failed: " + m_executable.error());
    return base::exit_status::kFailure;
  }
  // Before exec, since the new image tries to acquire the single instance for itself in build_app.
  if (m_single_instance) m_single_instance->release_for_exec();
  std::vector<char*> argv;
  // The same arguments as this launch, program path included, pointing into m_args; execv needs
  // the null terminator pushed next.
  for (auto& a : m_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Buffered output would be lost with the old image.
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing of this image may reach the next one: a descriptor that survived
  // (a lock, a socket, a library's pipe) would make the new image find its
  // own instance still there, or keep a peer waiting on a dead end.
  close_all_on_exec();
  ::execv(m_executable->c_str(), argv.data());
  // Reached only when execv failed; errno is still execv's.
  base::text::write_stderr_line("restart failed: cannot start " + m_executable->string() + ": " + errno_text(errno));
  {
    std::lock_guard lock(m_exit_mutex);
    // end_loop is not called on this path, so restart() callers off the main thread are woken here
    // instead.
    m_loop_ended = true;
  }
  m_exit_done.notify_all();
  return base::exit_status::kFailure;
}

// ---------------------------------------------------------------------------
// Windows

base::Result<WebKitWebContext*> GtkApp::web_context() {
  // One context for every window, made with the first.
  if (m_web_context) return m_web_context.get();
  Ref<WebKitWebsiteDataManager> data;
  std::optional<std::filesystem::path> data_dir;
  // Data kept under <local data dir>/webkit; a directory that cannot be created leaves the web
  // data ephemeral.
  if (m_local_data_dir) {
    std::error_code ec;
    data_dir = *m_local_data_dir / "webkit";
    std::filesystem::create_directories(*data_dir, ec);
    if (ec) {
      base::text::write_stderr_line("web data: cannot create " + data_dir->string() + ": " + ec.message() +
                                    "; nothing will be kept");
      data_dir.reset();
    }
  }
  auto cache_dir = under(xdg_base("XDG_CACHE_HOME", ".cache"), m_config.identifier);
  // Both directories are needed; a failed cache lookup also gives an ephemeral manager and no
  // cookie file.
  if (data_dir && cache_dir) {
    const auto cache = (*cache_dir / "webkit").string();
    data = Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir->c_str(), "base-cache-directory", cache.c_str(), nullptr));
  } else {
    data_dir.reset();
    data = Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  }
  m_web_context = Ref<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  // Nothing is cached on failure, so the next window tries again.
  if (!m_web_context) return base::fail("cannot create the web context");
  if (data_dir) {
    // Sessions (sign-in cookies) outlive the process, as in a browser.
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(m_web_context.get()),
                                                 (*data_dir / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  register_app_scheme(m_web_context.get(), m_config.app_asset);
  if (const auto& allowed = m_config.allowed_certificate) {
    GErrorHandle error;
    auto certificate =
        Ref<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(allowed->pem_file.c_str(), error.out()));
    // A PEM file that cannot be read fails this call with GLib's message, or "unreadable" when
    // none came back.
    if (!certificate) {
      return base::fail("cannot read the allowed certificate " + allowed->pem_file + ": " +
                        (error ? error->message : "unreadable"));
    }
    webkit_web_context_allow_tls_certificate_for_host(m_web_context.get(), certificate.get(), allowed->host.c_str());
  }
  return m_web_context.get();
}

base::Result<std::shared_ptr<Window>> GtkApp::create_window(WindowConfig config) {
  QEL_ASSERT_MAIN_THREAD(on_main_thread());
  // Should the assertion return, an off-thread call still fails instead of reaching GTK.
  if (!on_main_thread()) return base::fail("window operations must run on the main thread");
  if (m_ending) return base::fail("the application is ending");
  if (config.label.empty()) return base::fail("a window needs a label");
  // Labels are unique; a second window under the same label fails.
  if (window(config.label)) return base::fail("a window labelled " + config.label + " already exists");
  auto context = web_context();
  if (!context) return base::fail(context.error());
  const std::string label = config.label;
  // Commands pass through this window's gate: without a configured admits check every call is
  // refused as not allowed, without a dispatcher every call is reported not found.
  GtkWindowImpl::Host host{
      .unanswered_load_limit = m_config.unanswered_load_limit,
      .failed_load_retry = m_config.failed_load_retry,
      .channel =
          CommandChannel::Host{
              .gate = CommandGate::Host{
                  .window_label = label,
                  .admits =
                      [this, label](const std::string& command, const base::url::Url& page) {
                        // The label is captured by value, so the check keeps naming this window.
                        return m_config.admits && m_config.admits(command, label, page);
                      },
                  .dispatch =
                      [this](CommandCall& call) { return m_config.dispatcher && m_config.dispatcher(*this, call); },
              },
              .queue = m_queue,
          },
      .on_any_page_load = [this](Webview& webview, const base::url::Url& url,
                                 PageLoadEvent event) { page_loaded(webview, url, event); },
      .closing = [this](const GtkWindowImpl& closing) { m_window_state->remember(closing); },
      .closed = [this](const std::string& closed) { window_destroyed(closed); },
  };
  auto window = GtkWindowImpl::create(std::move(host), *context, std::move(config));
  if (!window) return base::fail(window.error());
  {
    std::lock_guard lock(m_windows_mutex);
    // Listed only once creation has succeeded, so window() never returns a half-made window.
    m_windows.emplace(label, *window);
  }
  return std::shared_ptr<Window>(*window);
}

std::shared_ptr<Window> GtkApp::window(const std::string& label) {
  std::lock_guard lock(m_windows_mutex);
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> GtkApp::windows() {
  std::vector<std::shared_ptr<Window>> out;
  for (auto& w : live_windows()) out.push_back(w);
  return out;
}

// Copied under the lock, so callers iterate and call into windows without holding the mutex.
std::vector<std::shared_ptr<GtkWindowImpl>> GtkApp::live_windows() const {
  std::lock_guard lock(m_windows_mutex);
  std::vector<std::shared_ptr<GtkWindowImpl>> out;
  for (auto& [label, window] : m_windows) out.push_back(window);
  return out;
}

void GtkApp::page_loaded(Webview& webview, const base::url::Url& url, PageLoadEvent event) {
  if (m_config.on_page_load) m_config.on_page_load(webview, url, event);
}

void GtkApp::window_destroyed(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(m_windows_mutex);
    // Last only when this call removed an entry and left none; a repeated report for the same
    // label erases nothing and asks nothing.
    last = m_windows.erase(label) == 1 && m_windows.empty();
  }
  // The last window closing asks for an exit without code, ending with 0; skipped while ending,
  // when end_loop's own destruction reports each window.
  if (last && !m_ending) request_exit({std::nullopt, false});
}

// ---------------------------------------------------------------------------
// Tray, permissions, deep links, second launches

base::Result<std::shared_ptr<Menu>> GtkApp::create_menu(std::vector<MenuItemSpec> items) {
  // Menus are made on the main thread; another thread waits for it there.
  return call_on_main(
      *m_queue,
      [&]() -> base::Result<std::shared_ptr<Menu>> {
        // Runs on the main thread; the third argument is the answer when the application is
        // ending.
        auto menu = DbusMenu::create(std::move(items), m_queue);
        if (!menu) return base::fail(menu.error());
        return std::shared_ptr<Menu>(*menu);
      },
      base::Result<std::shared_ptr<Menu>>(base::fail("the application is ending")));
}

base::Result<std::shared_ptr<TrayIcon>> GtkApp::create_tray(const std::string& id, std::shared_ptr<Menu> menu,
                                                            std::function<void(const std::string&)> on_menu_event,
                                                            std::function<void(const TrayIconEvent&)> on_icon_event) {
  QEL_ASSERT_MAIN_THREAD(on_main_thread());
  if (!on_main_thread()) return base::fail("tray operations must run on the main thread");
  if (id.empty()) return base::fail("a tray icon needs an id");
  if (m_trays.contains(id)) return base::fail("a tray icon with the id " + id + " already exists");
  // Only menus made by create_menu are accepted; no menu at all is allowed.
  if (menu && !dynamic_cast<DbusMenu*>(menu.get())) return base::fail("not a menu of this application");
  StatusNotifierConfig item{m_config.identifier, m_config.product_name, m_config.default_icon};
  auto icon = std::make_shared<StatusNotifierItem>(id, std::move(item), m_queue, std::move(on_menu_event),
                                                   std::move(on_icon_event));
  icon->start(std::move(menu));
  // The map keeps the icon alive until the destructor clears it.
  m_trays.emplace(id, icon);
  return std::shared_ptr<TrayIcon>(icon);
}

std::shared_ptr<TrayIcon> GtkApp::tray(const std::string& id) {
  // The tray map belongs to the main thread.
  QEL_ASSERT_MAIN_THREAD(on_main_thread());
  // Off the main thread the map is never read; the caller gets nullptr.
  if (!on_main_thread()) return nullptr;
  auto it = m_trays.find(id);
  return it == m_trays.end() ? nullptr : it->second;
}

base::Status GtkApp::add_capability(const std::string& identifier, const std::string& window,
                                    const std::string& origin, const std::string& permission) {
  // Without a configured add_capability, every grant fails.
  if (!m_config.add_capability) return base::fail("capabilities cannot be added");
  return m_config.add_capability(identifier, window, origin, permission);
}

void GtkApp::on_open_urls(std::function<void(const std::vector<std::string>&)> listener) {
  // The listener is only ever written and read on the main thread: from another thread the
  // assignment is posted there.
  if (on_main_thread()) {
    m_open_urls_listener = std::move(listener);
    return;
  }
  m_queue->post([this, listener = std::move(listener)]() mutable { m_open_urls_listener = std::move(listener); });
}

void GtkApp::handle_second_instance(const std::vector<std::string>& args, const std::string& cwd) {
  // A program that takes second launches itself finds their links among the
  // arguments; handing them to the open-URL listener as well would act on
  // every link twice.
  if (m_config.on_second_instance) {
    guarded("second-instance callback", [&] { m_config.on_second_instance(*this, args, cwd); });
    return;
  }
  auto links = deep_links(args, m_config.deep_link_scheme);
  if (links.empty()) return;
  // Posted, so the listener is read on the main thread.
  m_queue->post([this, links = std::move(links)] {
    if (m_open_urls_listener) guarded("open-URL listener", [&] { m_open_urls_listener(links); });
  });
}

// ---------------------------------------------------------------------------
// The factory

base::Result<std::unique_ptr<App>> build_app(GtkAppConfig config, int argc, char** argv) {
  // Recorded first, so every main-thread check from here on has a thread to compare with.
  set_main_thread(std::this_thread::get_id());
  const auto& id = config.identifier;
  // The identifier becomes a path component (config, data and cache directories, the instance
  // directory, the autostart file), so empty, dot names and slashes are refused.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos)
    return base::fail("invalid application identifier: " + id);

  GtkApp::Startup startup;
  // Stops at argc or at the first null entry, whichever comes first.
  for (int i = 0; i < argc && argv && argv[i]; ++i) startup.args.emplace_back(argv[i]);
  startup.config_dir = under(xdg_base("XDG_CONFIG_HOME", ".config"), id);
  startup.local_data_dir = under(xdg_base("XDG_DATA_HOME", ".local/share"), id);
  startup.executable = read_executable_path();

  // A second launch ends here, before anything else has happened.
  std::optional<std::filesystem::path> instance_dir;
  // XDG_RUNTIME_DIR when absolute, else the config directory; with neither the application runs
  // without a single instance and says so.
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && runtime_dir[0] == '/')
    instance_dir = std::filesystem::path(runtime_dir);
  else if (startup.config_dir)
    instance_dir = *startup.config_dir;
  if (instance_dir) {
    auto outcome = SingleInstance::acquire(*instance_dir, id, InstanceMessage{startup.args, current_directory()});
    if (!outcome) return base::fail(outcome.error());
    // Another instance has taken the arguments and working directory; this process ends with
    // success before GTK is even opened.
    if (std::holds_alternative<SingleInstance::HandedOver>(*outcome)) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::exit(base::exit_status::kSuccess);
    }
    // A single instance that cannot be set up is logged and the launch goes on without one.
    if (auto* unavailable = std::get_if<SingleInstance::Unavailable>(&*outcome))
      base::text::write_stderr_line("single instance unavailable: " + unavailable->reason);
    else
      startup.single_instance = std::move(std::get<std::unique_ptr<SingleInstance>>(*outcome));
  } else {
    base::text::write_stderr_line("single instance unavailable: " + startup.config_dir.error());
  }

  auto runtime = base::runtime::Runtime::create();
  if (!runtime) return base::fail(runtime.error());
  startup.runtime = std::move(*runtime);

  // Named before GTK initialises.
  g_set_prgname(id.c_str());
  if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
  // Fails when there is no display to open.
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("cannot open the display");

  const auto& icon = config.default_icon;
  if (!icon.pixels.empty()) {
    // Four bytes per pixel: a 16 by 16 icon needs exactly 1024 bytes.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
      return base::fail("the default icon must hold width x height RGBA pixels");
    // Rows of width * 4 bytes, 8 bits per channel with alpha; a pixbuf that cannot be made leaves
    // the default icon unset without error.
    auto bytes = Handle<GBytes, g_bytes_unref>(g_bytes_new(icon.pixels.data(), icon.pixels.size()));
    auto pixbuf = Ref<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    if (pixbuf) gtk_window_set_default_icon(pixbuf.get());
  }

  startup.config = std::move(config);
  return std::unique_ptr<App>(new GtkApp(std::move(startup)));
}

int run(App& app, RunEventHandler handler) {
  // Only an application made by build_app can be run here.
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  if (!gtk_app) {
    base::text::write_stderr_line("run: not an application of the GTK backend");
    return base::exit_status::kFailure;
  }
  return gtk_app->run(std::move(handler));
}

base::Status request_close(Window& window) {
  // Only windows made by this backend can be asked to close.
  auto* impl = dynamic_cast<GtkWindowImpl*>(&window);
  if (!impl) return base::fail("not a window of this application");
  return impl->request_close();
}

}  // namespace platform::gtk
