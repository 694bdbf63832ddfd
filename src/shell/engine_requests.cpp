/*
 * Routes each request the engine makes to the desktop's settings or update operation and answers
 * it as an engine value. serve_engine_request maps the engine's request kind to a settings or
 * update request and calls the matching handler, failing with engine::kNotOffered when that
 * handler is empty. desktop_engine_request_handlers fills both handlers from the commands'
 * services. Update requests block the calling thread until the async operation finishes.
 */
#include "shell/engine_requests.h"

#include <asio/awaitable.hpp>
#include <string>
#include <utility>

#include "base/json/read.h"
#include "base/json/write.h"
#include "base/runtime/runtime.h"
#include "desktop/desktop_state.h"
#include "updates/desktop_update.h"

namespace shell {

namespace {

base::Result<engine::Value> not_offered() { return base::fail(std::string(engine::kNotOffered)); }

// An update operation run to completion, answered as its status.
base::Result<engine::Value> answer_update(platform::App& app,
                                          asio::awaitable<base::Result<updates::DesktopUpdateStatus>> operation) {
  // Blocks the request's thread until the update task completes on the runtime.
  auto status = app.runtime().block_on(std::move(operation));
  if (!status) return base::fail(status.error());
  // The status goes out as compact JSON text and is parsed strictly back, so the engine gets the
  // same object shape the page's update commands see.
  auto text = base::json::compact(updates::to_json(*status));
  if (!text) return base::fail(text.error());
  return base::json::parse_strict(*text);
}

base::Result<engine::Value> serve_update_request(platform::App& app, const CommandServices& services,
                                                 UpdateRequest request) {
  // Checked before any operation starts: there is no install lock to take without the model.
  if (!services.state) return base::fail(std::string(desktop::kUpdateInstallStateLockUnavailable));
  desktop::DesktopState& state = *services.state;
  switch (request) {
    case UpdateRequest::Check:
      return answer_update(app, updates::desktop_update_check(app, state, update_services(services)));
    case UpdateRequest::Install:
      return answer_update(app, updates::desktop_update_install(app, state, update_services(services)));
  }
  // Reached only for a value that is none of the named enumerators, since each case returns.
  return not_offered();
}

}  // namespace

base::Result<engine::Value> serve_engine_request(platform::App& app, const EngineRequestHandlers& handlers,
                                                 engine::EngineRequest request, const engine::Value& params) {
  auto settings = [&](SettingsRequest settings_request) {
    return handlers.settings ? handlers.settings(app, settings_request, params) : not_offered();
  };
  auto updates = [&](UpdateRequest update_request) {
    return handlers.updates ? handlers.updates(app, update_request) : not_offered();
  };
  switch (request) {
    case engine::EngineRequest::SettingsGet:
      return settings(SettingsRequest::Get);
    case engine::EngineRequest::SettingsSet:
      return settings(SettingsRequest::Set);
    case engine::EngineRequest::UpdatesCheck:
      return updates(UpdateRequest::Check);
    case engine::EngineRequest::UpdatesInstall:
      return updates(UpdateRequest::Install);
  }
  return not_offered();
}

EngineRequestHandlers desktop_engine_request_handlers(const CommandServices& services) {
  // Both handlers capture `services` by reference, so each request reads the state and settings as
  // they are at that moment.
  return {
      .settings =
          [&services](platform::App& app, SettingsRequest request, const engine::Value& params) {
            return serve_settings_request(app, services.state.get(), request, params);
          },
      .updates = [&services](platform::App& app,
                             UpdateRequest request) { return serve_update_request(app, services, request); },
  };
}

}  // namespace shell
