// The tray's native side without a panel: menus and their marks, the threads
// menus may be made from, and texts the session bus cannot carry.
#include <gtest/gtest.h>

#include <thread>

#include "gtk_harness.h"

using qel_test::TestApp;

namespace {

// Builds two items: "open" is an enabled plain item that is not checked, and "flag" is a disabled
// check item whose mark follows `checked`. The first test reads flag back as checked and not
// enabled, so the fourth field is enabled and the fifth is checked.
std::vector<platform::MenuItemSpec> specs(bool checked) {
  using Kind = platform::MenuItemSpec::Kind;
  return {{"open", "Open", Kind::Plain, true, false}, {"flag", "Flag", Kind::Check, false, checked}};
}

}  // namespace

TEST(GtkTray, menus_made_from_another_thread_are_made_on_the_main_thread_and_report_their_marks) {
  TestApp t("tray-menus");
  t.build();
  // These start as "not read" failures, so the expectations fail if the posted task never ran or
  // never had a menu.
  base::Result<bool> checked = base::fail("not read"), enabled = base::fail("not read");
  std::string plain_checked;
  const int status = t.run([&](platform::App& app) -> base::Status {
    auto tray_menu = app.create_menu(specs(false));
    if (!tray_menu) return base::fail(tray_menu.error());
    auto tray = app.create_tray("main", *tray_menu, nullptr, nullptr);
    if (!tray) return base::fail(tray.error());
    // Tray labels must be unique: a second "main" is refused while the first is still held in
    // `tray`.
    if (app.create_tray("main", *tray_menu, nullptr, nullptr)) return base::fail("a second tray main was made");
    // The thread is detached and captures locals by reference. This holds only because run does
    // not return before the posted task calls app.exit(0).
    std::thread([&app, &checked, &enabled, &plain_checked] {
      auto menu = app.create_menu(specs(true));  // waits for the main thread
      // The menu Result is captured by value, so the posted task, which runs on the main thread,
      // still has it after the thread has ended.
      app.post([&, menu] {
        if (menu) {
          (void)app.tray("main")->set_menu(*menu);
          checked = (*menu)->item("flag")->is_checked();
          enabled = (*menu)->item("flag")->is_enabled();
          auto plain = (*menu)->item("open")->is_checked();
          plain_checked = plain ? "no error" : plain.error();
        }
        // The exit sits outside the `if`, so a failed create_menu still ends the run, and the
        // expectations then fail on "not read".
        app.exit(0);
      });
    }).detach();
    return base::ok();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(checked, base::Result<bool>(true));
  EXPECT_EQ(enabled, base::Result<bool>(false));
  EXPECT_EQ(plain_checked, "menu item open is not a check item");
}

TEST(GtkTray, menus_with_bad_ids_or_texts_are_refused_and_so_are_tooltips_the_bus_cannot_carry) {
  TestApp t("tray-texts");
  t.build();
  std::vector<std::string> failures;
  const int status = t.run([&](platform::App& app) -> base::Status {
    using Kind = platform::MenuItemSpec::Kind;
    // The three menus are refused for different reasons: an empty id, the id "a" used twice, and a
    // label that is not valid UTF-8. The refusals are collected in that order.
    for (auto bad : {std::vector<platform::MenuItemSpec>{{"", "x", Kind::Plain, true, false}},
                     std::vector<platform::MenuItemSpec>{{"a", "x", Kind::Plain, true, false},
                                                         {"a", "y", Kind::Plain, true, false}},
                     std::vector<platform::MenuItemSpec>{{"a", "bad \xff text", Kind::Plain, true, false}}}) {
      auto menu = app.create_menu(bad);
      failures.push_back(menu ? "made" : menu.error());
    }
    auto menu = app.create_menu(specs(false));
    auto tray = app.create_tray("main", *menu, nullptr, nullptr);
    if (!tray) return base::fail(tray.error());
    // The length-3 constructor keeps the embedded null that a plain literal would cut off. Both
    // tooltips get the same refusal.
    for (auto text : {std::string("\xc3\x28"), std::string("a\0b", 3)}) {
      auto set = (*tray)->set_tooltip(text);
      failures.push_back(set ? "set" : set.error());
    }
    // A plain ASCII tooltip is still accepted after the two refusals, which gives the last "set"
    // entry.
    failures.push_back((*tray)->set_tooltip(std::string("fine")) ? "set" : "refused");
    app.exit(0);
    return base::ok();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(failures, (std::vector<std::string>{"menu item ids must not be empty", "duplicate menu item id a",
                                                "the text of menu item a is not valid UTF-8",
                                                "the tooltip is not valid UTF-8 text",
                                                "the tooltip is not valid UTF-8 text", "set"}));
}

// The private session bus has no watcher: the desktop's word is that nothing
// shows the icon. A listener set after that word still hears it.
TEST(GtkTray, without_a_watcher_the_host_listener_hears_that_nothing_shows_the_icon) {
  TestApp t("tray-no-host");
  t.build();
  std::vector<std::string> heard;
  const int status = t.run([&](platform::App& app) -> base::Status {
    auto menu = app.create_menu(specs(false));
    if (!menu) return base::fail(menu.error());
    auto tray = app.create_tray("main", *menu, nullptr, nullptr);
    if (!tray) return base::fail(tray.error());
    platform::TrayIcon* icon = tray->get();  // the App keeps it
    // The first listener replaces itself from inside its own call. "first none none" shows that
    // has_host() is already false when the first call arrives.
    icon->on_host_change([&app, &heard, icon](bool host) {
      heard.push_back(std::string("first ") + (host ? "host" : "none") + (icon->has_host() ? " host" : " none"));
      icon->on_host_change([&app, &heard](bool host) {
        heard.push_back(std::string("later ") + (host ? "host" : "none"));
        // Only the replacement listener ends the run, so a status of 0 depends on it being called
        // even though nothing on the bus changes after it is set.
        app.exit(0);
      });
    });
    return base::ok();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(heard, (std::vector<std::string>{"first none none", "later none"}));
}

// No run loop is started: show refuses both titles synchronously, with one text for invalid UTF-8
// and for an embedded null alike.
TEST(Notifier, texts_the_bus_cannot_carry_are_refused_before_the_service_is_asked) {
  TestApp t("notifier-texts");
  t.build();
  for (auto title : {std::string("\xed\xa0\x80"), std::string("a\0b", 3)}) {
    auto shown = t.app->notifier().show({title, std::string("body")});
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error(), "the notification text is not valid UTF-8 without null characters");
  }
}
