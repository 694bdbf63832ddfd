/*
 * Covers three start-up helpers: the rule for starting hidden, a second launch that arrives before
 * setup, and the page-load hook that injects the bridge script.
 */
#include "shell/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_app.h"
#include "helpers.h"
#include "shell/bridge/bridge.h"
#include "shell/window.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Needs start_minimized and an argument equal byte for byte to "--autostart" or
// "--start-minimized" at any position, the first included; a case change, a suffix, a leading
// space, another spelling or a trailing invalid byte all miss.
TEST(StartHidden, needs_start_minimized_and_an_exact_start_argument_anywhere) {
  using enum shell::StartHidden;
  struct Row {
    bool start_minimized;
    std::vector<std::string> args;
    shell::StartHidden hidden;
  } rows[] = {
      {true, {"qelora-desktop", "--autostart"}, Yes},
      {true, {"qelora-desktop", "--start-minimized"}, Yes},
      {true, {"qelora-desktop", "qelora://x", "--autostart"}, Yes},
      {true, {"--start-minimized"}, Yes},  // the program path counts too
      {false, {"qelora-desktop", "--start-minimized"}, No},
      {false, {"qelora-desktop", "--autostart"}, No},
      {true, {"qelora-desktop"}, No},
      {true, {}, No},
      {true, {"qelora-desktop", "--AUTOSTART"}, No},
      {true, {"qelora-desktop", "--autostart=1"}, No},
      {true, {"qelora-desktop", " --autostart"}, No},
      {true, {"qelora-desktop", "--start-minimised"}, No},
      {true, {"qelora-desktop", "--autostart\xff"}, No},
  };
  for (const auto& row : rows)
    EXPECT_EQ(shell::start_hidden(row.start_minimized, row.args), row.hidden) << ::testing::PrintToString(row.args);
}

// Before setup there is no window, so a second launch records no call at all.
TEST(SecondLaunchBeforeSetup, does_nothing_without_a_window) {
  fake::App app;
  const signin::SignInServices before_setup{.run = context::built_in_run_config()};
  shell::on_second_instance(app, before_setup, {"qelora-desktop"}, "/");
  EXPECT_THAT(app.calls(), IsEmpty());
}

// Both Started and Finished evaluate the bridge; the second eval's failure is absorbed, and both
// attempts are recorded.
TEST(PageLoadHook, evaluates_the_bridge_on_every_started_and_finished_load) {
  fake::App app;
  auto window = app.add_window("other");
  shell::inject_bridge_on_page_load(window->webview(), platform::PageLoadEvent::Started);
  app.fail("webview.other.eval", "page gone");
  shell::inject_bridge_on_page_load(window->webview(), platform::PageLoadEvent::Finished);
  std::string eval = "webview.other.eval " + std::string(shell::desktop_bridge_script());
  EXPECT_THAT(app.calls(), ElementsAre(eval, eval));
}

}  // namespace
