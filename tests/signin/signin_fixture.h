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
#include "shell/window.h"
#include "signin/desktop_login.h"
#include "signin_api.h"

namespace shell_test {

class SignInFixture : public ::testing::Test {
 protected:
  void SetUp() override { config->timings.second = std::chrono::milliseconds(20); }

  // What the composition root hands the sign-in: the fixture's state, the main
  // window's actions, and the configurations as they are at the call.
  signin::SignInServices services() const { return services(*config); }
  signin::SignInServices services(const signin::DesktopLoginConfig& other) const {
    return {state, shell::sign_in_window_actions(state), other, run};
  }

  SignInApi api;
  // The run's: the scripted API is its web and its API address.
  context::RunConfig run = run_for(api.origin());
  std::shared_ptr<desktop::DesktopState> state = std::make_shared<desktop::DesktopState>();
  // Read afresh by every services(): a test may change it before a start or a link.
  std::shared_ptr<signin::DesktopLoginConfig> config = std::make_shared<signin::DesktopLoginConfig>();
  fake::App app;
};

}  // namespace shell_test
