#include "app/application.h"

#include <pthread.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exit_status.h"
#include "base/result.h"
#include "base/text.h"
#include "context/app_context.h"
#include "context/launcher_assets.h"
#include "context/values.h"
#include "platform/gtk/gtk_app.h"
#include "app/services.h"
#include "shell/commands.h"
#include "shell/setup.h"
#include "updates/updater.h"

namespace app {
namespace {

// build_app_context runs on a thread of its own with a stack this large.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The product runs with the standard periods. The end-to-end tests cannot
// wait minutes for a stall, so they run a separate build of this file whose
// watchdog periods are shortened at compile time; nothing read at run time
// can change them.
ServiceOptions service_options() {
  ServiceOptions options;
#ifdef QEL_TEST_WATCHDOG_SCALE
  options.watchdog_timings = options.watchdog_timings.scaled(QEL_TEST_WATCHDOG_SCALE);
#endif
  return options;
}

#ifdef QEL_TEST_UPDATE_TRUST_DIR
// The end-to-end update test runs a separate build of this file that trusts
// the test's own update server: its certificate authority, its server
// certificate for the pages and its signing key, in files the test writes
// into a directory fixed when that build is compiled. The product has no
// such directory and trusts only what is compiled into it.
constexpr std::string_view kTestTrustDir = QEL_TEST_UPDATE_TRUST_DIR;

base::Status manage_test_updater_settings(platform::App& app) {
  const std::filesystem::path dir(kTestTrustDir);
  std::ifstream key_file(dir / "updater-key");
  std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  if (!key_file || key.empty()) return base::fail("cannot read " + (dir / "updater-key").string());
  auto settings = updates::built_in_updater_settings();
  settings.public_key = std::move(key);
  settings.ca_file = dir / "ca.pem";
#ifdef QEL_TEST_APP_VERSION
  settings.current_version = QEL_TEST_APP_VERSION;
#endif
  app.state().manage(std::make_shared<updates::UpdaterSettings>(std::move(settings)));
  return {};
}
#endif


class ThreadAttributes {
 public:
  ThreadAttributes() { m_ok = pthread_attr_init(&m_attr) == 0; }
  ~ThreadAttributes() {
    if (m_ok) pthread_attr_destroy(&m_attr);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  bool set_stack_size(std::size_t bytes) { return m_ok && pthread_attr_setstacksize(&m_attr, bytes) == 0; }
  const pthread_attr_t* get() const { return &m_attr; }

 private:
  pthread_attr_t m_attr;
  bool m_ok = false;
};

struct ContextJob {
  context::LauncherAssets assets;
  std::optional<base::Result<context::AppContext>> result;
};

void* run_context_job(void* raw) noexcept {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->result.emplace(context::build_app_context(std::move(job->assets)));
  } catch (const std::exception& error) {
    job->result.emplace(base::fail(std::string("building the application context failed: ") + error.what()));
  } catch (...) {
    job->result.emplace(base::fail("building the application context failed"));
  }
  return nullptr;
}

// Runs build_app_context on its own thread with an 8 MiB stack and waits for it.
base::Result<context::AppContext> build_context_on_own_thread(context::LauncherAssets assets) {
  ContextJob job{std::move(assets), std::nullopt};
  ThreadAttributes attributes;
  if (!attributes.set_stack_size(kContextThreadStack))
    return base::fail("cannot set the stack size of the context thread");
  pthread_t thread;
  if (int error = pthread_create(&thread, attributes.get(), run_context_job, &job); error != 0)
    return base::fail("cannot start the context thread: " + std::string(std::strerror(error)));
  pthread_join(thread, nullptr);
  if (!job.result) return base::fail("the context thread gave no result");
  return std::move(*job.result);
}

platform::gtk::RgbaImage to_gtk_image(const context::RgbaImage& image) {
  platform::gtk::RgbaImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.assign(image.pixels.begin(), image.pixels.end());
  return out;
}

// The backend's configuration, drawing on the context for the whole run; its
// setup step starts `services`, which outlive the run.
platform::gtk::GtkAppConfig gtk_config(std::shared_ptr<context::AppContext> ctx, DesktopServices& services) {
  platform::gtk::GtkAppConfig config;
  config.identifier = std::string(ctx->configuration.identifier);
  config.product_name = std::string(ctx->configuration.product_name);
  config.default_icon = to_gtk_image(ctx->default_window_icon);

  config.app_asset = [ctx](std::string_view path) -> std::optional<platform::gtk::AppAsset> {
    const context::LauncherAsset* asset = ctx->launcher_assets.find(path);
    if (!asset) return std::nullopt;
    return platform::gtk::AppAsset{std::string(asset->bytes), std::string(asset->mime_type)};
  };
  config.admits = [ctx](const std::string& command, const std::string& window_label, const base::url::Url& page) {
    return ctx->permissions.admits(command, window_label, page);
  };
  config.add_capability = [ctx](const std::string& identifier, const std::string& window, const std::string& origin,
                                const std::string& permission) {
    return ctx->permissions.add_capability(context::Capability{identifier, {window}, origin, permission});
  };

  config.dispatcher = shell::invoke_desktop_command;
  config.setup = [&services](platform::App& app) {
#ifdef QEL_TEST_UPDATE_TRUST_DIR
    if (auto trusted = manage_test_updater_settings(app); !trusted) return trusted;
#endif
    return services.start(app);
  };
  config.on_page_load = [](platform::Webview& webview, const base::url::Url&, platform::PageLoadEvent event) {
    // A redirect is no new document: the old one would get the bridge twice.
    if (event == platform::PageLoadEvent::Redirected) return;
    shell::inject_bridge_on_page_load(webview, event);
  };
  config.on_second_instance = [](platform::App& app, const std::vector<std::string>& args, const std::string& cwd) {
    shell::on_second_instance(app, args, cwd);
  };

  config.login_item_args = {"--autostart"};
  auto schemes = ctx->configuration.deep_link_schemes();
  config.deep_link_scheme = schemes.empty() ? std::string(context::kDeepLinkScheme) : schemes.front();
#ifdef QEL_TEST_UNANSWERED_LOAD_LIMIT_MS
  // The end-to-end test of a server that never answers cannot wait half a
  // minute, so it runs a separate build of this file that gives up on such a
  // load after seconds; nothing read at run time changes the limit.
  config.unanswered_load_limit = std::chrono::milliseconds(QEL_TEST_UNANSWERED_LOAD_LIMIT_MS);
#endif
#ifdef QEL_TEST_UPDATE_TRUST_DIR
  config.allowed_certificate = platform::gtk::GtkAppConfig::AllowedCertificate{
      (std::filesystem::path(kTestTrustDir) / "server.pem").string(), "127.0.0.1"};
#endif
  return config;
}

}  // namespace

int run_application(int argc, char** argv) {
  auto built = build_context_on_own_thread(context::LauncherAssets::embedded());
  if (!built) {
    base::text::write_stderr_line("Qelora could not build its application context: " + built.error());
    return base::exit_status::kStartupFailure;
  }
  auto ctx = std::make_shared<context::AppContext>(std::move(*built));

  auto services = std::make_unique<DesktopServices>(service_options());
  // A second launch ends inside build_app: it hands its arguments to the
  // running instance and exits with status 0.
  auto app = platform::gtk::build_app(gtk_config(ctx, *services), argc, argv);
  if (!app) {
    base::text::write_stderr_line("error while running Qelora desktop app: " + app.error());
    return base::exit_status::kStartupFailure;
  }
  int status = platform::gtk::run(**app, [&services](platform::App& running, const platform::RunEvent& event) {
    services->handle_run_event(running, event);
  });
  // The main loop has ended: the services stop and go before the App, its
  // runtime and its queue, so none of their threads reaches a destroyed App.
  services->shutdown();
  services.reset();
  app->reset();
  return status;
}

}  // namespace app
