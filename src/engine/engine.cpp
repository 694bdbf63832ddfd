// The engine host's handle and the parts it composes.
#include "engine/engine.h"

#include <string>
#include <system_error>
#include <utility>

#include "base/fs.h"
#include "base/url/url.h"
#include "engine/core.h"
#include "platform/thread_check.h"

namespace engine {

namespace detail {

// Members are built in declaration order. The channel and the child keep a reference to `self`,
// which is still empty here and is filled only by create once the Core is shared. A blank trusted
// key in the options falls back to the built-in key.
Core::Core(platform::App& shell_app, base::runtime::Runtime& async, std::string web_url, std::string api_url,
           std::filesystem::path dir, bool requires_signature, Options opts)
    : app(shell_app),
      runtime(async),
      options(std::move(opts)),
      channel(runtime, app, self, options),
      session(runtime, app, channel, api_url, options.delays.session_period),
      bundles(runtime,
              BundleStore::Options{
                  .web_url = std::move(web_url),
                  .dir = dir,
                  .require_signature = requires_signature ? RequireSignature::Yes : RequireSignature::No,
                  .trusted_key_hex = options.trusted_key.empty() ? std::string(context::kEngineTrustedPublicKeyHex)
                                                                 : options.trusted_key,
              },
              options),
      child(runtime, app, self, options.delays, dir, std::move(api_url), Child::Parts{channel, session, bundles}) {}

// `ended` is set first, so a start racing this returns at once. The App link is released last,
// after the watchers and the child have been told to end.
void Core::end() {
  ended.store(true);
  session.end();
  bundles.end();
  child.end();
  app.release();
}

}  // namespace detail

base::Result<std::filesystem::path> engine_dir(const platform::App& app,
                                               const std::optional<std::filesystem::path>& configured) {
  // A configured directory is returned as given; nothing is checked or created.
  if (configured) return *configured;
  auto data = app.local_data_dir();
  if (!data) return base::fail("Unable to resolve the desktop engine directory: " + data.error());
  return *data / "engine";
}

bool requires_signature(std::string_view web_url) {
  const auto url = base::url::Url::parse(web_url);
  // Only an address that parses and is loopback is exempt; a parse failure requires a signature.
  return !url || !url->is_loopback();
}

detail::Core& detail::EngineAccess::core(const Engine& engine) { return *engine.m_core; }

base::Result<Engine> Engine::create(platform::App& app, std::string web_url, std::string api_url, Options options) {
  auto dir = engine_dir(app, options.dir);
  if (!dir) return base::fail(dir.error());
  // The bundle record's saves, cut short by a killed process, leave temporaries here.
  base::fs::remove_stale_temporaries(*dir);
  bool signature = requires_signature(web_url);
  auto core = std::make_shared<detail::Core>(app, app.runtime(), std::move(web_url), std::move(api_url),
                                             std::move(*dir), signature, std::move(options));
  // From here the weak `self` the parts hold points at this Core, which their tasks and jobs lock
  // to stay alive.
  core->self = core;
  return Engine(std::move(core));
}

Engine::~Engine() {
  // A moved-from Engine has no Core and does nothing.
  if (!m_core) return;
  // Only asks: unlike shutdown, destruction does not wait for the supervisor to end.
  m_core->child.request_stop();
  m_core->end();
}

void Engine::start() {
  (void)m_core->app.with([](platform::App& app) { QEL_ASSERT_MAIN_THREAD(app.on_main_thread()); });
  if (m_core->ended.load()) return;
  m_core->child.start();
  // exchange lets exactly one start launch the watchers, however often start is called.
  if (m_core->watchers_started.exchange(true)) return;
  // The watchers hold the Core for as long as they run; their tasks own them.
  std::shared_ptr<detail::Core> core = m_core;
  m_core->runtime.spawn([core]() -> asio::awaitable<void> { co_await core->session.watch(); });
  m_core->runtime.spawn([core]() -> asio::awaitable<void> {
    // The callbacks use a plain pointer; the Core stays alive through the shared pointer this task
    // captured.
    detail::Core* host = core.get();
    RunningFile running_file = [host] { return host->child.running_file(); };
    std::function<void()> reload = [host] { host->child.event(detail::Event::reload()); };
    co_await host->bundles.watch(std::move(running_file), std::move(reload));
  });
}

void Engine::stop() { m_core->child.stop(); }

void Engine::shutdown() {
  if (!m_core) return;
  stop();
  m_core->end();
}

void Engine::request_manifest_check() { m_core->bundles.request_check(); }

}  // namespace engine
