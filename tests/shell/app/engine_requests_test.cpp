// The desktop's answers to the engine's requests, by method name, without an
// engine: the program's operations over the commands' services, and a host
// that is handed only some of them.
#include "shell/engine_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json/write.h"
#include "desktop/desktop_state.h"
#include "engine/methods.h"
#include "fake_app.h"
#include "helpers.h"

namespace {

using engine::Value;

// The reply to `method` as its compact JSON, or its error text after "error: ".
std::string reply(platform::App& app, const shell::EngineRequestHandlers& handlers, std::string_view method,
                  const Value& params = Value::object()) {
  auto request = engine::engine_request(method);
  if (!request) return "no such request";
  auto served = shell::serve_engine_request(app, handlers, *request, params);
  if (!served) return "error: " + served.error();
  return base::json::compact(*served).value_or("unwritable");
}

class EngineRequests : public ::testing::Test {
 protected:
  fake::App app;
  shell::CommandServices services{.run = shell_test::run_for("http://127.0.0.1:9")};
  shell::EngineRequestHandlers handlers = shell::desktop_engine_request_handlers(services);
};

TEST_F(EngineRequests, each_method_reaches_its_operation_on_the_model) {
  services.state = std::make_shared<desktop::DesktopState>();
  EXPECT_EQ(reply(app, handlers, "desktop.settings.get"),
            R"({"available":true,"closeToTray":true,"platform":"linux","startMinimized":false,)"
            R"("startWithWindows":false})");
  EXPECT_EQ(reply(app, handlers, "desktop.settings.set", {{"patch", {{"closeToTray", false}}}}),
            R"({"available":true,"closeToTray":false,"platform":"linux","startMinimized":false,)"
            R"("startWithWindows":false})");
  EXPECT_FALSE(services.state->settings.lock()->close_to_tray);
  EXPECT_EQ(reply(app, handlers, "desktop.settings.set").rfind("error: Invalid desktop settings patch: ", 0), 0u);

  // The check asks the run's update endpoint, which a plain-http address cannot give.
  EXPECT_EQ(reply(app, handlers, "desktop.updates.check")
                .rfind("error: Unable to configure desktop update check: the update endpoint must use https: "
                       "http://127.0.0.1:9/api/desktop-updates/",
                       0),
            0u);
  EXPECT_EQ(reply(app, handlers, "desktop.updates.install"), "error: No desktop update is ready to install.");
  EXPECT_FALSE(*services.state->update_install_in_progress.lock()) << "the install's claim is let go";

  // While an install runs, both answer with its status.
  *services.state->update_install_in_progress.lock() = true;
  for (std::string_view method : {"desktop.updates.check", "desktop.updates.install"})
    EXPECT_EQ(reply(app, handlers, method),
              R"({"available":true,"checked":true,"installing":true,"message":"Update available."})")
        << method;
}

// The services are read at each request: a model handed in later is found.
TEST_F(EngineRequests, without_the_model_each_method_fails_until_one_is_handed_in) {
  for (const auto& [request, method] : engine::kEngineRequests) {
    const std::string lock = method.starts_with("desktop.settings.")
                                 ? "Desktop settings lock is unavailable"
                                 : "Desktop update install state lock is unavailable";
    EXPECT_EQ(reply(app, handlers, method), "error: " + lock) << method;
  }
  services.state = std::make_shared<desktop::DesktopState>();
  EXPECT_NE(reply(app, handlers, "desktop.settings.get").find(R"("closeToTray":true)"), std::string::npos);
}

TEST_F(EngineRequests, a_method_whose_operation_is_not_handed_in_is_not_offered) {
  services.state = std::make_shared<desktop::DesktopState>();
  shell::EngineRequestHandlers settings_only{.settings = handlers.settings, .updates = {}};
  shell::EngineRequestHandlers updates_only{.settings = {}, .updates = handlers.updates};
  const std::string not_offered = "error: " + std::string(engine::kNotOffered);
  for (const auto& [request, method] : engine::kEngineRequests) {
    const bool settings = method.starts_with("desktop.settings.");
    EXPECT_EQ(reply(app, settings ? updates_only : settings_only, method), not_offered) << method;
    EXPECT_NE(reply(app, settings ? settings_only : updates_only, method), not_offered) << method;
    EXPECT_EQ(reply(app, {}, method), not_offered) << method;
  }
}

}  // namespace
