#include "app/application.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/build_variant.h"
#include "app/services.h"
#include "base/exit_status.h"
#include "base/initialized.h"
#include "base/result.h"
#include "base/text.h"
#include "context/app_context.h"
#include "context/launcher_assets.h"
#include "context/values.h"
#include "platform/gtk/gtk_app.h"
#include "shell/commands.h"
#include "shell/setup.h"

namespace app {
namespace {

// build_app_context runs on a thread of its own with a stack this large.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

using ThreadAttributes = base::Initialized<pthread_attr_t, pthread_attr_init, pthread_attr_destroy>;

struct ContextJob {
  context::LauncherAssets assets;
  std::optional<base::Result<context::AppContext>> result;
};

void* run_context_job(void* raw) noexcept {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    // The permission lists the commands the shell's table serves.
    job->result.emplace(context::build_app_context(std::move(job->assets), shell::desktop_command_names()));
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
  if (!attributes.ok() || pthread_attr_setstacksize(attributes.get(), kContextThreadStack) != 0)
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
platform::gtk::GtkAppConfig gtk_config(std::shared_ptr<context::AppContext> ctx, const BuildVariant& variant,
                                       DesktopServices& services) {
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

  config.dispatcher = shell::desktop_command_dispatcher(services.commands());
  config.setup = [&services, prepare = variant.prepare](platform::App& app) {
    if (prepare)
      if (auto prepared = prepare(services.options()); !prepared) return prepared;
    return services.start(app);
  };
  config.on_page_load = [](platform::Webview& webview, const base::url::Url&, platform::PageLoadEvent event) {
    // A redirect is no new document: the old one would get the bridge twice.
    if (event == platform::PageLoadEvent::Redirected) return;
    shell::inject_bridge_on_page_load(webview, event);
  };
  config.on_second_instance = [&services](platform::App& app, const std::vector<std::string>& args,
                                          const std::string& cwd) {
    shell::on_second_instance(app, services.sign_in_services(), args, cwd);
  };

  config.login_item_args = {"--autostart"};
  auto schemes = ctx->configuration.deep_link_schemes();
  config.deep_link_scheme = schemes.empty() ? std::string(context::kDeepLinkScheme) : schemes.front();
  config.unanswered_load_limit = variant.unanswered_load_limit;
  config.allowed_certificate = variant.allowed_certificate;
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

  BuildVariant variant = build_variant();
  auto services = std::make_unique<DesktopServices>(variant.services);
  // A second launch ends inside build_app: it hands its arguments to the
  // running instance and exits with status 0.
  auto app = platform::gtk::build_app(gtk_config(ctx, variant, *services), argc, argv);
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
