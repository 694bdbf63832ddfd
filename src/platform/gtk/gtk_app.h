#pragma once
// The Linux backend of the platform layer: GTK 3 windows, WebKitGTK 4.1 web
// views, GIO. This header names no GTK type, so the executable's wiring can
// include it; everything GTK stays inside src/platform/gtk.
//
// Build the application with build_app on the thread that will run the main
// loop, then hand that thread to run:
//
//   auto app = platform::gtk::build_app(std::move(config), argc, argv);
//   if (!app) { report; return 101; }
//   return platform::gtk::run(**app, handle_run_event);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/app.h"
#include "platform/command.h"

namespace platform::gtk {

// One app page asset as the asset lookup gives it.
struct AppAsset {
  std::string bytes;
  std::string mime_type;  // "text/html", "text/javascript", ...
};

// Raw RGBA pixels, 8 bits per channel, rows top to bottom, no padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// How long a main-frame load the program asked for may go without an answer
// (nothing committed) before the window gives up on it and shows why.
inline constexpr std::chrono::milliseconds kUnansweredLoadLimit{30000};

// How the load-failed page tries its address again by itself: after the first
// pause, then after twice the last pause each time the try fails too, never
// longer than the longest. A server that comes back is found soon after a
// short outage, and one that stays away is not asked more than once a minute.
struct RetryPauses {
  std::chrono::milliseconds first{5000};
  std::chrono::milliseconds longest{60000};
};

// What the backend takes from the rest of the program. Hooks are called on the
// main thread unless said otherwise; an exception leaving a hook is caught and
// written to standard error.
struct GtkAppConfig {
  // The application identifier ("trade.qelora.desktop"). Names the per-user
  // directories, the single-instance lock and socket, and the login item.
  std::string identifier;
  // The product name ("Qelora"): application name, login item, notifications.
  std::string product_name;
  // The default window icon, also the tray icon. Empty: no icon.
  RgbaImage default_icon;

  // App pages: looks up a request path of the app-page scheme ("/index.html",
  // "/main.js"); nullopt answers 404.
  std::function<std::optional<AppAsset>(std::string_view path)> app_asset;

  // The command permission check: may `command` run for the page at
  // `page_url` in the window labelled `window_label`? Missing: nothing is admitted.
  std::function<bool(const std::string& command, const std::string& window_label,
                     const base::url::Url& page_url)>
      admits;
  // Backs App::add_capability. Any thread.
  std::function<base::Status(const std::string& identifier, const std::string& window,
                             const std::string& origin, const std::string& permission)>
      add_capability;
  // Receives every admitted call (main thread).
  CommandDispatcher dispatcher;

  // The setup step, run once on the ready event before the run-event handler
  // sees it. An error is written to standard error as
  // "<product name> setup failed: <message>" and ends run() with status 101.
  std::function<base::Status(App&)> setup;

  // The application-wide page-load hook: every page-load event (started and
  // finished) of every webview, after the window's own page-load handler.
  std::function<void(Webview&, const base::url::Url&, PageLoadEvent)> on_page_load;

  // A later launch handed over its arguments (program path included) and its
  // working directory. Called on a runtime worker thread, never on the main thread.
  std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>
      on_second_instance;

  // The arguments the login item starts the program with.
  std::vector<std::string> login_item_args{"--autostart"};
  // The deep-link scheme, without ':'.
  std::string deep_link_scheme = "qelora";

  // See kUnansweredLoadLimit; shorter only in tests.
  std::chrono::milliseconds unanswered_load_limit = kUnansweredLoadLimit;
  // See RetryPauses; shorter only in tests.
  RetryPauses failed_load_retry;

  // Test builds only (the product leaves it empty): a server certificate the
  // web views accept for one host although no trusted authority issued it,
  // so that an end-to-end test can serve its pages over https on loopback.
  struct AllowedCertificate {
    std::string pem_file;
    std::string host;
  };
  std::optional<AllowedCertificate> allowed_certificate;
};

// Builds the application: per-user directories, single instance, runtime,
// GTK. Main thread (the thread that will call run).
//
// When another instance of the same identifier already runs, this hands the
// arguments and the working directory to it and ends the process with status
// 0: nothing else has happened by then (no window, no settings read). Fails
// when GTK cannot start (no display) or the running instance cannot be reached.
base::Result<std::unique_ptr<App>> build_app(GtkAppConfig config, int argc, char** argv);

// Runs the main loop until the application ends and returns the exit status:
// the code given to App::exit, 0 when the last window closed, 101 when the
// setup step failed. A restart does not return (the executable replaces the
// process), unless starting it fails (status 1). Main thread; once per app.
//
// Run events: ready (the setup step runs first), exit-requested (with the
// code of App::exit or App::restart; without a code when the last window
// closed), exit. The backend's own components handle each event before
// `handler` (the window-state component saves its file on exit).
int run(App& app, RunEventHandler handler);

// Asks the window to close as its close button does: the close handler runs
// and may keep it open. Main thread.
base::Status request_close(Window& window);

}  // namespace platform::gtk
