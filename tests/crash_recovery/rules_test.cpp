// The supervisor's argument line, the intent file, the restart history, the
// log and the relaunch arguments, as tables of cases.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash_recovery/registration.h"
#include "crash_recovery/supervisor.h"
#include "helpers.h"

namespace cr = crash_recovery;
using crash_test::log_events;
using crash_test::read_file;
using crash_test::TempDir;
using crash_test::write_text;

namespace {

// Appends the tail to the head, giving one argument line.
std::vector<std::string> line(std::vector<std::string> head, std::vector<std::string> tail = {}) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A complete supervisor argument line with no relaunch arguments. Index 2 is the parent pid and
// index 8 is the separator, the two slots that with() replaces in the cases below.
const std::vector<std::string> kFull = {"/opt/q/qelora-desktop", "--qel-crash-supervisor", "4242", "/s/intent",
                                        "/s/history",             "/s/log",                 "/s/ready", "/opt/q/qelora-desktop",
                                        "--"};

// Reduces a parse result to one comparable string: "application mode", the error message, or
// "supervisor" followed by the parent pid.
std::string outcome(const cr::ParsedSupervisorArgs& parsed) {
  if (std::holds_alternative<cr::NotSupervisorMode>(parsed)) return "application mode";
  if (auto* error = std::get_if<cr::SupervisorArgsError>(&parsed)) return error->message;
  return "supervisor " + std::to_string(std::get<cr::SupervisorArgs>(parsed).parent_pid);
}

std::vector<std::string> with(std::size_t index, std::string value) {
  auto args = kFull;
  args[index] = std::move(value);
  return args;
}

}  // namespace

TEST(SupervisorArgs, the_argument_line_parses_into_its_fields) {
  // The arguments after "--" become the relaunch arguments in their original order.
  auto parsed = cr::parse_supervisor_args(line(kFull, {"--autostart", "--start-minimized"}));
  ASSERT_TRUE(std::holds_alternative<cr::SupervisorArgs>(parsed)) << outcome(parsed);
  const auto& args = std::get<cr::SupervisorArgs>(parsed);
  EXPECT_EQ(args.parent_pid, 4242u);
  EXPECT_EQ(args.intent_path, "/s/intent");
  EXPECT_EQ(args.history_path, "/s/history");
  EXPECT_EQ(args.log_path, "/s/log");
  EXPECT_EQ(args.ready_path, "/s/ready");
  EXPECT_EQ(args.executable, "/opt/q/qelora-desktop");
  EXPECT_THAT(args.relaunch_args, testing::ElementsAre("--autostart", "--start-minimized"));
}

// Only an exact "--qel-crash-supervisor" as the second argument selects supervisor mode, and any
// change of case or added space means application mode. After that, a line that is too short is
// incomplete. The pid must be decimal in 1..4294967295 with an optional '+', and the ninth
// argument must be exactly "--". both_wrong breaks both the pid and the separator and still gets
// the pid error, so the pid is checked first.
TEST(SupervisorArgs, counts_pids_and_the_separator_are_checked_in_order) {
  const std::string incomplete = "Desktop crash supervisor arguments are incomplete";
  const std::string bad_pid = "Desktop crash supervisor parent PID is invalid";
  const std::string no_separator = "Desktop crash supervisor argument separator is missing";
  struct Row {
    std::vector<std::string> args;
    std::string expected;
  } rows[] = {
      {{"/q"}, "application mode"},
      {{"/q", "--Qel-Crash-Supervisor"}, "application mode"},
      {{"/q", "--qel-crash-supervisor "}, "application mode"},
      {{"/q", "--qel-crash-supervisor"}, incomplete},
      {std::vector<std::string>(kFull.begin(), kFull.end() - 1), incomplete},
      {kFull, "supervisor 4242"},
      {with(2, "+4242"), "supervisor 4242"},
      {with(2, "4294967295"), "supervisor 4294967295"},
      {with(2, "0"), bad_pid},
      {with(2, "+0"), bad_pid},
      {with(2, "-5"), bad_pid},
      {with(2, "4294967296"), bad_pid},
      {with(2, "99999999999999999999"), bad_pid},
      {with(2, " 42"), bad_pid},
      {with(2, "+"), bad_pid},
      {with(2, ""), bad_pid},
      {with(2, "\xff"), bad_pid},
      {with(2, "0"), bad_pid},
      {with(8, "-"), no_separator},
      {with(8, "--autostart"), no_separator},
      {with(2, "x") /* the pid is checked before the separator */, bad_pid},
  };
  for (const auto& row : rows) {
    std::string shown;
    for (const auto& a : row.args) shown += "[" + a + "]";
    EXPECT_EQ(outcome(cr::parse_supervisor_args(row.args)), row.expected) << shown;
  }
  auto both_wrong = with(8, "x");
  both_wrong[2] = "0";
  EXPECT_EQ(outcome(cr::parse_supervisor_args(both_wrong)), bad_pid);
}

// read_intent trims white space around one word and accepts only the four exact lowercase words;
// anything else is invalid. Bytes that are not UTF-8 fail as a read error. A missing file reports
// the system's error text.
TEST(Intent, the_file_holds_one_of_four_words_with_white_space_around_it) {
  TempDir dir;
  struct Row {
    std::string content;
    std::string expected;  // the word read, or the error
  } rows[] = {
      {"armed\n", "armed"},
      {"  armed \n\n", "armed"},
      {"\tclean_exit\r\n", "clean_exit"},
      {"restart", "restart"},
      {"update_handoff\n", "update_handoff"},
      {"Armed\n", "Recovery intent is invalid"},
      {"CLEAN_EXIT", "Recovery intent is invalid"},
      {"", "Recovery intent is invalid"},
      {"arm", "Recovery intent is invalid"},
      {"armed clean_exit", "Recovery intent is invalid"},
      {"\xff\xfe", "Unable to read recovery intent: the file is not valid UTF-8"},
  };
  for (const auto& row : rows) {
    write_text(dir / "intent", row.content);
    auto intent = cr::read_intent(dir / "intent");
    EXPECT_EQ(intent ? std::string(cr::intent_word(*intent)) : intent.error(), row.expected) << row.content;
  }
  auto missing = cr::read_intent(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Unable to read recovery intent: No such file or directory");
}

// now is fixed, so the window starts at now - 600 = 1699999400. Entries before that or after now
// are dropped. With n entries kept, the relaunch is attempt n + 1, this crash is appended, and the
// delay doubles from 1000 ms (1000, 2000, 4000). Three kept entries suppress the relaunch and
// leave the file unchanged. Text that is not JSON, an empty object, a duplicated key with a stale
// value or a negative entry all end as attempt 1. Extra keys are not kept when the file is
// rewritten.
TEST(History, crashes_in_the_last_600_seconds_decide_the_attempt_and_the_delay) {
  TempDir dir;
  const auto history = dir / "restart-history.json";
  const std::uint64_t now = 1'700'000'000;
  struct Row {
    std::optional<std::string> before;  // nullopt: no file
    std::string decision;               // "attempt N delay D" or "suppressed"
    std::string after;
  } rows[] = {
      {std::nullopt, "attempt 1 delay 1000", "{\"restart_timestamps\":[1700000000]}"},
      {"{\"restart_timestamps\":[1699999300,1699999990]}", "attempt 2 delay 2000",
       "{\"restart_timestamps\":[1699999990,1700000000]}"},
      {"{\"restart_timestamps\":[1699999500,1699999700,1699999995]}", "suppressed",
       "{\"restart_timestamps\":[1699999500,1699999700,1699999995]}"},
      {"not json at all", "attempt 1 delay 1000", "{\"restart_timestamps\":[1700000000]}"},
      // The boundary (now - 600) stays; the future and the oldest go.
      {"{\"restart_timestamps\":[1699999399,1699999400,1700000500]}", "attempt 2 delay 2000",
       "{\"restart_timestamps\":[1699999400,1700000000]}"},
      {"{\"restart_timestamps\":[1699999990,1699999995],\"other\":true}", "attempt 3 delay 4000",
       "{\"restart_timestamps\":[1699999990,1699999995,1700000000]}"},
      {"[[1699999990]]", "attempt 2 delay 2000", "{\"restart_timestamps\":[1699999990,1700000000]}"},
      {"{\"restart_timestamps\":[1699999990],\"restart_timestamps\":[1]}", "attempt 1 delay 1000",
       "{\"restart_timestamps\":[1700000000]}"},
      {"{\"restart_timestamps\":[-1,1699999990]}", "attempt 1 delay 1000", "{\"restart_timestamps\":[1700000000]}"},
      {"{}", "attempt 1 delay 1000", "{\"restart_timestamps\":[1700000000]}"},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(history);
    if (row.before) write_text(history, *row.before);
    auto decided = cr::record_crash_and_decide(history, now);
    ASSERT_TRUE(decided) << decided.error();
    std::string shown = "suppressed";
    if (auto* relaunch = std::get_if<cr::Relaunch>(&*decided))
      shown = "attempt " + std::to_string(relaunch->attempt) + " delay " + std::to_string(relaunch->delay.count());
    EXPECT_EQ(shown, row.decision) << row.before.value_or("<none>");
    EXPECT_EQ(read_file(history), row.after) << row.before.value_or("<none>");
  }
  // Early in the epoch the window starts at 0.
  std::filesystem::remove(history);
  // At now = 100 the window start would be negative, so it is 0, both 0 and 5 count, and the
  // result is attempt 3.
  write_text(history, "{\"restart_timestamps\":[0,5]}");
  auto early = cr::record_crash_and_decide(history, 100);
  ASSERT_TRUE(early);
  EXPECT_EQ(std::get<cr::Relaunch>(*early).attempt, 3u);
}

TEST(History, a_history_that_cannot_be_saved_fails_the_decision) {
  TempDir dir;
  // Writing into a directory that does not exist makes the whole decision an error rather than a
  // relaunch.
  auto decided = cr::record_crash_and_decide(dir / "missing-dir" / "restart-history.json", 1000);
  ASSERT_FALSE(decided);
  EXPECT_THAT(decided.error(), testing::StartsWith("Unable to save desktop crash recovery history: "));
  cr::clear_history(dir / "missing-dir" / "restart-history.json");  // ignores the failure
}

// Each line is "timestamp=<unix seconds> " followed by the message, and the stamp must fall
// between readings taken before and after the append. Rotation depends on the existing size. One
// byte under kLogRotateBytes, the line is appended. At the limit, the old file replaces any
// ".previous" and a fresh log starts with just the new line.
TEST(Log, lines_carry_the_timestamp_and_a_full_log_rotates_to_one_previous_generation) {
  TempDir dir;
  const auto log = dir / "crash-recovery.log";
  const auto previous = dir / "crash-recovery.log.previous";
  const auto before = cr::unix_timestamp();
  cr::append_log(log, "event=clean_exit");
  auto text = read_file(log).value();
  ASSERT_TRUE(text.starts_with("timestamp=")) << text;
  auto stamp = std::stoull(text.substr(10));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, cr::unix_timestamp());
  EXPECT_TRUE(text.ends_with(" event=clean_exit\n")) << text;
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::owner_write);

  // One byte short of the limit: appended to.
  write_text(log, std::string(cr::kLogRotateBytes - 1, 'a'));
  cr::append_log(log, "event=one");
  EXPECT_FALSE(std::filesystem::exists(previous));
  auto grown = read_file(log).value();
  EXPECT_TRUE(grown.starts_with(std::string(cr::kLogRotateBytes - 1, 'a') + "timestamp="));
  EXPECT_TRUE(grown.ends_with(" event=one\n"));

  // At the limit: moved aside whole, replacing an older generation.
  const std::string full(cr::kLogRotateBytes, 'b');
  write_text(log, full);
  write_text(previous, "older generation");
  cr::append_log(log, "event=two");
  EXPECT_EQ(read_file(previous), full);
  EXPECT_EQ(log_events(log), std::vector<std::string>{"event=two"});

  // A log that cannot be opened is no failure.
  cr::append_log(dir / "missing-dir" / "crash-recovery.log", "event=three");
}

// Each CR and each LF becomes one space, so a CRLF pair becomes two spaces.
TEST(Log, messages_lose_their_line_breaks) {
  EXPECT_EQ(cr::single_line("a\r\nb\nc\rd"), "a  b c d");
}

// Only exact "--start-minimized" and "--autostart" pass, in order and with their duplicates. A
// form with a value, a single dash, other case or a trailing invalid byte is dropped, as are other
// flags and URLs.
TEST(RelaunchArgs, only_the_two_hidden_start_flags_are_passed_on) {
  std::vector<std::string> args = {"--start-minimized", "--autostart",       "--autostart", "--autostart=1",
                                   "-autostart",        "--Start-Minimized", "--verbose",   "qelora://x",
                                   "--autostart\xff",   "--start-minimized"};
  EXPECT_THAT(cr::safe_relaunch_args(args),
              testing::ElementsAre("--start-minimized", "--autostart", "--autostart", "--start-minimized"));
  EXPECT_THAT(cr::safe_relaunch_args({}), testing::IsEmpty());
}

// A file is removed only if its name has the ready-/intent- ".state" form and it is more than
// 86400 seconds old, so 86401 seconds goes and 86399 stays. Times are set through
// file_clock::from_sys so that each file's age matches the unix time passed as now.
TEST(StateFiles, the_clean_up_removes_only_state_files_older_than_a_day) {
  TempDir dir;
  const std::int64_t now = cr::unix_timestamp();
  auto file_at = [&](const std::string& name, std::int64_t age_seconds) {
    write_text(dir / name, "x");
    auto when = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(now - age_seconds)));
    std::filesystem::last_write_time(dir / name, when);
  };
  file_at("ready-100-00000000000000aa.state", 2 * 86'400);
  file_at("intent-100-00000000000000aa.state", 3'600);
  file_at("intent-12345.log", 2 * 86'400);
  file_at("restart-history.json", 2 * 86'400);
  file_at("crash-recovery.log", 2 * 86'400);
  file_at("intent-7-0000000000000001.state", 86'401);
  file_at("ready-7-0000000000000001.state", 86'399);
  cr::remove_stale_state_files(dir.path(), now);
  std::vector<std::string> left;
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  EXPECT_THAT(left, testing::UnorderedElementsAre("intent-100-00000000000000aa.state", "intent-12345.log",
                                                  "restart-history.json", "crash-recovery.log",
                                                  "ready-7-0000000000000001.state"));
  // The last call passes a directory that cannot be listed, and it must not throw.
  cr::remove_stale_state_files(dir / "missing", now);  // a directory that cannot be listed is skipped
}
