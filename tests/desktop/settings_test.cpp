/*
 * Checks the desktop settings helpers against tables: reading a settings patch from JSON, building
 * the settings response, and applying a patch to stored settings. The patch holds three optional
 * flags in the order start at login, start minimized, close to tray. The JSON may give them as an
 * object with optional keys or as an array of exactly three values. Applying a patch keeps start
 * minimized on only while start at login is on, and never touches the stored route.
 */
#include "desktop/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json/read.h"
#include "base/json/write.h"

namespace {

TEST(SettingsReaders, patch_reader_table) {
  struct Case {
    std::string text;
    // For example, "1/-/0" means start at login is on, start minimized is absent and close to tray
    // is off.
    std::string expected;  // "a/b/c" with 1, 0 or - per flag, or the error
  };
  // A null value counts as absent and unknown keys are ignored; array positions follow the flag
  // order, and any length other than three is an error.
  const Case cases[] = {
      {R"({})", "-/-/-"},
      {R"({"startWithWindows":null,"closeToTray":false,"other":[1]})", "-/-/0"},
      {R"([true,null,false])", "1/-/0"},
      {R"({"closeToTray":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"([true,false])", "invalid length 2, expected struct DesktopSettingsPatch with 3 elements"},
      {R"([true,false,null,null])", "invalid length 4, expected struct DesktopSettingsPatch with 3 elements"},
      {R"("bogus")", "invalid type: string \"bogus\", expected struct DesktopSettingsPatch"},
      {R"({"startMinimized":true,"startMinimized":false})", "duplicate field startMinimized"},
  };
  const auto flag = [](const std::optional<bool>& b) { return b ? (*b ? "1" : "0") : "-"; };
  for (const auto& c : cases) {
    const auto value = base::json::parse_strict(c.text);
    // Only the duplicate-key row may fail at parsing; any other parse failure means a broken
    // fixture, and the test stops there.
    ASSERT_TRUE(value || c.expected.starts_with("duplicate")) << c.text;
    std::string got;
    if (!value) {
      got = value.error();
    } else if (auto p = desktop::read_desktop_settings_patch(*value)) {
      // Formats the flags in the same order as the expected strings: start at login, start
      // minimized, close to tray.
      got = std::string(flag(p->start_with_windows)) + "/" + flag(p->start_minimized) + "/" + flag(p->close_to_tray);
    } else {
      got = p.error();
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(SettingsReaders, the_response_never_shows_the_route) {
  // The fourth field is the stored route; the expected JSON leaves it out and adds the fields
  // available and platform.
  const auto response = desktop::settings_response({true, true, false, "/secret"});
  EXPECT_EQ(
      base::json::compact(desktop::to_json(response)).value(),
      R"({"available":true,"platform":"linux","startWithWindows":true,"startMinimized":true,"closeToTray":false})");
}

TEST(SettingsRule, flag_rules_table) {
  using desktop::DesktopSettings;
  struct Case {
    const char* name;
    DesktopSettings before;
    desktop::DesktopSettingsPatch patch;
    DesktopSettings after;
  };
  // Start minimized is applied only if start at login ends up on, whether that comes from the
  // stored settings or from the same patch. Turning start at login off also clears start
  // minimized. Close to tray and the route change independently of both.
  const Case cases[] = {
      {"start minimized needs start at login",
       {false, false, true, "/r"},
       {std::nullopt, true, std::nullopt},
       {false, false, true, "/r"}},
      {"start at login off clears start minimized",
       {true, true, true, "/r"},
       {false, std::nullopt, std::nullopt},
       {false, false, true, "/r"}},
      {"both on", {false, false, true, "/r"}, {true, true, std::nullopt}, {true, true, true, "/r"}},
      {"off with start minimized on in the same patch",
       {true, false, true, "/r"},
       {false, true, std::nullopt},
       {false, false, true, "/r"}},
      {"start minimized off alone",
       {true, true, true, "/r"},
       {std::nullopt, false, std::nullopt},
       {true, false, true, "/r"}},
      {"close to tray alone", {true, true, true, "/r"}, {std::nullopt, std::nullopt, false}, {true, true, false, "/r"}},
      {"an empty patch keeps everything", {true, true, false, "/r"}, {}, {true, true, false, "/r"}},
  };
  // The result is compared whole, so the route must come through the patch unchanged.
  for (const auto& c : cases) EXPECT_EQ(desktop::patch_desktop_settings(c.before, c.patch), c.after) << c.name;
}

}  // namespace
