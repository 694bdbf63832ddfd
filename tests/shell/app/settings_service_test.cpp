/*
 * Checks the desktop settings service: the exact JSON text shell::save_settings writes, how
 * shell::load_settings falls back to defaults on missing, unreadable or malformed content without
 * touching the file, and the prefix each save error carries. A second fixture, SettingsPatch,
 * drives shell::apply_desktop_settings_patch against a fake app with a window and a tray named
 * "main". It checks the order of effects (login item, file, tray menu, page event) and the step at
 * which each failure stops that sequence. Every test works through the fake::App's recorded calls
 * and a config directory under its root. The patch fixture also holds a DesktopState whose locked
 * slots the code under test reads and updates.
 */
#include "shell/settings_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "desktop/desktop_state.h"
#include "desktop/settings.h"
#include "fake_app.h"
#include "poison.h"
#include "tray/tray_menu.h"

namespace {

namespace stdfs = std::filesystem;
using desktop::DesktopSettings;
using desktop::DesktopSettingsPatch;

using fake::poison;

// The exact text a save of default settings gives: two-space indent, keys in this order, no final
// line feed; patch tests that save only defaults expect it too.
constexpr const char* kDefaultsFile =
    "{\n"
    "  \"startWithWindows\": false,\n"
    "  \"startMinimized\": false,\n"
    "  \"closeToTray\": true,\n"
    "  \"lastRoute\": \"/trade\"\n"
    "}";

// The script the patch code is expected to evaluate in each page; detail must already be JSON
// text, since it is spliced in unquoted.
std::string event_script(const std::string& detail) {
  return "window.dispatchEvent(new CustomEvent('qel-desktop-settings-changed', { detail: " + detail + " }));";
}

// Each test gets a fresh fake::App, so the config directory under its root starts out absent.
class SettingsFile : public ::testing::Test {
 protected:
  stdfs::path dir() const { return app.root() / "config"; }
  stdfs::path file() const { return dir() / "desktop-settings.json"; }
  // ASSERT inside a void helper returns only from this helper, not from the calling test.
  void write_file(const std::string& content) {
    stdfs::create_directories(dir());
    ASSERT_TRUE(base::fs::write_file_atomic(file(), content));
  }
  // A read failure becomes "<missing>", so a comparison with real content fails with a readable
  // value.
  std::string read_back() const { return base::fs::read_file(file()).value_or("<missing>"); }
  // Lists every entry in the config directory; tests use it to show that no temporary file is left
  // beside the settings file.
  std::vector<std::string> dir_names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    return out;
  }

  fake::App app;
};

TEST_F(SettingsFile, defaults_are_written_as_six_lines_without_a_final_line_feed) {
  ASSERT_TRUE(shell::save_settings(app, DesktopSettings{}));
  EXPECT_EQ(read_back(), kDefaultsFile);
  EXPECT_EQ(dir_names(), std::vector<std::string>{"desktop-settings.json"});
}

// Loading by itself must not create the config directory.
TEST_F(SettingsFile, a_missing_file_gives_the_defaults_and_is_not_created) {
  EXPECT_EQ(shell::load_settings(app), DesktopSettings{});
  EXPECT_FALSE(stdfs::exists(dir()));
}

struct LoadCase {
  const char* name;
  std::string content;
  DesktopSettings expected;
};

// lastRoute is the only optional key and defaults to "/trade", extra keys are ignored, and an
// array is read by position with three or four items. Any other flaw rejects the whole record, so
// "no closeToTray" also loses startWithWindows=true and "/p". A sound record padded past 1 MiB is
// rejected as well.
TEST_F(SettingsFile, loading_table) {
  const DesktopSettings defaults;
  const LoadCase cases[] = {
      {"full",
       R"({"startWithWindows":true,"startMinimized":true,"closeToTray":false,"lastRoute":"/p"})",
       {true, true, false, "/p"}},
      {"any key order and white space",
       " \n{\"lastRoute\":\"/p\", \"closeToTray\":false,\n"
       "\"startMinimized\":false,\"startWithWindows\":true}\n\n",
       {true, false, false, "/p"}},
      {"no lastRoute",
       R"({"startWithWindows":true,"startMinimized":false,"closeToTray":true})",
       {true, false, true, "/trade"}},
      {"no closeToTray", R"({"startWithWindows":true,"startMinimized":true,"lastRoute":"/p"})", defaults},
      {"lastRoute null", R"({"startWithWindows":true,"startMinimized":true,"closeToTray":true,"lastRoute":null})",
       defaults},
      {"boolean as string", R"({"startWithWindows":"true","startMinimized":true,"closeToTray":true})", defaults},
      {"duplicate key", R"({"startWithWindows":true,"startMinimized":true,"closeToTray":true,"closeToTray":false})",
       defaults},
      {"second value", R"({"startWithWindows":true,"startMinimized":true,"closeToTray":true} {})", defaults},
      {"extra key",
       R"({"startWithWindows":true,"startMinimized":false,"closeToTray":true,"theme":"dark"})",
       {true, false, true, "/trade"}},
      {"array of three", R"([true,false,false])", {true, false, false, "/trade"}},
      {"array of four", R"([true,true,false,"/p"])", {true, true, false, "/p"}},
      {"array of two", R"([true,true])", defaults},
      {"array of five", R"([true,true,true,"/p",1])", defaults},
      {"not UTF-8", "{\"startWithWindows\":true,\"startMinimized\":true,\"closeToTray\":true,\"lastRoute\":\"\xFF\"}",
       defaults},
      {"empty", "", defaults},
      {"not an object", "true", defaults},
      {"a sound record padded beyond 1 MiB",
       R"({"startWithWindows":true,"startMinimized":true,"closeToTray":false,"lastRoute":"/p"})" +
           std::string(1024 * 1024, ' '),
       defaults},
  };
  // The same file is overwritten on each pass, so each row is loaded on its own, and the content
  // is checked again afterwards.
  for (const auto& c : cases) {
    write_file(c.content);
    EXPECT_EQ(shell::load_settings(app), c.expected) << c.name;
    EXPECT_EQ(read_back(), c.content) << c.name << ": loading never rewrites the file";
  }
}

// The unknown "theme" key is not kept in memory, so saving what was loaded writes only the six
// default lines.
TEST_F(SettingsFile, an_extra_key_is_lost_at_the_next_save) {
  write_file(R"({"startWithWindows":false,"startMinimized":false,"closeToTray":true,"theme":"dark"})");
  ASSERT_TRUE(shell::save_settings(app, shell::load_settings(app)));
  EXPECT_EQ(read_back(), kDefaultsFile);
}

TEST_F(SettingsFile, an_unreadable_file_gives_the_defaults_and_stays_as_it_is) {
  stdfs::create_directories(file());  // a directory where the file should be: it cannot be read
  EXPECT_EQ(shell::load_settings(app), DesktopSettings{});
  // The failed load leaves the blocking directory where it was.
  EXPECT_TRUE(stdfs::is_directory(file()));
}

TEST_F(SettingsFile, routes_round_trip_through_json_escaping) {
  // The route holds a quote, a backslash, a non-ASCII letter and U+2028; each must survive the
  // write and the read.
  const DesktopSettings settings{false, false, true, "/a\"b\\c/\u00e9\u2028"};
  ASSERT_TRUE(shell::save_settings(app, settings));
  EXPECT_EQ(shell::load_settings(app), settings);
}

TEST_F(SettingsFile, save_errors_carry_their_prefix) {
  // With config_dir failing, settings_path and save report the same prefixed error, while load
  // still gives the defaults.
  app.fail("config_dir", "no home directory");
  EXPECT_EQ(shell::settings_path(app).error(), "Unable to resolve desktop settings directory: no home directory");
  EXPECT_EQ(shell::save_settings(app, {}).error(), "Unable to resolve desktop settings directory: no home directory");
  EXPECT_EQ(shell::load_settings(app), DesktopSettings{});
  // Clears the injected failure so that the later steps get past resolving the directory.
  app.recorder().succeed("config_dir");

  // A regular file named blocker makes creating blocker/config fail with the system's "Not a
  // directory" text.
  ASSERT_TRUE(base::fs::write_file_atomic(app.root() / "blocker", "x"));
  app.set_config_dir(app.root() / "blocker" / "config");
  EXPECT_EQ(shell::save_settings(app, {}).error(), "Unable to create desktop settings directory: Not a directory");

  app.set_config_dir(app.root() / "config");
  // A directory at the file's path makes the final write fail; the last check shows that the
  // temporary written first is gone.
  stdfs::create_directories(file());
  EXPECT_EQ(shell::save_settings(app, {}).error(), "Unable to write desktop settings: Is a directory");
  EXPECT_EQ(dir_names(), std::vector<std::string>{"desktop-settings.json"});  // no temporary left
}

// Eight threads each save twenty times, each with a route of its own; the file must end up as one
// whole record from one of them.
TEST_F(SettingsFile, saves_at_the_same_moment_leave_one_complete_file) {
  std::vector<std::thread> savers;
  for (int t = 0; t < 8; ++t) {
    savers.emplace_back([&, t] {
      // Each route is "/route-" plus one digit plus 500 'x', 7 + 1 + 500 = 508 characters, so a
      // mixed or torn write would change the length checked below.
      const DesktopSettings mine{t % 2 == 0, false, t % 3 == 0, "/route-" + std::to_string(t) + std::string(500, 'x')};
      // ASSERT here returns only from the lambda; the failure is still recorded against the test.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(shell::save_settings(app, mine));
    });
  }
  for (auto& s : savers) s.join();
  // Parses the raw text with the desktop parser rather than load_settings, so a damaged record
  // shows its parse error instead of quietly giving defaults.
  const auto loaded = desktop::read_desktop_settings(read_back());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->last_route.starts_with("/route-"));
  EXPECT_EQ(loaded->last_route.size(), 7 + 1 + 500u);
  EXPECT_EQ(dir_names(), std::vector<std::string>{"desktop-settings.json"});
}

// A patch on an app with a main window and a tray "main".
class SettingsPatch : public SettingsFile {
 protected:
  SettingsPatch() {
    window = app.add_window("main");
    tray = app.add_tray("main");
  }

  // Runs the patch against the fixture's app and state.
  base::Result<DesktopSettings> apply(const DesktopSettingsPatch& patch) {
    return shell::apply_desktop_settings_patch(app, state, patch);
  }
  DesktopSettings live() { return *state.settings.lock(); }
  // The event detail is the compact JSON of the settings response, the form the page receives.
  std::string detail(const DesktopSettings& s) {
    return base::json::compact(desktop::to_json(desktop::settings_response(s))).value();
  }
  // The expected file text, produced by the writer that save also uses.
  std::string saved_file(const DesktopSettings& s) { return desktop::write_desktop_settings(s).value(); }

  desktop::DesktopState state;
  std::shared_ptr<fake::Window> window;
  std::shared_ptr<fake::TrayIcon> tray;
};

// The recorded create_menu call lists the menu's item ids in order.
constexpr const char* kMenuIds = "create_menu open,start_with_windows,start_minimized,close_to_tray,quit";

// The file write is not a recorded call, so it is checked by content; the recorded calls show
// login item, menu build, set_menu on tray "main", then one eval.
TEST_F(SettingsPatch, effects_come_in_order_login_item_file_tray_pages) {
  const auto r = apply({.start_with_windows = true, .start_minimized = true, .close_to_tray = std::nullopt});
  ASSERT_TRUE(r) << r.error();
  const DesktopSettings expected{true, true, true, "/trade"};
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(live(), expected);
  EXPECT_EQ(app.calls(), (std::vector<std::string>{
                             "login_item.enable",
                             kMenuIds,
                             "tray.main.set_menu",
                             "webview.main.eval " + event_script(detail(expected)),
                         }));
  EXPECT_EQ(read_back(), saved_file(expected));
  EXPECT_EQ(
      window->fake_webview().scripts(),
      std::vector<std::string>{
          "window.dispatchEvent(new CustomEvent('qel-desktop-settings-changed', { detail: "
          R"({"available":true,"platform":"linux","startWithWindows":true,"startMinimized":true,"closeToTray":true})"
          " }));"});

  // The tray shows the new menu, and the slot holds that menu's check items.
  const auto shown = tray->menu();
  ASSERT_TRUE(shown);
  auto items = state.tray_menu_items.lock();
  ASSERT_TRUE(*items);
  // The slot's start_minimized entry must equal the item the shown menu finds under that id.
  EXPECT_EQ((*items)->start_minimized, shown->item("start_minimized"));
  // The start_minimized item is enabled here because start_with_windows is now on.
  EXPECT_TRUE((*items)->start_minimized->is_enabled().value());
  EXPECT_TRUE((*items)->start_with_windows->is_checked().value());
}

struct FlagCase {
  const char* name;
  DesktopSettings before;
  DesktopSettingsPatch patch;
  DesktopSettings after;
  std::vector<std::string> login_calls;
};

// Start minimized can only be on together with start at login. Turning start at login off clears
// start minimized and always disables the login item, even when it was already off. A patch with
// no start_with_windows value makes no login call. Every row still saves, sets the tray menu once
// and evaluates once.
TEST_F(SettingsPatch, flag_rules_table) {
  const FlagCase cases[] = {
      {"start minimized needs start at login",
       {false, false, true, "/r"},
       {std::nullopt, true, std::nullopt},
       {false, false, true, "/r"},
       {}},
      {"start at login off clears start minimized and disables even when off",
       {true, true, true, "/r"},
       {false, std::nullopt, std::nullopt},
       {false, false, true, "/r"},
       {"login_item.disable"}},
      {"already off is disabled again",
       {false, false, true, "/r"},
       {false, std::nullopt, std::nullopt},
       {false, false, true, "/r"},
       {"login_item.disable"}},
      {"both on",
       {false, false, true, "/r"},
       {true, true, std::nullopt},
       {true, true, true, "/r"},
       {"login_item.enable"}},
      {"off with start minimized on in the same patch",
       {true, false, true, "/r"},
       {false, true, std::nullopt},
       {false, false, true, "/r"},
       {"login_item.disable"}},
      {"start minimized off alone",
       {true, true, true, "/r"},
       {std::nullopt, false, std::nullopt},
       {true, false, true, "/r"},
       {}},
      {"close to tray alone",
       {true, true, true, "/r"},
       {std::nullopt, std::nullopt, false},
       {true, true, false, "/r"},
       {}},
  };
  // Each row starts from its own settings and an empty recorder, so the counts below are per row.
  for (const auto& c : cases) {
    *state.settings.lock() = c.before;
    app.recorder().clear();
    const auto r = apply(c.patch);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.after) << c.name;
    EXPECT_EQ(live(), c.after) << c.name;
    EXPECT_EQ(app.recorder().calls_starting_with("login_item."), c.login_calls) << c.name;
    EXPECT_EQ(read_back(), saved_file(c.after)) << c.name;
    EXPECT_EQ(app.recorder().calls_starting_with("tray.main.set_menu").size(), 1u) << c.name;
    EXPECT_EQ(app.recorder().calls_starting_with("webview.main.eval").size(), 1u) << c.name;
  }
}

// A null startWithWindows reads as an absent value, so no login item call is made.
TEST_F(SettingsPatch, a_null_flag_read_from_json_leaves_the_login_item_alone) {
  const auto patch =
      desktop::read_desktop_settings_patch(base::json::parse_strict(R"({"startWithWindows":null})").value());
  ASSERT_TRUE(patch);
  ASSERT_TRUE(apply(*patch));
  EXPECT_TRUE(app.recorder().calls_starting_with("login_item.").empty());
  // An empty patch still writes the file, rebuilds the menu and announces.
  EXPECT_EQ(read_back(), kDefaultsFile);
  // The three calls are create_menu, set_menu and the eval.
  EXPECT_EQ(app.calls().size(), 3u);
}

// Memory is patched before the login item call, so after that call fails the state holds
// start_with_windows true while the file keeps the defaults.
TEST_F(SettingsPatch, a_login_item_failure_stops_before_the_file_but_memory_is_patched) {
  write_file(kDefaultsFile);
  app.fail("login_item.enable", "autostart folder is read-only");
  const auto r = apply({.start_with_windows = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unable to enable Start at login: autostart folder is read-only");
  EXPECT_EQ(app.calls(), std::vector<std::string>{"login_item.enable"});
  EXPECT_EQ(read_back(), kDefaultsFile);
  const auto got = shell::desktop_settings_get(state);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->start_with_windows);

  // Disabling has its own error prefix.
  app.fail("login_item.disable", "gone");
  EXPECT_EQ(apply({.start_with_windows = false}).error(), "Unable to disable Start at login: gone");
}

// The login item is switched before the save, so when the config directory fails it stays enabled
// and the tray and page steps are skipped.
TEST_F(SettingsPatch, a_save_failure_stops_before_the_tray_with_the_login_item_switched) {
  app.fail("config_dir", "no home directory");
  const auto r = apply({.start_with_windows = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unable to resolve desktop settings directory: no home directory");
  EXPECT_EQ(app.calls(), std::vector<std::string>{"login_item.enable"});
  EXPECT_TRUE(app.login_item().is_enabled().value());
}

// Building the menu fails after the file is written and before set_menu or any eval; later,
// set_menu fails after the build and the tray item slot stays empty.
TEST_F(SettingsPatch, tray_failures_are_reported_after_the_file_and_skip_the_pages) {
  app.fail("create_menu", "menu refused");
  const auto built = apply({.close_to_tray = false});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Unable to build tray menu: menu refused");
  EXPECT_EQ(read_back(), saved_file({false, false, false, "/trade"}));
  EXPECT_EQ(app.calls(), std::vector<std::string>{kMenuIds});
  app.recorder().succeed("create_menu");

  app.recorder().clear();
  app.fail("tray.main.set_menu", "tray gone");
  const auto set = apply({.close_to_tray = true});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Unable to update tray menu: tray gone");
  EXPECT_EQ(app.calls(), (std::vector<std::string>{kMenuIds, "tray.main.set_menu"}));
  EXPECT_FALSE(*state.tray_menu_items.lock());
}

// The tray item slot is locked only after set_menu, so with it poisoned the new menu is already
// set when the error comes back, and no eval follows.
TEST_F(SettingsPatch, a_poisoned_tray_slot_fails_after_setting_the_menu) {
  poison(state.tray_menu_items);
  const auto r = apply({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Desktop tray menu lock is unavailable");
  EXPECT_EQ(app.calls(), (std::vector<std::string>{kMenuIds, "tray.main.set_menu"}));
}

// The settings slot is locked before any effect, so poisoning it gives no call and no file, and
// get and set fail with the same message.
TEST_F(SettingsPatch, a_poisoned_settings_slot_changes_nothing) {
  poison(state.settings);
  const auto r = apply({.start_with_windows = true, .close_to_tray = false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Desktop settings lock is unavailable");
  EXPECT_TRUE(app.calls().empty());
  EXPECT_FALSE(stdfs::exists(file()));
  EXPECT_EQ(shell::desktop_settings_get(state).error(), "Desktop settings lock is unavailable");
  EXPECT_EQ(shell::desktop_settings_set(app, state, {}).error(), "Desktop settings lock is unavailable");
}

// With no tray named "main" no menu is built; every window is sent the event, and one window's
// failed eval neither stops the next nor fails the result.
TEST_F(SettingsPatch, without_a_tray_the_menu_step_is_skipped_and_every_window_hears_of_it) {
  fake::App bare;
  desktop::DesktopState bare_state;
  auto main = bare.add_window("main");
  auto other = bare.add_window("other");
  bare.fail("webview.main.eval", "page gone");
  // desktop_settings_set returns the response form, not the raw settings.
  const auto r = shell::desktop_settings_set(bare, bare_state, {.close_to_tray = false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, desktop::settings_response({false, false, false, "/trade"}));
  EXPECT_EQ(bare.recorder().calls_starting_with("create_menu").size(), 0u);
  EXPECT_EQ(bare.recorder().calls_starting_with("webview.").size(), 2u);
  EXPECT_TRUE(main->fake_webview().scripts().empty());
  EXPECT_EQ(other->fake_webview().scripts().size(), 1u);
}

// From another thread, the window and tray work goes through the fake's post-and-wait once; a call
// made on the main thread leaves the counter at 1.
TEST_F(SettingsPatch, a_patch_from_another_thread_does_its_window_and_tray_work_through_the_main_thread) {
  base::Result<DesktopSettings> r = base::fail("not run");
  std::thread engine([&] { r = apply({.close_to_tray = false}); });
  engine.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(app.waits_from_other_threads(), 1);
  ASSERT_TRUE(apply({.close_to_tray = true}));
  EXPECT_EQ(app.waits_from_other_threads(), 1);  // the main thread does it itself
}

}  // namespace
