/*
 * Implements a fake platform for tests: an App hands out fake windows, webviews, menus, tray icons
 * and system components, which all share one Recorder. Most platform calls log "operation detail"
 * to that Recorder and return a preset failure when the test has armed one for that operation
 * name; their state changes only when the call succeeds. Posted functions run at once on the
 * calling thread, marked through a thread-local as running on the main thread, so main-thread
 * assertions inside them hold. Tests then drive events with choose, pointer, set_host and
 * open_urls, and inspect calls, scripts, cookies and counters.
 */
#include "fake_app.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/runtime/runtime.h"
#include "platform/thread_check.h"

namespace fake {

namespace {

std::string flag(bool b) { return b ? "true" : "false"; }

// The recorder whose posted function this thread runs, if any.
thread_local const Recorder* t_running_posted = nullptr;

}  // namespace

// --- Recorder ---

base::Status Recorder::call(const std::string& operation, const std::string& detail) {
  // The call is logged even when it fails. The failure is looked up by operation alone, so
  // fail("webview.main.navigate", "m") makes navigate("u") log "webview.main.navigate u" and
  // return the failure "m".
  std::lock_guard lock(m_mutex);
  m_calls.push_back(detail.empty() ? operation : operation + " " + detail);
  if (auto it = m_failures.find(operation); it != m_failures.end()) return base::fail(it->second);
  return base::ok();
}

// Lets getters check an armed failure without logging a call.
std::optional<std::string> Recorder::failure(const std::string& operation) const {
  std::lock_guard lock(m_mutex);
  if (auto it = m_failures.find(operation); it != m_failures.end()) return it->second;
  return std::nullopt;
}

// An armed failure lasts until succeed() for that operation; arming it again replaces the message.
void Recorder::fail(const std::string& operation, std::string message) {
  std::lock_guard lock(m_mutex);
  m_failures[operation] = std::move(message);
}

void Recorder::succeed(const std::string& operation) {
  std::lock_guard lock(m_mutex);
  m_failures.erase(operation);
}

std::vector<std::string> Recorder::calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

std::vector<std::string> Recorder::calls_starting_with(const std::string& prefix) const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  for (const auto& c : m_calls)
    if (c.starts_with(prefix)) out.push_back(c);
  return out;
}

// Forgets the logged calls only; armed failures stay.
void Recorder::clear() {
  std::lock_guard lock(m_mutex);
  m_calls.clear();
}

bool Recorder::on_main_thread() const {
  // True on the thread stored in m_main_thread, or on any thread while it runs a function through
  // this recorder's run_as_main.
  return std::this_thread::get_id() == m_main_thread || t_running_posted == this;
}

void Recorder::run_as_main(const std::function<void()>& fn) {
  // Saves the outer marker so nested runs restore it; the Restore destructor puts it back even if
  // fn throws.
  const Recorder* outer = std::exchange(t_running_posted, this);
  struct Restore {
    const Recorder* outer;
    ~Restore() { t_running_posted = outer; }
  } restore{outer};
  fn();
}

// --- Webview ---

Webview::Webview(std::shared_ptr<Recorder> recorder, std::string label)
    : m_recorder(std::move(recorder)), m_label(std::move(label)) {}

std::optional<std::string> Webview::url() const {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  std::lock_guard lock(m_mutex);
  return m_url;
}

// Unlike url(), this has no main-thread check, so a test can set the address from any thread.
void Webview::set_url(std::optional<std::string> url) {
  std::lock_guard lock(m_mutex);
  m_url = std::move(url);
}

base::Status Webview::navigate(const std::string& url) {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  auto r = m_recorder->call("webview." + m_label + ".navigate", url);
  // The address changes only when the navigate call succeeds.
  if (r) set_url(url);
  return r;
}

std::uint64_t Webview::document() const {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  std::lock_guard lock(m_mutex);
  return m_document;
}

// Each commit returns the counter's new, increased value.
std::uint64_t Webview::commit_document() {
  std::lock_guard lock(m_mutex);
  return ++m_document;
}

base::Status Webview::show_stopped_load(const std::string& url, const std::string& reason) {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  return m_recorder->call("webview." + m_label + ".show_stopped_load", url + " " + reason);
}

base::Status Webview::reload() {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  return m_recorder->call("webview." + m_label + ".reload");
}

base::Status Webview::go_back() {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  return m_recorder->call("webview." + m_label + ".go_back");
}

base::Status Webview::go_forward() {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  return m_recorder->call("webview." + m_label + ".go_forward");
}

base::Status Webview::eval(const std::string& script) {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  auto r = m_recorder->call("webview." + m_label + ".eval", script);
  // Only scripts whose eval succeeded appear in scripts().
  if (r) {
    std::lock_guard lock(m_mutex);
    m_scripts.push_back(script);
  }
  return r;
}

std::vector<std::string> Webview::scripts() const {
  std::lock_guard lock(m_mutex);
  return m_scripts;
}

void Webview::cookies_for_url(const std::string& url,
                              std::function<void(base::Result<std::vector<platform::Cookie>>)> done) {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  auto r = m_recorder->call("webview." + m_label + ".cookies_for_url", url);
  // The callback runs before this returns. It gets the error, or else every stored cookie whatever
  // the url.
  if (!r) return done(base::fail(r.error()));
  done(cookies());
}

void Webview::add_cookie(const platform::Cookie& cookie, std::function<void(base::Status)> done) {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  // Only the cookie's name is logged. Each added cookie is appended, so adding one with the same
  // name twice keeps both.
  auto r = m_recorder->call("webview." + m_label + ".add_cookie", cookie.name);
  if (r) {
    std::lock_guard lock(m_mutex);
    m_cookies.push_back(cookie);
  }
  done(r);
}

std::vector<platform::Cookie> Webview::cookies() const {
  std::lock_guard lock(m_mutex);
  return m_cookies;
}

// --- Window ---

Window::Window(std::shared_ptr<Recorder> recorder, platform::WindowConfig config)
    : m_recorder(std::move(recorder)),
      m_config(std::move(config)),
      m_webview(std::make_shared<Webview>(m_recorder, m_config.label)),
      m_visible(m_config.visibility == platform::Visibility::Visible),
      m_title(m_config.title) {}

// Logs as "window.<label>.<name>", so hide() on window "main" logs "window.main.hide".
base::Status Window::act(const std::string& name, const std::string& detail) {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  return m_recorder->call("window." + m_config.label + "." + name, detail);
}

bool Window::is_visible() const {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  // Starts from the configured visibility, then follows successful show() and hide() calls.
  return m_visible;
}

base::Status Window::show() {
  auto r = act("show");
  if (r) m_visible = true;
  return r;
}

base::Status Window::hide() {
  auto r = act("hide");
  if (r) m_visible = false;
  return r;
}

base::Status Window::minimize() {
  auto r = act("minimize");
  if (r) m_minimized = true;
  return r;
}

base::Status Window::unminimize() {
  auto r = act("unminimize");
  if (r) m_minimized = false;
  return r;
}

base::Status Window::maximize() {
  auto r = act("maximize");
  if (r) m_maximized = true;
  return r;
}

// set_focus and set_theme only log; no state is kept for them.
base::Status Window::set_focus() { return act("set_focus"); }

base::Status Window::set_title(const std::string& title) {
  auto r = act("set_title", title);
  if (r) m_title = title;
  return r;
}

base::Status Window::set_theme(platform::Theme theme) {
  return act("set_theme", theme == platform::Theme::Dark ? "dark" : "light");
}

// --- Menu ---

MenuItem::MenuItem(std::shared_ptr<Recorder> recorder, platform::MenuItemSpec spec)
    : m_recorder(std::move(recorder)), m_spec(std::move(spec)) {}

base::Result<bool> MenuItem::is_checked() const {
  // Getters check the armed failure without logging a call.
  if (auto f = m_recorder->failure("menu_item." + m_spec.id + ".is_checked")) return base::fail(*f);
  std::lock_guard lock(m_mutex);
  return m_spec.checked;
}

base::Result<bool> MenuItem::is_enabled() const {
  if (auto f = m_recorder->failure("menu_item." + m_spec.id + ".is_enabled")) return base::fail(*f);
  std::lock_guard lock(m_mutex);
  return m_spec.enabled;
}

base::Status MenuItem::set_checked(bool checked) {
  auto r = m_recorder->call("menu_item." + m_spec.id + ".set_checked", flag(checked));
  if (r) {
    std::lock_guard lock(m_mutex);
    m_spec.checked = checked;
  }
  return r;
}

base::Status MenuItem::set_enabled(bool enabled) {
  auto r = m_recorder->call("menu_item." + m_spec.id + ".set_enabled", flag(enabled));
  if (r) {
    std::lock_guard lock(m_mutex);
    m_spec.enabled = enabled;
  }
  return r;
}

std::vector<std::shared_ptr<platform::MenuItem>> Menu::items() const {
  // Hands out the fake items as platform::MenuItem pointers.
  return {m_items.begin(), m_items.end()};
}

// --- TrayIcon ---

TrayIcon::TrayIcon(std::shared_ptr<Recorder> recorder, std::string id, std::shared_ptr<platform::Menu> menu,
                   std::function<void(const std::string&)> on_menu_event,
                   std::function<void(const platform::TrayIconEvent&)> on_icon_event)
    : m_recorder(std::move(recorder)),
      m_id(std::move(id)),
      m_menu(std::move(menu)),
      m_on_menu_event(std::move(on_menu_event)),
      m_on_icon_event(std::move(on_icon_event)) {}

base::Status TrayIcon::set_menu(std::shared_ptr<platform::Menu> menu) {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  auto r = m_recorder->call("tray." + m_id + ".set_menu");
  if (r) {
    std::lock_guard lock(m_mutex);
    m_menu = std::move(menu);
  }
  return r;
}

base::Status TrayIcon::set_tooltip(std::optional<std::string> text) {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  // Text is logged in quotes and a cleared tooltip as null, so set_tooltip("") logs "" while
  // set_tooltip(nullopt) logs null.
  auto r = m_recorder->call("tray." + m_id + ".set_tooltip", text ? "\"" + *text + "\"" : "null");
  if (r) {
    std::lock_guard lock(m_mutex);
    m_tooltip = std::move(text);
  }
  return r;
}

bool TrayIcon::has_host() const {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  std::lock_guard lock(m_mutex);
  return m_host;
}

void TrayIcon::on_host_change(std::function<void(bool)> listener) {
  QEL_ASSERT_MAIN_THREAD(m_recorder->on_main_thread());
  std::lock_guard lock(m_mutex);
  m_on_host_change = std::move(listener);
}

// Simulates the tray host appearing or vanishing. The listener is copied under the lock and called
// after the lock is released, so the tray's lock is not held while it runs.
void TrayIcon::set_host(bool host) {
  std::function<void(bool)> listener;
  {
    std::lock_guard lock(m_mutex);
    m_host = host;
    listener = m_on_host_change;
  }
  if (listener) listener(host);
}

std::shared_ptr<platform::Menu> TrayIcon::menu() const {
  std::lock_guard lock(m_mutex);
  return m_menu;
}

std::optional<std::string> TrayIcon::tooltip() const {
  std::lock_guard lock(m_mutex);
  return m_tooltip;
}

// Simulates the user picking a menu item; nothing happens when the tray has no handler, as with
// trays made by add_tray.
void TrayIcon::choose(const std::string& item_id) {
  if (m_on_menu_event) m_on_menu_event(item_id);
}

void TrayIcon::pointer(const platform::TrayIconEvent& event) {
  if (m_on_icon_event) m_on_icon_event(event);
}

// A left click is a default-constructed pointer event.
void TrayIcon::left_click() { pointer({}); }

// --- components ---

base::Status LoginItem::enable() {
  auto r = m_recorder->call("login_item.enable");
  if (r) {
    std::lock_guard lock(m_mutex);
    m_enabled = true;
  }
  return r;
}

base::Status LoginItem::disable() {
  auto r = m_recorder->call("login_item.disable");
  if (r) {
    std::lock_guard lock(m_mutex);
    m_enabled = false;
  }
  return r;
}

base::Result<bool> LoginItem::is_enabled() {
  if (auto f = m_recorder->failure("login_item.is_enabled")) return base::fail(*f);
  std::lock_guard lock(m_mutex);
  return m_enabled;
}

base::Status WindowState::restore(platform::Window& window, unsigned flags) {
  // Logs the window's label and the flags as a decimal number.
  return m_recorder->call("window_state.restore", window.label() + " " + std::to_string(flags));
}

base::Status Notifier::show(const platform::Notification& n) {
  // Logs "title | body", or just the title when there is no body.
  return m_recorder->call("notify", n.title + (n.body ? " | " + *n.body : ""));
}

// --- App ---

App::App()
    : m_recorder(std::make_shared<Recorder>()),
      m_args{"/opt/qelora/qelora-desktop"},
      m_login_item(m_recorder),
      m_url_opener(m_recorder),
      m_window_state(m_recorder),
      m_notifier(m_recorder) {}

App::~App() {
  // Shuts the runtime down before the temporary root directory goes away.
  if (m_runtime) m_runtime->shutdown();
  m_root.reset();
}

// Made when first asked for, so that an App that never needs a directory (one
// in a death test's child, which ends without running destructors) leaves
// none behind.
const std::filesystem::path& App::root() const {
  // call_once makes concurrent first calls create only one directory.
  std::call_once(m_root_made, [this] { m_root.emplace(); });
  return m_root->path();
}

void App::post(std::function<void()> fn) {
  {
    std::lock_guard lock(m_mutex);
    // Every post is counted, but once end_loop() has run the function is dropped; otherwise it
    // runs now, on the caller's thread.
    ++m_posts;
    if (m_loop_ended) return;
  }
  m_recorder->run_as_main(fn);
}

void App::post_and_wait(std::function<void()> fn) {
  {
    std::lock_guard lock(m_mutex);
    // Counts only calls from other threads, and counts them before the loop-ended check, so
    // dropped calls are counted too.
    if (!on_main_thread()) ++m_waits_from_other_threads;
    if (m_loop_ended) return;
  }
  m_recorder->run_as_main(fn);
}

void App::end_loop() {
  std::lock_guard lock(m_mutex);
  m_loop_ended = true;
}

int App::waits_from_other_threads() const {
  std::lock_guard lock(m_mutex);
  return m_waits_from_other_threads;
}

int App::posts() const {
  std::lock_guard lock(m_mutex);
  return m_posts;
}

int App::runtime_uses() const {
  std::lock_guard lock(m_mutex);
  return m_runtime_uses;
}

// exit and restart only log; an armed failure for them has no effect.
void App::exit(int code) { (void)m_recorder->call("exit", std::to_string(code)); }
void App::restart() { (void)m_recorder->call("restart"); }

base::Result<std::filesystem::path> App::config_dir() const {
  if (auto f = m_recorder->failure("config_dir")) return base::fail(*f);
  // A directory set by the test wins; otherwise it is "config" under the lazily made root.
  return m_config_dir ? *m_config_dir : root() / "config";
}

base::Result<std::filesystem::path> App::local_data_dir() const {
  if (auto f = m_recorder->failure("local_data_dir")) return base::fail(*f);
  return m_data_dir ? *m_data_dir : root() / "data";
}

base::Result<std::filesystem::path> App::executable_path() const {
  if (auto f = m_recorder->failure("executable_path")) return base::fail(*f);
  if (m_executable) return *m_executable;
  // Falls back to the first argument, or to the default path when there are no arguments.
  return std::filesystem::path(m_args.empty() ? "/opt/qelora/qelora-desktop" : m_args.front());
}

base::runtime::Runtime& App::runtime() {
  std::lock_guard lock(m_mutex);
  // Every call is counted, the creating one included. The caller needs a reference, so failing to
  // create the runtime aborts the process.
  ++m_runtime_uses;
  if (!m_runtime) {
    auto created = base::runtime::Runtime::create();
    if (!created) {
      std::fprintf(stderr, "fake::App: no async runtime: %s\n", created.error().c_str());
      std::abort();
    }
    m_runtime = std::move(*created);
  }
  return *m_runtime;
}

base::Result<std::shared_ptr<platform::Window>> App::create_window(platform::WindowConfig config) {
  QEL_ASSERT_MAIN_THREAD(on_main_thread());
  // The call is logged before the window is made; on failure no window is added.
  if (auto r = m_recorder->call("create_window", config.label); !r) return base::fail(r.error());
  auto window = std::make_shared<Window>(m_recorder, std::move(config));
  std::lock_guard lock(m_mutex);
  m_windows.push_back(window);
  return std::shared_ptr<platform::Window>(window);
}

// Seeds a window without logging or a main-thread check.
std::shared_ptr<Window> App::add_window(const std::string& label) {
  platform::WindowConfig config;
  config.label = label;
  auto window = std::make_shared<Window>(m_recorder, std::move(config));
  std::lock_guard lock(m_mutex);
  m_windows.push_back(window);
  return window;
}

std::shared_ptr<Window> App::fake_window(const std::string& label) {
  std::lock_guard lock(m_mutex);
  // Labels may repeat; the first window added with the label wins, and nullptr means none matches.
  for (auto& w : m_windows)
    if (w->label() == label) return w;
  return nullptr;
}

std::shared_ptr<platform::Window> App::window(const std::string& label) {
  QEL_ASSERT_MAIN_THREAD(on_main_thread());
  return fake_window(label);
}

std::vector<std::shared_ptr<platform::Window>> App::windows() {
  QEL_ASSERT_MAIN_THREAD(on_main_thread());
  std::lock_guard lock(m_mutex);
  return {m_windows.begin(), m_windows.end()};
}

base::Result<std::shared_ptr<platform::Menu>> App::create_menu(std::vector<platform::MenuItemSpec> items) {
  std::string ids;
  // Item ids are joined with commas, so items "a" and "b" log "create_menu a,b".
  for (const auto& spec : items) ids += (ids.empty() ? "" : ",") + spec.id;
  if (auto r = m_recorder->call("create_menu", ids); !r) return base::fail(r.error());
  std::vector<std::shared_ptr<MenuItem>> made;
  for (auto& spec : items) made.push_back(std::make_shared<MenuItem>(m_recorder, std::move(spec)));
  return std::shared_ptr<platform::Menu>(std::make_shared<Menu>(std::move(made)));
}

base::Result<std::shared_ptr<platform::TrayIcon>> App::create_tray(
    const std::string& id, std::shared_ptr<platform::Menu> menu,
    std::function<void(const std::string& item_id)> on_menu_event,
    std::function<void(const platform::TrayIconEvent&)> on_icon_event) {
  QEL_ASSERT_MAIN_THREAD(on_main_thread());
  if (auto r = m_recorder->call("create_tray", id); !r) return base::fail(r.error());
  auto tray = std::make_shared<TrayIcon>(m_recorder, id, std::move(menu), std::move(on_menu_event),
                                         std::move(on_icon_event));
  std::lock_guard lock(m_mutex);
  // A tray with the same id replaces the earlier one in the lookup.
  m_trays[id] = tray;
  return std::shared_ptr<platform::TrayIcon>(tray);
}

std::shared_ptr<TrayIcon> App::add_tray(const std::string& id) {
  // Seeds a tray with no menu and no handlers, without logging.
  auto tray = std::make_shared<TrayIcon>(m_recorder, id, nullptr, nullptr, nullptr);
  std::lock_guard lock(m_mutex);
  m_trays[id] = tray;
  return tray;
}

std::shared_ptr<TrayIcon> App::fake_tray(const std::string& id) {
  std::lock_guard lock(m_mutex);
  auto it = m_trays.find(id);
  return it == m_trays.end() ? nullptr : it->second;
}

std::shared_ptr<platform::TrayIcon> App::tray(const std::string& id) {
  QEL_ASSERT_MAIN_THREAD(on_main_thread());
  return fake_tray(id);
}

base::Status App::add_capability(const std::string& identifier, const std::string& window,
                                 const std::string& origin, const std::string& permission) {
  return m_recorder->call("add_capability", identifier + " " + window + " " + origin + " " + permission);
}

base::Result<std::vector<std::string>> App::deep_links_at_start() {
  // Checks an armed failure without logging a call.
  if (auto f = m_recorder->failure("deep_links_at_start")) return base::fail(*f);
  std::lock_guard lock(m_mutex);
  return m_deep_links;
}

void App::on_open_urls(std::function<void(const std::vector<std::string>&)> listener) {
  (void)m_recorder->call("on_open_urls");
  std::lock_guard lock(m_mutex);
  m_open_urls_listener = std::move(listener);
}

// Simulates the system delivering URLs: the listener is copied under the lock and called outside
// it, and nothing happens when none is registered.
void App::open_urls(const std::vector<std::string>& urls) {
  std::function<void(const std::vector<std::string>&)> listener;
  {
    std::lock_guard lock(m_mutex);
    listener = m_open_urls_listener;
  }
  if (listener) listener(urls);
}

}  // namespace fake
