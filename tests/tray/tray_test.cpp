/*
 * Exercises the tray against a fake app: setup builds the menu from the shared desktop state,
 * stores its check items in that state and creates the tray for the main window, and menu choices
 * and pointer events then run the tray actions bound to that same state. A check item patches its
 * settings flag, reaches the login item where needed and swaps in a rebuilt menu, while a failed
 * change is dropped. The direct calls that read the marks, toggle an item, set the tooltip and
 * parse the toggle argument are checked with their exact error texts.
 */
#include "tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../shell/app/helpers.h"
#include "base/json/write.h"
#include "desktop/desktop_state.h"
#include "fake_app.h"
#include "shell/settings_service.h"
#include "shell/setup.h"
#include "shell/window.h"

namespace {

using desktop::DesktopSettings;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Event = platform::TrayIconEvent;

// The fake records menu creation with the item ids joined by commas, in menu order.
const char* const kMenuIds = "create_menu open,start_with_windows,start_minimized,close_to_tray,quit";

class Tray : public ::testing::Test {
 protected:
  // The state, a main window and the tray as the setup step leaves them.
  void set_up(DesktopSettings settings = {}) {
    state = std::make_shared<desktop::DesktopState>(std::move(settings));
    window = app.add_window("main");
    // The actions are bound to the same state the tray reads, so a menu choice changes what live()
    // and marks() later see.
    ASSERT_TRUE(tray::setup_tray(app, state, shell::tray_actions(state)));
    tray = app.fake_tray("main");
    ASSERT_TRUE(tray);
    // Setup's own calls are cleared so each test sees only the calls its actions cause.
    app.recorder().clear();
  }

  // What the menu on the tray shows: "<id> <checked> <enabled>" per check item.
  std::vector<std::string> marks() {
    std::vector<std::string> out;
    for (const char* id : {"start_with_windows", "start_minimized", "close_to_tray"}) {
      // The menu is fetched from the tray each time, so after a choice swaps in a rebuilt menu the
      // new one is read.
      auto item = tray->menu()->item(id);
      out.push_back(std::string(id) + (item->is_checked().value() ? " x" : " -") +
                    (item->is_enabled().value() ? " on" : " off"));
    }
    return out;
  }
  // A copy taken under the lock, so comparisons run without holding it.
  DesktopSettings live() { return *state->settings.lock(); }

  fake::App app;
  std::shared_ptr<desktop::DesktopState> state;
  std::shared_ptr<fake::Window> window;
  std::shared_ptr<fake::TrayIcon> tray;
};

TEST_F(Tray, setup_builds_the_menu_from_the_settings_keeps_its_check_items_and_creates_the_tray) {
  // Built here instead of by set_up so that setup's calls are still recorded: the menu first, then
  // the tray.
  state = std::make_shared<desktop::DesktopState>(DesktopSettings{true, false, false, "/trade"});
  ASSERT_TRUE(tray::setup_tray(app, state, shell::tray_actions(state)));
  EXPECT_THAT(app.calls(), ElementsAre(kMenuIds, "create_tray main"));
  tray = app.fake_tray("main");
  // Start minimized is enabled because start at login is on in these settings.
  EXPECT_THAT(marks(), ElementsAre("start_with_windows x on", "start_minimized - on", "close_to_tray - on"));
  auto items = state->tray_menu_items.lock();
  ASSERT_TRUE(*items);
  // The stored item is the very object the tray's menu holds, not a copy.
  EXPECT_EQ((*items)->start_minimized, tray->menu()->item("start_minimized"));
  EXPECT_FALSE(tray->tooltip().has_value()) << "no tooltip until the page sets one";
}

TEST_F(Tray, setup_without_usable_state_falls_back_and_shell_refusals_end_it) {
  {
    // No state: the default settings, nothing stored.
    fake::App bare;
    // With no state the defaults are used, which leave close to tray checked and start at login
    // off, so start minimized is disabled.
    ASSERT_TRUE(tray::setup_tray(bare, nullptr, shell::tray_actions(nullptr)));
    auto menu = bare.fake_tray("main")->menu();
    EXPECT_TRUE(menu->item("close_to_tray")->is_checked().value());
    EXPECT_FALSE(menu->item("start_minimized")->is_enabled().value());
  }
  {
    // Poisoned settings: the defaults; poisoned items slot: the tray still comes up.
    fake::App poisoned;
    auto s = std::make_shared<desktop::DesktopState>(DesktopSettings{true, true, false, "/x"});
    shell_test::poison(s->settings);
    shell_test::poison(s->tray_menu_items);
    ASSERT_TRUE(tray::setup_tray(poisoned, s, shell::tray_actions(s)));
    auto menu = poisoned.fake_tray("main")->menu();
    // The stored {true, true, false} is not read once its slot is poisoned; the menu shows the
    // defaults instead.
    EXPECT_FALSE(menu->item("start_with_windows")->is_checked().value());
    EXPECT_TRUE(menu->item("close_to_tray")->is_checked().value());
    // The items could not be stored in the poisoned slot, so reading the marks fails even though
    // the tray exists.
    EXPECT_EQ(shell_test::error_of(tray::desktop_tray_menu_state(*s)), "Desktop tray menu lock is unavailable");
  }
  // A refusal at either step becomes setup's error and leaves no tray behind.
  for (const char* refused : {"create_menu", "create_tray"}) {
    fake::App failing;
    failing.fail(refused, std::string(refused) + " refused");
    EXPECT_EQ(shell_test::error_of(tray::setup_tray(failing, nullptr, shell::tray_actions(nullptr))),
              std::string(refused) + " refused");
    EXPECT_FALSE(failing.fake_tray("main"));
  }
}

TEST_F(Tray, open_shows_the_window_quit_quits_and_other_menu_ids_are_ignored) {
  set_up();
  tray->choose("open");
  // Opening shows, unminimizes and focuses the main window, in that order.
  EXPECT_THAT(app.calls(), ElementsAre("window.main.show", "window.main.unminimize", "window.main.set_focus"));
  app.recorder().clear();
  // Ids match only exactly: case, spacing, hyphens and unknown ids do nothing and leave the
  // settings at their defaults.
  for (const char* other : {"Open", "QUIT", "about", "", "start_with_windows ", "close-to-tray"}) tray->choose(other);
  EXPECT_THAT(app.calls(), IsEmpty());
  EXPECT_EQ(live(), DesktopSettings{});
  tray->choose("quit");
  // Quitting exits with code 0 and marks the state as quitting.
  EXPECT_THAT(app.calls(), ElementsAre("exit 0"));
  EXPECT_TRUE(*state->quitting.lock());
}

TEST_F(Tray, each_check_item_patches_its_flag_from_the_settings_and_the_rebuilt_menu_shows_it) {
  set_up();
  tray->choose("start_with_windows");
  // The defaults are {false, false, true}; turning start at login on enables the login item and
  // sets a rebuilt menu on the tray, in which start minimized is now enabled.
  EXPECT_EQ(live(), (DesktopSettings{true, false, true, "/trade"}));
  EXPECT_THAT(app.calls(), Contains("login_item.enable"));
  EXPECT_THAT(app.calls(), Contains("tray.main.set_menu"));
  EXPECT_THAT(marks(), ElementsAre("start_with_windows x on", "start_minimized - on", "close_to_tray x on"));

  tray->choose("start_minimized");
  tray->choose("close_to_tray");
  EXPECT_THAT(marks(), ElementsAre("start_with_windows x on", "start_minimized x on", "close_to_tray - on"));

  // Turning start at login off clears start minimized too.
  tray->choose("start_with_windows");
  // From {true, true, false}, turning start at login off also clears start minimized, giving
  // {false, false, false}, and the rebuilt menu disables start minimized.
  EXPECT_EQ(live(), (DesktopSettings{false, false, false, "/trade"}));
  EXPECT_THAT(marks(), ElementsAre("start_with_windows - on", "start_minimized - off", "close_to_tray - on"));

  // The value comes from the settings, not from a mark the desktop flipped.
  ASSERT_TRUE(tray->menu()->item("close_to_tray")->set_checked(true));
  // The mark now says checked while the setting is false; the choice flips the setting's false to
  // true, where flipping the mark would have given false.
  tray->choose("close_to_tray");
  EXPECT_TRUE(live().close_to_tray);
}

TEST_F(Tray, a_failed_change_from_the_menu_is_dropped_and_leaves_the_menu) {
  set_up();
  app.fail("login_item.enable", "no autostart directory");
  const auto before = tray->menu();
  tray->choose("start_with_windows");
  // After the login item refuses, no rebuilt menu is set, and the failure reaches neither the test
  // nor the settings.
  EXPECT_EQ(tray->menu(), before);
  EXPECT_THAT(app.calls(), ElementsAre("login_item.enable"));
  app.recorder().clear();
  // With the settings slot poisoned, a choice makes no call at all.
  shell_test::poison(state->settings);
  tray->choose("close_to_tray");
  EXPECT_THAT(app.calls(), IsEmpty());
}

TEST_F(Tray, only_a_released_left_click_shows_the_window) {
  set_up();
  // Each of these differs from a released left click in kind, button or state.
  const Event ignored[] = {
      {Event::Kind::Click, Event::Button::Left, Event::ButtonState::Down},
      {Event::Kind::Click, Event::Button::Right, Event::ButtonState::Up},
      {Event::Kind::Click, Event::Button::Middle, Event::ButtonState::Up},
      {Event::Kind::DoubleClick, Event::Button::Left, Event::ButtonState::Up},
      {Event::Kind::Enter, Event::Button::Left, Event::ButtonState::Up},
      {Event::Kind::Move, Event::Button::Left, Event::ButtonState::Up},
      {Event::Kind::Leave, Event::Button::Left, Event::ButtonState::Up},
  };
  for (const auto& event : ignored) tray->pointer(event);
  EXPECT_THAT(app.calls(), IsEmpty());
  tray->left_click();
  EXPECT_THAT(app.calls(), ElementsAre("window.main.show", "window.main.unminimize", "window.main.set_focus"));
}

TEST_F(Tray, menu_state_reports_the_live_marks_and_its_failures) {
  set_up();
  // Keys are camelCase and each carries checked and enabled; the defaults give start minimized
  // disabled.
  EXPECT_EQ(
      base::json::compact(tray::to_json(tray::desktop_tray_menu_state(*state).value())).value(),
      R"({"startWithWindows":{"checked":false,"enabled":true},"startMinimized":{"checked":false,"enabled":false},)"
      R"("closeToTray":{"checked":true,"enabled":true}})");
  ASSERT_TRUE(tray::desktop_tray_menu_toggle(app, *state, shell::apply_desktop_settings_patch, {"start_with_windows"}));
  auto after = tray::desktop_tray_menu_state(*state).value();
  // Start at login is now checked, which enables start minimized while leaving it unchecked.
  EXPECT_EQ(after.start_with_windows, (tray::DesktopTrayCheckState{true, true}));
  EXPECT_EQ(after.start_minimized, (tray::DesktopTrayCheckState{false, true}));

  // A failed read names the item and which state was read, followed by the underlying error.
  app.fail("menu_item.start_minimized.is_checked", "gone");
  EXPECT_EQ(shell_test::error_of(tray::desktop_tray_menu_state(*state)),
            "Unable to read tray menu item 'start_minimized' checked state: gone");
  // Clearing the first failure lets the read reach the next item, whose enabled state then fails.
  app.recorder().succeed("menu_item.start_minimized.is_checked");
  app.fail("menu_item.close_to_tray.is_enabled", "gone too");
  EXPECT_EQ(shell_test::error_of(tray::desktop_tray_menu_state(*state)),
            "Unable to read tray menu item 'close_to_tray' enabled state: gone too");

  desktop::DesktopState fresh;
  // A state that never went through setup holds no menu items.
  EXPECT_EQ(shell_test::error_of(tray::desktop_tray_menu_state(fresh)), "Desktop tray menu is unavailable");
}

TEST_F(Tray, toggle_turns_one_flag_over_and_refuses_every_other_id) {
  set_up();
  // Start minimized cannot go on while start at login is off.
  EXPECT_EQ(
      tray::desktop_tray_menu_toggle(app, *state, shell::apply_desktop_settings_patch, {"start_minimized"}).value(),
      desktop::settings_response(DesktopSettings{}));
  // Twice restores close to tray; twice restores start at login but not start minimized.
  ASSERT_TRUE(tray::desktop_tray_menu_toggle(app, *state, shell::apply_desktop_settings_patch, {"close_to_tray"}));
  ASSERT_TRUE(tray::desktop_tray_menu_toggle(app, *state, shell::apply_desktop_settings_patch, {"close_to_tray"}));
  EXPECT_TRUE(live().close_to_tray);
  ASSERT_TRUE(tray::desktop_tray_menu_toggle(app, *state, shell::apply_desktop_settings_patch, {"start_with_windows"}));
  ASSERT_TRUE(tray::desktop_tray_menu_toggle(app, *state, shell::apply_desktop_settings_patch, {"start_minimized"}));
  EXPECT_EQ(live(), (DesktopSettings{true, true, true, "/trade"}));
  // Turning start at login off clears start minimized, and turning it on again does not bring it
  // back, so {true, true, true} ends as {true, false, true}.
  ASSERT_TRUE(tray::desktop_tray_menu_toggle(app, *state, shell::apply_desktop_settings_patch, {"start_with_windows"}));
  ASSERT_TRUE(tray::desktop_tray_menu_toggle(app, *state, shell::apply_desktop_settings_patch, {"start_with_windows"}));
  EXPECT_EQ(live(), (DesktopSettings{true, false, true, "/trade"}));

  app.recorder().clear();
  // Only the three check ids are accepted, matched exactly; open and quit are refused too, and a
  // refused id makes no call.
  for (const char* id : {"open", "quit", "Close_To_Tray", "START_MINIMIZED", "", "close_to_tray\n"})
    EXPECT_EQ(
        shell_test::error_of(tray::desktop_tray_menu_toggle(app, *state, shell::apply_desktop_settings_patch, {id})),
        "Unsupported tray menu item '" + std::string(id) + "'");
  EXPECT_THAT(app.calls(), IsEmpty());

  // Turning start at login off from {true, false, true} asks the login item to disable, and its
  // failure is named in the error.
  app.fail("login_item.disable", "read-only");
  EXPECT_EQ(shell_test::error_of(tray::desktop_tray_menu_toggle(app, *state, shell::apply_desktop_settings_patch,
                                                                {"start_with_windows"})),
            "Unable to disable Start at login: read-only");

  // The settings lock is taken before the id is checked, so even an unsupported id reports the
  // poisoned lock.
  shell_test::poison(state->settings);
  EXPECT_EQ(
      shell_test::error_of(tray::desktop_tray_menu_toggle(app, *state, shell::apply_desktop_settings_patch, {"open"})),
      "Desktop settings lock is unavailable");
}

TEST_F(Tray, tooltip_limits_count_utf16_units_and_refuse_nul) {
  set_up();
  const std::string astral = "\xF0\x9F\x93\x88";  // U+1F4C8, two UTF-16 units
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Row {
    std::string text;
    bool accepted;
  } rows[] = {
      {std::string(127, 'a'), true},   {std::string(128, 'a'), false},  {repeat(astral, 63) + "a", true},
      {repeat(astral, 64), false},     {repeat("\xC3\xA9", 127), true},  // 254 bytes, 127 units
      {std::string("a\0b", 3), false}, {std::string(1, '\0'), false},   {"  padded  ", true},
  };
  for (const auto& row : rows) {
    auto set = tray::desktop_tray_set_tooltip(app, row.text);
    if (row.accepted) {
      EXPECT_TRUE(set) << row.text;
      EXPECT_EQ(tray->tooltip(), row.text) << "shown as given, untrimmed";
    } else {
      EXPECT_EQ(shell_test::error_of(set), tray::kTrayTooltipInvalid) << row.text.size();
    }
  }
  // An empty string is set as an empty tooltip, unlike nullopt, which clears it.
  ASSERT_TRUE(tray::desktop_tray_set_tooltip(app, std::string()));
  EXPECT_EQ(tray->tooltip(), std::string());
  ASSERT_TRUE(tray::desktop_tray_set_tooltip(app, std::nullopt));
  EXPECT_EQ(tray->tooltip(), std::nullopt);

  app.fail("tray.main.set_tooltip", "bus gone");
  // A failure from the tray is passed on behind a fixed prefix.
  EXPECT_EQ(shell_test::error_of(tray::desktop_tray_set_tooltip(app, "x")), "Unable to update tray tooltip: bus gone");
}

TEST(TrayTooltip, without_a_tray_the_length_check_still_comes_first) {
  fake::App app;
  // Length is checked before the tray is looked up, so an overlong text gets the invalid-tooltip
  // error even without a tray.
  EXPECT_EQ(shell_test::error_of(tray::desktop_tray_set_tooltip(app, std::string(128, 'a'))),
            tray::kTrayTooltipInvalid);
  EXPECT_EQ(shell_test::error_of(tray::desktop_tray_set_tooltip(app, "fine")), "Desktop tray is unavailable");
  // Clearing with nullopt needs a tray as well.
  EXPECT_EQ(shell_test::error_of(tray::desktop_tray_set_tooltip(app, std::nullopt)), "Desktop tray is unavailable");
}

TEST(TrayToggleArgument, object_or_one_string_array_named_in_errors) {
  using nlohmann::json;
  // An object needs itemId and ignores other fields; an array must hold exactly one string.
  EXPECT_EQ(tray::read_desktop_tray_menu_toggle(json{{"itemId", "open"}, {"other", 1}})->item_id, "open");
  EXPECT_EQ(tray::read_desktop_tray_menu_toggle(json::array({"close_to_tray"}))->item_id, "close_to_tray");
  EXPECT_EQ(tray::read_desktop_tray_menu_toggle(json::object()).error(), "missing field itemId");
  EXPECT_EQ(tray::read_desktop_tray_menu_toggle(json{{"itemId", 5}}).error(),
            "invalid type: integer 5, expected a string");
  EXPECT_EQ(tray::read_desktop_tray_menu_toggle(json::array({"a", "b"})).error(),
            "invalid length 2, expected struct DesktopTrayMenuToggle with 1 element");
  // A bare string is neither form and is refused, naming the expected struct.
  EXPECT_EQ(tray::read_desktop_tray_menu_toggle(json("open")).error(),
            "invalid type: string \"open\", expected struct DesktopTrayMenuToggle");
}

}  // namespace
