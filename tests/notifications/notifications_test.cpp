/*
 * Tests the desktop-notification path: reading its argument from JSON, trimming and cutting the
 * title and body, and showing the result through an app that records its calls. kept_notification
 * is checked row by row against the texts it must keep, and read_desktop_notification against the
 * exact error message for each bad shape. desktop_notification_show is checked with a fake app
 * whose recorded calls and injected failure show what reaches the notifier.
 */
#include "notifications/notifications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../shell/app/helpers.h"
#include "fake_app.h"

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Concatenates s n times, giving an empty string for n of zero or less; repeat(ideograph, 120) is
// 360 bytes but 120 characters.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Notification, texts_are_trimmed_and_cut_by_characters) {
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string ideograph = "\xE6\xBC\xA2";  // 3 bytes
  // Each row gives an input title and body and what must be kept of them. The limits are 120
  // characters for the title and 400 for the body, counted in characters, not bytes: 120
  // three-byte ideographs (360 bytes) stay whole, while 121 two-byte e-acutes lose one.
  struct Row {
    std::string title, body, kept_title, kept_body;
  } rows[] = {
      {std::string(121, 't'), "b", std::string(120, 't'), "b"},
      {repeat(ideograph, 120), "b", repeat(ideograph, 120), "b"},
      {repeat(e_acute, 121), "b", repeat(e_acute, 120), "b"},
      {"T", std::string(401, 'b'), "T", std::string(400, 'b')},
      {"T", repeat(ideograph, 400), "T", repeat(ideograph, 400)},
      {"T", " \n\t\r ", "T", ""},
      {"T", "", "T", ""},
      // Unicode white space around goes (NBSP, ideographic space, line separator); inside stays.
      {"\xC2\xA0 Order  filled\xE3\x80\x80", "\xE2\x80\xA8 BTC\n+2% \n", "Order  filled", "BTC\n+2%"},
      // Cut after trimming, so leading spaces do not use up the limit.
      {"   " + std::string(120, 'x') + "y", "b", std::string(120, 'x'), "b"},
  };
  for (const auto& row : rows) {
    auto kept = notifications::kept_notification({row.title, row.body});
    // The title is streamed on failure so the failing row can be told apart.
    ASSERT_TRUE(kept) << row.title;
    EXPECT_EQ(kept->title, row.kept_title);
    EXPECT_EQ(kept->body, row.kept_body);
  }
  // Titles that are empty or only white space, multibyte white space included, are refused with
  // the same message rather than cut to nothing.
  for (const char* blank : {"", "   ", " \n \t ", "\xE3\x80\x80"})
    EXPECT_EQ(shell_test::error_of(notifications::kept_notification({blank, "body"})),
              "A desktop notification needs a title");
}

TEST(Notification, argument_is_an_object_or_a_two_string_array) {
  // Both shapes must give the same texts, and the object's extra icon field is ignored rather than
  // refused.
  auto object = notifications::read_desktop_notification(json{{"title", "T"}, {"body", "B"}, {"icon", "x"}});
  auto array = notifications::read_desktop_notification(json::array({"T", "B"}));
  ASSERT_TRUE(object && array);
  EXPECT_EQ(object->title, array->title);
  EXPECT_EQ(object->body, array->body);
  // Error texts are compared verbatim, so any change to the decoder's wording breaks these
  // expectations.
  EXPECT_EQ(notifications::read_desktop_notification(json{{"title", "T"}}).error(), "missing field body");
  EXPECT_EQ(notifications::read_desktop_notification(json{{"title", "T"}, {"body", nullptr}}).error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(notifications::read_desktop_notification(json::array({"T"})).error(),
            "invalid length 1, expected struct DesktopNotification with 2 elements");
  EXPECT_EQ(notifications::read_desktop_notification(json("T")).error(),
            "invalid type: string \"T\", expected struct DesktopNotification");
}

TEST(Notification, show_hands_over_the_kept_texts_and_reports_a_refusal) {
  fake::App app;
  // The texts are trimmed before they reach the app, which records the call as the title and body
  // joined by a bar.
  ASSERT_TRUE(notifications::desktop_notification_show(app, {"  Fill  ", " 1 BTC "}));
  EXPECT_THAT(app.calls(), ElementsAre("notify Fill | 1 BTC"));
  // Clears the recorded calls so the next check sees only what the refused call did.
  app.recorder().clear();
  EXPECT_EQ(shell_test::error_of(notifications::desktop_notification_show(app, {" ", "body"})),
            "A desktop notification needs a title");
  EXPECT_THAT(app.calls(), IsEmpty()) << "nothing is shown without a title";
  // Makes the fake's notify fail with this text, which the show call must return after its own
  // prefix.
  app.fail("notify", "org.freedesktop.Notifications was not provided by any .service files");
  EXPECT_EQ(shell_test::error_of(notifications::desktop_notification_show(app, {"T", "B"})),
            "Desktop notification failed: org.freedesktop.Notifications was not provided by any .service files");
}

}  // namespace
