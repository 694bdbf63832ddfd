#pragma once
// What every sign-in test runs against: a scripted sign-in API as both the web
// and the API address, the shared desktop state in a fake App, and sign-in
// timings where a "second" lasts 20 ms.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "../shell/app/helpers.h"
#include "desktop/desktop_state.h"
#include "fake_app.h"
#include "signin/desktop_login.h"
#include "signin_api.h"

namespace shell_test {

class SignInFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app.state().manage(state);
    config->timings.second = std::chrono::milliseconds(20);
    app.state().manage(config);
  }

  SignInApi api;
  ScopedEnv web{"QEL_DESKTOP_WEB_URL", api.origin()};
  ScopedEnv api_env{"QEL_DESKTOP_API_URL", std::nullopt};
  std::shared_ptr<desktop::DesktopState> state = std::make_shared<desktop::DesktopState>();
  // Read afresh by every start and deep link: a test may change it before those.
  std::shared_ptr<signin::DesktopLoginConfig> config = std::make_shared<signin::DesktopLoginConfig>();
  fake::App app;
};

}  // namespace shell_test
