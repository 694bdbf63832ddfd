#pragma once
// The desktop's side of the engine's requests (engine/methods.h): each one is
// named here once and goes to the operation that serves it. A new request
// does not build until it is given one (switches are checked whole).
#include <functional>

#include "base/result.h"
#include "engine/methods.h"
#include "engine/options.h"
#include "platform/app.h"
#include "shell/commands.h"
#include "shell/settings_service.h"

namespace shell {

// What the engine may ask of the update operations.
enum class UpdateRequest { Check, Install };

// The operations behind the engine's requests, each run to completion on the
// request's thread. A request whose operation is not handed in is not offered.
struct EngineRequestHandlers {
  std::function<base::Result<engine::Value>(platform::App& app, SettingsRequest request, const engine::Value& params)>
      settings;
  std::function<base::Result<engine::Value>(platform::App& app, UpdateRequest request)> updates;
};

// The reply to one request of the engine: what its operation answers, or
// engine::kNotOffered without one.
base::Result<engine::Value> serve_engine_request(platform::App& app, const EngineRequestHandlers& handlers,
                                                 engine::EngineRequest request, const engine::Value& params);

// The program's operations, over the commands' services as they are at each
// request (`services` outlives the handlers): the settings service on the
// model (serve_settings_request), and the update check and install with
// update_services(services), answered as their status
// ({"available":…,"checked":…,"installing":…,"message":…}). Without the model
// an update request fails with "Desktop update install state lock is unavailable".
EngineRequestHandlers desktop_engine_request_handlers(const CommandServices& services);

}  // namespace shell
