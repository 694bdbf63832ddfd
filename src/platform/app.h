#pragma once
// The web-view shell that product code runs on. Interfaces only: the GTK
// backend lives in platform/gtk, a fake for unit tests in tests/support.
//
// Threads: every Window/Webview/Tray call must happen on the main thread
// unless marked "any thread"; from elsewhere go through App::post or
// App::post_and_wait. Nothing carries a call over to the main thread: the
// backend and the test fake alike check it (QEL_ASSERT_MAIN_THREAD,
// platform/thread_check.h), and a call from another thread aborts there.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exit_status.h"
#include "base/result.h"

namespace base::url { class Url; }
namespace base::runtime { class Runtime; }

namespace platform {

// The shell's restart code, carried by the exit-requested event of a restart.
inline constexpr int kRestartExitCode = base::exit_status::kRestartRequest;

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code;  // ExitRequested only; absent when the last window closed
};

enum class PageLoadEvent {
  Started,
  // The main frame's load now names another page than the one it started
  // with or last named: a server redirect, or a commit of another address.
  Redirected,
  Finished,
};

// Which frame a navigation request is for, as far as the web view can tell
// when it asks: some views learn it only later, from the load that follows.
enum class NavigationFrame { Main, Sub, Undetermined };
// Whether the user's own input (a click, a key) caused a navigation or a
// new-window request, as far as the web view can tell: only input that
// reached the app page's own top document counts, never input into a frame.
// A page's script or a refresh on its own never counts, nor does a script the
// program runs.
enum class UserGesture { No, Yes };

// How long after the user's press a request still counts as caused by it.
inline constexpr std::chrono::seconds kUserInputWindow{5};

// A press of the user's (a mouse button, a key, a touch) that the display
// server delivered to a window's view, and the document it went to once the
// view knows: the top document of the page shown, or a frame's.
struct UserInput {
  enum class Target { Unknown, Page, Frame };
  std::chrono::steady_clock::time_point at;  // when the view got the press; names the press
  Target target = Target::Unknown;
};
enum class Theme { Light, Dark };
enum class Visibility { Visible, Hidden };

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // host, without a leading dot for a host-only cookie
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;  // "Lax", "Strict", "None"
};

class Webview {
 public:
  virtual ~Webview() = default;
  virtual std::string label() const = 0;  // any thread
  // The URL the webview currently shows; never use it to decide what a page may do.
  virtual std::optional<std::string> url() const = 0;
  virtual base::Status navigate(const std::string& url) = 0;
  virtual base::Status reload() = 0;
  virtual base::Status go_back() = 0;
  virtual base::Status go_forward() = 0;
  // Runs script in the page's own world of the top-level document; result ignored.
  virtual base::Status eval(const std::string& script) = 0;
  // The number of the main frame's document shown now: it grows with each
  // committed main-frame load (the load-failed page included), never with a
  // move within the document (pushState, a fragment). Page commands carry
  // the number of the document they were handled under (CommandCall).
  virtual std::uint64_t document() const = 0;
  // Stops what the main frame loads and shows the load-failed page for
  // `url` with `reason`. Unlike the page shown for a failed load, it never
  // tries the address again by itself; its "Try again" loads `url` once, as
  // a navigation the program asks for.
  virtual base::Status show_stopped_load(const std::string& url, const std::string& reason) = 0;
  // Cookie store of this webview. Main thread; the callback runs on the main thread.
  virtual void cookies_for_url(const std::string& url,
                               std::function<void(base::Result<std::vector<Cookie>>)> done) = 0;
  virtual void add_cookie(const Cookie& cookie, std::function<void(base::Status)> done) = 0;
};

enum class CloseDecision { Close, Prevent };

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;  // any thread
  virtual base::Status show() = 0;
  virtual base::Status hide() = 0;
  // Minimize asks the desktop to iconify the window; it stays open and the
  // desktop keeps a way back to it (a task bar, an overview).
  virtual base::Status minimize() = 0;
  virtual base::Status unminimize() = 0;
  virtual base::Status maximize() = 0;
  virtual base::Status set_focus() = 0;
  virtual base::Status set_title(const std::string& title) = 0;
  virtual base::Status set_theme(Theme theme) = 0;
  virtual bool is_visible() const = 0;
  virtual Webview& webview() = 0;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Handlers are called on the main thread.
struct WindowHandlers {
  // Asked before a navigation of the webview's main frame or of a frame in
  // it; false cancels it. A request first asked as Undetermined is asked
  // again as Main once the view knows it for the main frame's (before its
  // page load is reported), with the gesture it was first asked with; a
  // frame's document is asked about as Sub, without a gesture, before it is
  // shown.
  std::function<bool(const base::url::Url&, NavigationFrame, UserGesture)> on_navigation;
  // A page asked for a new window; the program always denies, after acting on
  // the URL. The view cannot tell which frame asked: the gesture is Yes when
  // the user's last press went into the top document within kUserInputWindow.
  std::function<void(const base::url::Url&, UserGesture)> on_new_window;
  // Each press of the user's on the view, as it arrives (target Unknown), and
  // again once the view learns which document it went to. A new press stands
  // for every one before it.
  std::function<void(const UserInput&)> on_user_input;
  // Main frame only.
  std::function<void(Webview&, const base::url::Url&, PageLoadEvent)> on_page_load;
  std::function<void(Webview&, const std::string& title)> on_title_changed;
  std::function<CloseDecision(Window&)> on_close_requested;
};

struct WindowConfig {
  std::string label;
  // An app page path ("index.html", served by the app-page scheme) or an absolute URL.
  std::string url;
  std::string initialization_script;  // runs in every top-level document before its scripts
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool decorations = true;
  Visibility visibility = Visibility::Visible;
  Rgba background{255, 255, 255, 255};
  Theme theme = Theme::Light;
  WindowHandlers handlers;
};

// Window-state component: which saved properties a restore applies.
enum StateFlags : unsigned {
  kStateSize = 1u << 0,
  kStatePosition = 1u << 1,
  kStateMaximized = 1u << 2,
  kStateVisible = 1u << 3,
  kStateDecorations = 1u << 4,
  kStateFullscreen = 1u << 5,
  kStateAll = 0x3f,
};

class WindowState {
 public:
  virtual ~WindowState() = default;
  virtual std::string file_name() const = 0;  // ".window-state.json"
  virtual base::Status restore(Window& window, unsigned flags) = 0;
  virtual base::Status save() = 0;  // also done by the component on the exit event
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Any thread.
  virtual base::Status enable() = 0;
  virtual base::Status disable() = 0;
  virtual base::Result<bool> is_enabled() = 0;
  // When the login item is there but starts another program than this one
  // (one that wrote it from elsewhere: a build tree, an earlier install),
  // points it at this one. No login item stays none.
  virtual base::Status refresh() = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the URL to the system's default application for its scheme. Any thread.
  virtual base::Status open_url(const std::string& url) = 0;
};

// Tray menus: plain and check items, identified by id.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual std::string id() const = 0;
  virtual base::Result<bool> is_checked() const = 0;
  virtual base::Result<bool> is_enabled() const = 0;
  virtual base::Status set_checked(bool checked) = 0;
  virtual base::Status set_enabled(bool enabled) = 0;
};

struct MenuItemSpec {
  enum class Kind { Plain, Check };
  std::string id;
  std::string text;
  Kind kind = Kind::Plain;
  bool enabled = true;
  bool checked = false;
};

class Menu {
 public:
  virtual ~Menu() = default;
  virtual std::vector<std::shared_ptr<MenuItem>> items() const = 0;
  std::shared_ptr<MenuItem> item(const std::string& id) const {
    for (auto& i : items())
      if (i->id() == id) return i;
    return nullptr;
  }
};

// What the pointer did on the tray icon. The desktop's status area reports
// only some of these (a StatusNotifierItem host: a released left click, a
// released middle click); the menu opens on a right click by itself.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual base::Status set_menu(std::shared_ptr<Menu> menu) = 0;
  // None removes the tooltip; a string, the empty one included, is shown as it is.
  virtual base::Status set_tooltip(std::optional<std::string> text) = 0;
  // Whether the desktop has a status area that shows the icon now. Without
  // one (no StatusNotifierItem host) the icon is nowhere to be seen or
  // clicked, and a window hidden to it could not be brought back from it.
  // What the bus says arrives in the background: false until it has.
  virtual bool has_host() const = 0;
  // The listener hears has_host() once the desktop has first said (false
  // without a session bus or a watcher), then at each change; it replaces
  // the one before. Main thread; the listener runs on the main thread, after
  // the tray has taken the change in.
  virtual void on_host_change(std::function<void(bool has_host)> listener) = 0;
};

struct Notification {
  std::string title;
  std::optional<std::string> body;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Any thread; returns at once. Success means handed over for delivery; one
  // that cannot be (no service, too many waiting, a service that left the
  // last one unanswered) is refused with a text that says why.
  virtual base::Status show(const Notification& n) = 0;
};

class App {
 public:
  virtual ~App() = default;

  // Runs fn on the main thread, soon. Any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on the main thread and waits for it. From the main thread it runs fn inline.
  virtual void post_and_wait(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Asks the shell to end the application: exit-requested (with the code), then exit.
  virtual void exit(int code) = 0;
  // Restart: exit-requested with kRestartExitCode, exit, then the executable again.
  virtual void restart() = 0;

  virtual base::Result<std::filesystem::path> config_dir() const = 0;
  virtual base::Result<std::filesystem::path> local_data_dir() const = 0;
  virtual base::Result<std::filesystem::path> executable_path() const = 0;
  // The arguments this process was started with, program path included.
  virtual const std::vector<std::string>& args() const = 0;

  virtual base::runtime::Runtime& runtime() = 0;

  // Main thread.
  virtual base::Result<std::shared_ptr<Window>> create_window(WindowConfig config) = 0;
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;  // nullptr when absent
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;

  // Tray. The icon is the context's default window icon. Menus may be made
  // from any thread (the shell makes them on the main thread and waits); the
  // tray itself is made on the main thread. Both handlers run on the main thread.
  virtual base::Result<std::shared_ptr<Menu>> create_menu(std::vector<MenuItemSpec> items) = 0;
  virtual base::Result<std::shared_ptr<TrayIcon>> create_tray(
      const std::string& id, std::shared_ptr<Menu> menu,
      std::function<void(const std::string& item_id)> on_menu_event,
      std::function<void(const TrayIconEvent& event)> on_icon_event) = 0;
  virtual std::shared_ptr<TrayIcon> tray(const std::string& id) = 0;  // nullptr when absent

  // Runtime grants for the command channel (see context/permissions.h).
  virtual base::Status add_capability(const std::string& identifier, const std::string& window,
                                      const std::string& origin, const std::string& permission) = 0;

  // Deep links this launch was opened with; later ones reach the listener.
  virtual base::Result<std::vector<std::string>> deep_links_at_start() = 0;
  virtual void on_open_urls(std::function<void(const std::vector<std::string>&)> listener) = 0;

  virtual LoginItem& login_item() = 0;
  virtual UrlOpener& url_opener() = 0;
  virtual WindowState& window_state() = 0;
  virtual Notifier& notifier() = 0;
};

}  // namespace platform
