/*
 * Checks that the tray menu builder turns the desktop settings into five items in a fixed order,
 * with the three check items marked from the settings and start minimized enabled only while start
 * at login is on. The builder also hands back the three check items so callers can reach them
 * without searching the menu, and a refused menu creation comes back as the builder's error.
 */
#include "tray/tray_menu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_app.h"

namespace {

TEST(TrayMenu, five_items_in_order_with_marks_from_the_settings) {
  fake::App app;
  const auto built = tray::build_tray_menu(app, {false, false, true, "/trade"});
  ASSERT_TRUE(built) << built.error();
  auto menu = std::dynamic_pointer_cast<fake::Menu>(built->menu);
  ASSERT_TRUE(menu);
  std::vector<std::string> rows;
  for (const auto& item : menu->fake_items()) {
    const auto& s = item->spec();
    rows.push_back(s.id + "|" + s.text + "|" + (s.kind == platform::MenuItemSpec::Kind::Check ? "check" : "plain") +
                   "|" + (s.enabled ? "on" : "off") + "|" + (s.checked ? "x" : " "));
  }
  // With settings {false, false, true}: start at login is unchecked, start minimized is unchecked
  // and disabled because start at login is off, and keep running in tray is checked.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "open|Open Qelora|plain|on| ",
                      "start_with_windows|Start at login|check|on| ",
                      "start_minimized|Start minimized|check|off| ",
                      "close_to_tray|Keep running in tray when closed|check|on|x",
                      "quit|Quit|plain|on| ",
                  }));
  EXPECT_EQ(built->items.start_with_windows->id(), "start_with_windows");
  EXPECT_EQ(built->items.start_minimized->id(), "start_minimized");
  EXPECT_EQ(built->items.close_to_tray->id(), "close_to_tray");

  // With start at login on, start minimized becomes enabled and takes its own flag.
  const auto on = tray::build_tray_menu(app, {true, true, false, "/trade"});
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->items.start_minimized->is_enabled().value());
  EXPECT_TRUE(on->items.start_minimized->is_checked().value());
  EXPECT_FALSE(on->items.close_to_tray->is_checked().value());

  // Once the fake refuses create_menu, the builder returns the refusal's text unchanged, even with
  // default settings.
  app.fail("create_menu", "no menus here");
  EXPECT_EQ(tray::build_tray_menu(app, {}).error(), "no menus here");
}

}  // namespace
