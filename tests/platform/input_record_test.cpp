#include "platform/input_record.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using platform::InputRecord;
using Target = platform::UserInput::Target;

// The press arrives first, the document's report after it; only a press the
// top document reported counts as the page's, and a frame's report always
// takes a press out of the page.
TEST(InputRecord, a_press_counts_as_the_pages_only_once_the_top_document_reported_it) {
  const auto t0 = std::chrono::steady_clock::now();
  InputRecord input;
  EXPECT_FALSE(input.in_page(t0));
  EXPECT_FALSE(input.reported(true)) << "a report without a press names nothing";

  EXPECT_EQ(input.press(t0).target, Target::Unknown);
  EXPECT_FALSE(input.in_page(t0));
  EXPECT_TRUE(input.awaiting_report(t0 + 499ms));
  EXPECT_FALSE(input.awaiting_report(t0 + 500ms));
  ASSERT_TRUE(input.report_deadline());
  EXPECT_EQ(*input.report_deadline(), t0 + InputRecord::kReportWait);

  auto named = input.reported(true);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->at, t0);
  EXPECT_EQ(named->target, Target::Page);
  EXPECT_FALSE(input.reported(true)) << "a second event of the same press changes nothing";
  EXPECT_FALSE(input.awaiting_report(t0));
  EXPECT_FALSE(input.report_deadline());
  EXPECT_TRUE(input.in_page(t0 + 4999ms));
  EXPECT_FALSE(input.in_page(t0 + 5s));

  // A frame's report takes it out of the page; the page's cannot put it back.
  named = input.reported(false);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->target, Target::Frame);
  EXPECT_FALSE(input.in_page(t0 + 1s));
  EXPECT_FALSE(input.reported(true));
  EXPECT_FALSE(input.in_page(t0 + 1s));

  // A new press stands for the ones before it, reported or not.
  input.press(t0 + 2s);
  EXPECT_FALSE(input.in_page(t0 + 2s));
  ASSERT_TRUE(input.reported(true));
  EXPECT_TRUE(input.in_page(t0 + 2s));
  input.press(t0 + 3s);
  EXPECT_FALSE(input.in_page(t0 + 3s)) << "the page's press before it no longer counts";
}

}  // namespace
