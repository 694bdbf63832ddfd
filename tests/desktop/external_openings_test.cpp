/*
 * Drives one desktop::ExternalOpenThrottle through a table of timed steps, and checks each step's
 * answer. A row with a press time reports user input through note_input. Any other row asks open
 * for a URL and compares the HeldBack it returns with the row's, where nullopt means the opening
 * went ahead. The throttle is shared by all rows, so each row sees the state that every earlier
 * row left, and moving a row changes what the rows after it must expect.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "desktop/external_links.h"

namespace {

using namespace std::chrono_literals;
using desktop::HeldBack;
using desktop::WithoutInput;
using Target = platform::UserInput::Target;

// Every opening outside crosses the record: the user's last press allows one,
// and what nothing of the user's allows is refused (a new window) or limited
// (a navigation, the sign-in page). Each row is one step at its time.
TEST(ExternalOpenings, each_press_in_the_page_allows_one_opening_within_five_seconds) {
  // Every time handed to the throttle is t0 plus a row's offset, so the gaps between rows set what
  // is tested. For example, a press at 20s with an opening at 25s is refused, while a press at 30s
  // with an opening at 34.999s is allowed.
  const auto t0 = std::chrono::steady_clock::now();
  // Short names for the two policies: a new window with no press allowing it is refused outright,
  // while a navigation is let through under a limit.
  constexpr auto Window = WithoutInput::OpensNothing;
  constexpr auto Navigation = WithoutInput::OpensUnderLimit;
  struct Row {
    const char* what;
    std::chrono::steady_clock::duration at;
    // A report of the press made at `press_at`, or an opening of `url`.
    std::optional<std::chrono::steady_clock::duration> press_at;
    // A press reported as Target::Unknown allows nothing on its own: the open at 1s is refused
    // until a Target::Page report for the same press arrives.
    Target target = Target::Unknown;
    const char* url = nullptr;
    // Rows that leave this out are judged as new-window openings.
    WithoutInput without = Window;
    // Empty means the opening is expected to go through; a value is the reason it is expected to
    // be held back.
    std::optional<HeldBack> held = std::nullopt;
  } rows[] = {
      {"nothing pressed yet", 0s, {}, {}, "https://a.example/1", Window, HeldBack::NoInput},
      {"a press", 1s, 1s, Target::Unknown},
      {"its document not known yet", 1s, {}, {}, "https://a.example/1", Window, HeldBack::NoInput},
      {"the page's", 1s, 1s, Target::Page},
      {"the first opening", 3s, {}, {}, "https://a.example/1", Window},
      {"a second on the same press", 3s, {}, {}, "https://a.example/2", Window, HeldBack::NoInput},
      {"a navigation on the spent press falls under the limit", 3s, {}, {}, "https://a.example/3", Navigation},
      {"and the limit holds for the next", 4s, {}, {}, "https://a.example/4", Navigation, HeldBack::NoInput},
      {"a new press", 5s, 5s, Target::Unknown},
      {"the page's", 5s, 5s, Target::Page},
      {"held back for its address, it spends nothing",
       6s,
       {},
       {},
       "https://a.example/1",
       Window,
       HeldBack::SameAddress},
      {"so another address still opens", 6s, {}, {}, "https://a.example/5", Window},
      {"a press in the page", 20s, 20s, Target::Page},
      {"five seconds on it allows nothing", 25s, {}, {}, "https://a.example/6", Window, HeldBack::NoInput},
      {"a press in the page", 30s, 30s, Target::Page},
      {"just under five seconds it does", 34s + 999ms, {}, {}, "https://a.example/6", Window},
      {"a press in the page", 40s, 40s, Target::Page},
      {"then one in a frame: the last press is what counts", 41s, 41s, Target::Frame},
      {"so nothing opens", 42s, {}, {}, "https://a.example/7", Window, HeldBack::NoInput},
      {"and a navigation is one no one asked for", 42s, {}, {}, "https://a.example/7", Navigation},
      {"a late report of the earlier press changes nothing", 42s, 40s, Target::Page},
      {"still nothing", 43s, {}, {}, "https://a.example/8", Window, HeldBack::NoInput},
      {"a press in the page", 50s, 50s, Target::Page},
      {"the page's own navigation within the five seconds spends it", 52s, {}, {}, "https://a.example/9", Navigation},
      {"the same address without a press, after the limit, is held for its address",
       60s,
       {},
       {},
       "https://a.example/9",
       Navigation,
       HeldBack::SameAddress},
      {"another address then goes", 60s, {}, {}, "https://a.example/10", Navigation},
  };
  // A single throttle lives across the whole loop, so presses and spent allowances carry from row
  // to row.
  desktop::ExternalOpenThrottle openings;
  for (const auto& row : rows) {
    // A press row hands over press_at and not at, so the late report at 42s still carries the
    // earlier 40s time of the press it describes.
    if (row.press_at) {
      openings.note_input({t0 + *row.press_at, row.target});
      continue;
    }
    // row.what is printed on a mismatch to point at the failing step.
    EXPECT_EQ(openings.open(row.url, t0 + row.at, row.without), row.held) << row.what;
  }
}

}  // namespace
