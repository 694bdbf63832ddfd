/*
 * Tests the main window behaviour in shell/window. It covers the close decision made from
 * close-to-tray, the quitting flag and whether a tray host shows the icon; it also covers showing
 * and hiding, the deferred maximize, title syncing, and reading and rewriting the saved
 * window-state JSON. The MainWindow fixture gives a fake app with a window and a tray named
 * "main". manage_state creates the shared DesktopState; tests that never call it pass a null state
 * to the code under test. Effects are checked through the fake's recorded call strings, and the
 * state file is ".window-state.json" in the fake's config directory.
 */
#include "shell/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop_state.h"
#include "fake_app.h"
#include "helpers.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MainWindow : public ::testing::Test {
 protected:
  // The tray icon is shown (the fake's tray has a host) unless a test says otherwise.
  void SetUp() override {
    window = app.add_window("main");
    tray = app.add_tray("main");
  }

  // Replaces the fixture's state on each call; deferred marks a maximize as pending for the first
  // show.
  std::shared_ptr<desktop::DesktopState> manage_state(bool close_to_tray = true, bool deferred = false) {
    desktop::DesktopSettings settings;
    settings.close_to_tray = close_to_tray;
    state = std::make_shared<desktop::DesktopState>(
        settings, deferred ? desktop::DeferredMaximize::Yes : desktop::DeferredMaximize::No);
    return state;
  }

  std::filesystem::path state_file() { return *app.config_dir() / ".window-state.json"; }

  void write_state_file(const std::string& text) {
    std::filesystem::create_directories(*app.config_dir());
    // Binary mode keeps the bytes exactly as given, with no line-ending conversion.
    std::ofstream(state_file(), std::ios::binary) << text;
  }

  std::string read_state_file() {
    std::ifstream in(state_file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fake::App app;
  std::shared_ptr<fake::Window> window;
  std::shared_ptr<fake::TrayIcon> tray;
  std::shared_ptr<desktop::DesktopState> state;
};

// With a null state the close goes ahead and nothing is recorded.
TEST_F(MainWindow, closing_without_the_state_lets_the_window_close) {
  EXPECT_EQ(shell::handle_main_window_event(app, state.get(), *window), platform::CloseDecision::Close);
  EXPECT_THAT(app.calls(), IsEmpty());
}

// A poisoned settings slot counts as close to tray and a poisoned quitting flag as not quitting;
// Prevent always comes with exactly one hide of the main window.
TEST_F(MainWindow, closing_follows_close_to_tray_and_quitting_with_poisoned_slots_falling_back) {
  enum class Poisoned { None, Quitting, Settings };
  struct Row {
    bool close_to_tray;
    bool quitting;
    Poisoned poisoned;
    platform::CloseDecision decision;
  } rows[] = {
      {true, false, Poisoned::None, platform::CloseDecision::Prevent},
      {false, false, Poisoned::None, platform::CloseDecision::Close},
      {true, true, Poisoned::None, platform::CloseDecision::Close},
      {false, true, Poisoned::None, platform::CloseDecision::Close},
      {false, false, Poisoned::Settings, platform::CloseDecision::Prevent},  // counts as close to tray
      {true, true, Poisoned::Quitting, platform::CloseDecision::Prevent},    // counts as not quitting
      {false, true, Poisoned::Quitting, platform::CloseDecision::Close},
  };
  for (const auto& row : rows) {
    // Each row uses its own app and state, which shadow the fixture's, so a poisoned slot does not
    // carry over into the next row.
    fake::App app;
    auto window = app.add_window("main");
    app.add_tray("main");
    desktop::DesktopSettings settings;
    settings.close_to_tray = row.close_to_tray;
    auto state = std::make_shared<desktop::DesktopState>(settings);
    *state->quitting.lock() = row.quitting;
    if (row.poisoned == Poisoned::Quitting) shell_test::poison(state->quitting);
    if (row.poisoned == Poisoned::Settings) shell_test::poison(state->settings);

    auto decision = shell::handle_main_window_event(app, state.get(), *window);
    EXPECT_EQ(decision, row.decision) << row.close_to_tray << row.quitting << static_cast<int>(row.poisoned);
    if (row.decision == platform::CloseDecision::Prevent)
      EXPECT_THAT(app.calls(), ElementsAre("window.main.hide"));
    else
      EXPECT_THAT(app.calls(), IsEmpty());
  }
}

// quit_app sets quitting before exiting with 0, so the close that follows is let through instead
// of hidden.
TEST_F(MainWindow, quitting_sets_the_flag_and_exits_with_code_0_so_a_close_is_not_hidden) {
  manage_state(/*close_to_tray=*/true);
  shell::quit_app(app, state.get());
  EXPECT_THAT(app.calls(), ElementsAre("exit 0"));
  EXPECT_TRUE(*state->quitting.lock());
  EXPECT_EQ(shell::handle_main_window_event(app, state.get(), *window), platform::CloseDecision::Close);
}

// Neither a null state nor poisoned quitting and crash_registration slots stop the exit call.
TEST_F(MainWindow, quitting_goes_on_with_a_poisoned_flag_or_without_the_state) {
  shell::quit_app(app, state.get());
  manage_state();
  shell_test::poison(state->quitting);
  shell_test::poison(state->crash_registration);
  shell::quit_app(app, state.get());
  EXPECT_THAT(app.calls(), ElementsAre("exit 0", "exit 0"));
}

// Show, unminimize and set_focus are each attempted even after show fails.
TEST_F(MainWindow, showing_runs_every_step_even_when_one_fails) {
  app.fail("window.main.show", "gone");
  shell::show_main_window(app, state.get());
  EXPECT_THAT(app.calls(), ElementsAre("window.main.show", "window.main.unminimize", "window.main.set_focus"));
}

TEST_F(MainWindow, hide_to_tray_hides_and_a_later_open_shows_and_focuses_again) {
  shell::desktop_window_hide_to_tray(app);
  EXPECT_FALSE(window->is_visible());
  shell::desktop_window_open(app, state.get());
  EXPECT_TRUE(window->is_visible());
  EXPECT_THAT(app.calls(),
              ElementsAre("window.main.hide", "window.main.show", "window.main.unminimize", "window.main.set_focus"));
}

// Hidden, the window could come back only through the tray icon or a second
// launch: with no status area showing the icon, it is minimized instead.
TEST_F(MainWindow, without_a_tray_host_a_close_and_hide_to_tray_minimize_and_a_host_hides_again) {
  // Every row shares this state with close_to_tray true; each row builds its own app.
  manage_state(/*close_to_tray=*/true);
  struct Row {
    const char* world;
    bool tray;
    bool host;
    const char* effect;
  } rows[] = {
      {"a host shows the icon", true, true, "window.main.hide"},
      {"no host", true, false, "window.main.minimize"},
      {"no tray icon at all", false, false, "window.main.minimize"},
  };
  // The close and hide_to_tray have the same effect in each row: hide when a host shows the icon,
  // minimize when there is no host or no tray at all.
  for (const auto& row : rows) {
    fake::App app;
    auto window = app.add_window("main");
    if (row.tray) app.add_tray("main")->set_host(row.host);
    EXPECT_EQ(shell::handle_main_window_event(app, state.get(), *window), platform::CloseDecision::Prevent)
        << row.world;
    shell::desktop_window_hide_to_tray(app);
    EXPECT_THAT(app.calls(), ElementsAre(row.effect, row.effect)) << row.world;
    EXPECT_EQ(window->is_visible(), !row.host) << row.world;
    EXPECT_EQ(window->minimized(), !row.host) << row.world;
  }

  // The host comes and goes while the program runs: each close asks anew.
  tray->set_host(false);
  EXPECT_EQ(shell::handle_main_window_event(app, state.get(), *window), platform::CloseDecision::Prevent);
  shell::show_main_window(app, state.get());
  EXPECT_FALSE(window->minimized());
  tray->set_host(true);
  EXPECT_EQ(shell::handle_main_window_event(app, state.get(), *window), platform::CloseDecision::Prevent);
  EXPECT_THAT(app.calls(), ElementsAre("window.main.minimize", "window.main.show", "window.main.unminimize",
                                       "window.main.set_focus", "window.main.hide"));
}

// A hidden window with no status area to bring it back from is shown again,
// minimized; a visible one, a host that comes and a quit in progress leave
// the window as it is.
TEST_F(MainWindow, a_tray_host_going_away_shows_a_hidden_window_minimized) {
  struct Row {
    const char* world;
    bool hidden;
    bool host;
    bool quitting;
    bool deferred_maximize;
    std::vector<std::string> calls;
  } rows[] = {
      {"hidden, no host", true, false, false, false, {"window.main.minimize", "window.main.show"}},
      {"hidden, no host, a maximize put off",
       true,
       false,
       false,
       true,
       {"window.main.minimize", "window_state.restore main " + std::to_string(platform::kStateMaximized),
        "window.main.show"}},
      {"hidden, a host", true, true, false, false, {}},
      {"shown, no host", false, false, false, false, {}},
      {"hidden, no host, quitting", true, false, true, false, {}},
  };
  // A window shown again is minimized first, and a pending maximize is restored just before show;
  // no row leaves the maximize pending.
  for (const auto& row : rows) {
    fake::App app;
    auto window = app.add_window("main");
    auto state = std::make_shared<desktop::DesktopState>(
        desktop::DesktopSettings{},
        row.deferred_maximize ? desktop::DeferredMaximize::Yes : desktop::DeferredMaximize::No);
    *state->quitting.lock() = row.quitting;
    if (row.hidden) (void)window->hide();
    app.recorder().clear();
    shell::handle_tray_host_change(app, state.get(), row.host);
    EXPECT_EQ(app.calls(), row.calls) << row.world;
    // Any recorded call means that the window was shown again, minimized.
    const bool shown_minimized = !row.calls.empty();
    EXPECT_EQ(window->is_visible(), !row.hidden || shown_minimized) << row.world;
    EXPECT_EQ(window->minimized(), shown_minimized) << row.world;
    EXPECT_FALSE(*state->deferred_maximize.lock()) << row.world;
  }
}

// Without a window named "main", showing and hiding record nothing.
TEST(MainWindowMissing, window_operations_do_nothing_without_the_window) {
  fake::App app;
  desktop::DesktopState state;
  shell::show_main_window(app, &state);
  shell::desktop_window_hide_to_tray(app);
  EXPECT_THAT(app.calls(), IsEmpty());
}

// Only the first show restores the maximized state, between unminimize and set_focus, and it
// clears the pending flag, so the second show does not.
TEST_F(MainWindow, a_deferred_maximize_is_applied_by_the_first_show_only) {
  manage_state(true, /*deferred=*/true);
  shell::show_main_window(app, state.get());
  shell::show_main_window(app, state.get());
  EXPECT_THAT(app.calls(), ElementsAre("window.main.show", "window.main.unminimize",
                                       "window_state.restore main " + std::to_string(platform::kStateMaximized),
                                       "window.main.set_focus", "window.main.show", "window.main.unminimize",
                                       "window.main.set_focus"));
  EXPECT_FALSE(*state->deferred_maximize.lock());
}

// A poisoned pending flag means no restore call.
TEST_F(MainWindow, a_poisoned_deferred_maximize_does_nothing) {
  manage_state(true, /*deferred=*/true);
  shell_test::poison(state->deferred_maximize);
  shell::restore_deferred_maximize(app, state.get(), *window);
  EXPECT_THAT(app.calls(), IsEmpty());
}

// Trimming removes Unicode white space such as ideographic, no-break and em spaces and the line
// separator, but not zero-width space. A title that trims to nothing keeps the previous title: the
// "" row follows the row that set "Markets".
TEST_F(MainWindow, the_title_follows_the_trimmed_page_title_and_ignores_blank_ones) {
  struct Row {
    const char* page_title;
    const char* window_title;
  } rows[] = {
      {"Trade", "Trade"},
      {"  Trade BTC  ", "Trade BTC"},
      {"\u3000\u00a0Markets\n\t", "Markets"},
      {"", "Markets"},
      {"   ", "Markets"},
      {"\u2003\u2028\u00a0", "Markets"},
      {"\u200bZero width stays\u200b", "\u200bZero width stays\u200b"},
  };
  for (const auto& row : rows) {
    shell::sync_window_title(*window, row.page_title);
    EXPECT_EQ(window->title(), row.window_title) << '"' << row.page_title << '"';
  }
}

// Only a JSON boolean at main.maximized counts; strings, numbers, other shapes, trailing text,
// truncated or empty files and a failing config_dir all give false.
TEST_F(MainWindow, the_saved_maximized_flag_is_read_only_from_a_boolean_of_main) {
  struct Row {
    const char* file;  // nullptr: no file
    bool maximized;
  } rows[] = {
      {nullptr, false},
      {R"({"main":{"maximized":true,"width":1440}})", true},
      {R"({"main":{"maximized":false}})", false},
      {R"({"main":{"maximized":"true"}})", false},
      {R"({"main":{"maximized":1}})", false},
      {R"({"main":{}})", false},
      {R"({"other":{"maximized":true}})", false},
      {R"({"main":[true]})", false},
      {R"([{"maximized":true}])", false},
      {R"({"main":{"maximized":true}} x)", false},
      {R"({"main":{"maximized":tru)", false},
      {"", false},
  };
  for (const auto& row : rows) {
    // Removes any file left by the previous row, so that the nullptr row really has no file.
    std::filesystem::remove(state_file());
    if (row.file) write_state_file(row.file);
    EXPECT_EQ(shell::main_window_saved_maximized(app), row.maximized) << (row.file ? row.file : "<no file>");
  }
  write_state_file(R"({"main":{"maximized":true}})");
  app.fail("config_dir", "no home");
  EXPECT_FALSE(shell::main_window_saved_maximized(app));
  EXPECT_EQ(shell::window_state_path(app), std::nullopt);
}

// The whole text is parsed and main.maximized set to true, then written with keys sorted at every
// level, two-space indent and no final line feed. A non-boolean maximized is replaced. Anything
// but a single object with an object at "main" gives nullopt.
TEST(WindowStateRewrite, sets_main_maximized_with_sorted_keys_two_spaces_and_no_final_line_feed) {
  auto rewritten = shell::window_state_with_main_maximized(
      R"({"main":{"width":1440,"height":960,"x":-8,"y":0,"prev_x":10,"prev_y":20,"maximized":false,)"
      R"("visible":false,"decorated":true,"fullscreen":false},"aux":{"z":[],"a":{}}})");
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten,
            "{\n"
            "  \"aux\": {\n"
            "    \"a\": {},\n"
            "    \"z\": []\n"
            "  },\n"
            "  \"main\": {\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false,\n"
            "    \"height\": 960,\n"
            "    \"maximized\": true,\n"
            "    \"prev_x\": 10,\n"
            "    \"prev_y\": 20,\n"
            "    \"visible\": false,\n"
            "    \"width\": 1440,\n"
            "    \"x\": -8,\n"
            "    \"y\": 0\n"
            "  }\n"
            "}");
  EXPECT_EQ(shell::window_state_with_main_maximized(R"({"main":{}})"),
            "{\n  \"main\": {\n    \"maximized\": true\n  }\n}");
  EXPECT_EQ(shell::window_state_with_main_maximized(R"({"main":{"maximized":"no"}})"),
            "{\n  \"main\": {\n    \"maximized\": true\n  }\n}");
  for (const char* unusable :
       {"", "not json", R"({"main":1})", R"({"main":[]})", R"({"other":{}})", "[]", R"({"main":{}} {})"})
    EXPECT_EQ(shell::window_state_with_main_maximized(unusable), std::nullopt) << unusable;
}

// Writes maximized back only while the maximize is still pending. With no state the file stays as
// it is; while pending it is rewritten and the flag is left set; after the first show clears the
// flag it is left alone.
TEST_F(MainWindow, exit_writes_the_deferred_maximize_back_only_while_it_is_still_pending) {
  const std::string saved = R"({"main":{"maximized":false,"width":1440}})";
  const std::string expected = "{\n  \"main\": {\n    \"maximized\": true,\n    \"width\": 1440\n  }\n}";

  shell::keep_deferred_maximize_after_exit(app, state.get());  // no state: nothing
  write_state_file(saved);
  shell::keep_deferred_maximize_after_exit(app, state.get());
  EXPECT_EQ(read_state_file(), saved);

  manage_state(true, /*deferred=*/true);
  shell::keep_deferred_maximize_after_exit(app, state.get());
  EXPECT_EQ(read_state_file(), expected);
  EXPECT_TRUE(*state->deferred_maximize.lock()) << "read without clearing";

  write_state_file(saved);
  shell::show_main_window(app, state.get());  // the first show takes the deferred maximize
  shell::keep_deferred_maximize_after_exit(app, state.get());
  EXPECT_EQ(read_state_file(), saved);
}

// No file is created, unusable content stays byte for byte, and a poisoned flag skips the rewrite
// even for a usable file.
TEST_F(MainWindow, exit_leaves_unusable_or_missing_window_state_files_alone) {
  manage_state(true, /*deferred=*/true);
  shell::keep_deferred_maximize_after_exit(app, state.get());
  EXPECT_FALSE(std::filesystem::exists(state_file())) << "no file is created";

  for (const char* unusable : {"{not json", R"({"main":true})", R"({"window":{"maximized":false}})"}) {
    write_state_file(unusable);
    shell::keep_deferred_maximize_after_exit(app, state.get());
    EXPECT_EQ(read_state_file(), unusable);
  }

  write_state_file(R"({"main":{}})");
  shell_test::poison(state->deferred_maximize);
  shell::keep_deferred_maximize_after_exit(app, state.get());
  EXPECT_EQ(read_state_file(), R"({"main":{}})");
}

}  // namespace
