// Components without a window: login item, hand-over wire form and listener,
// window-state records, the channel's text repair, markup escaping, hand-offs to the
// system.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <variant>

#include "base/fs.h"
#include "base/runtime/runtime.h"
#include "base/url/url.h"
#include "files.h"
#include "gtk_harness.h"
#include "platform/command_channel.h"
#include "platform/gtk/login_item.h"
#include "platform/gtk/markup.h"
#include "platform/gtk/notifier.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/window_state.h"

using qel_test::TestApp;

// The expected path repeats how the entry is found: XDG_CONFIG_HOME, then autostart, then the
// identifier with ".desktop". The expected Exec quotes the path of the running test binary, read
// from /proc/self/exe, so the item must name the executable that is running.
TEST(LoginItem, enable_writes_the_autostart_entry_and_disable_removes_it) {
  TestApp t("login");
  t.build();
  auto& item = t.app->login_item();
  const auto entry =
      std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / (t.config.identifier + ".desktop");
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();

  // With no entry, is_enabled gives false rather than an error.
  EXPECT_EQ(item.is_enabled(), base::Result<bool>(false));
  ASSERT_TRUE(item.enable());
  // The whole file is compared byte for byte: four lines, each ending in a line feed, and the
  // program's path quoted before --autostart.
  EXPECT_EQ(base::fs::read_file(entry), base::Result<std::string>("[Desktop Entry]\n"
                                                                  "Type=Application\n"
                                                                  "Name=Qelora Test\n"
                                                                  "Exec=\"" +
                                                                  exe + "\" --autostart\n"));
  EXPECT_EQ(item.is_enabled(), base::Result<bool>(true));
  ASSERT_TRUE(item.disable());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(item.disable()) << "disabling when absent succeeds";
  EXPECT_EQ(item.is_enabled(), base::Result<bool>(false));
}

// An entry another program wrote (a build tree's, an earlier install's) is
// pointed at this one; what else it holds stays, and no entry stays none.
TEST(LoginItem, refresh_points_an_entry_of_another_program_at_this_one) {
  // Refreshing with no entry must write none; the autostart directory is created first so that its
  // absence cannot be why no entry appears.
  TestApp t("login-refresh");
  t.build();
  auto& item = t.app->login_item();
  const auto entry =
      std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / (t.config.identifier + ".desktop");
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string ours = "Exec=\"" + exe + "\" --autostart";

  std::filesystem::remove(entry);
  std::filesystem::create_directories(entry.parent_path());
  ASSERT_TRUE(item.refresh());
  EXPECT_FALSE(std::filesystem::exists(entry)) << "refreshing makes no entry";

  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Only the Exec of the [Desktop Entry] group is rewritten. In the first case Hidden=true and the
  // other lines stay. In the second, "Exec = /old/q" still counts as the key despite its spaces,
  // the Exec under [Desktop Action x] is untouched, and the missing last line feed stays missing.
  // With no Exec at all, the whole entry is replaced by the standard one, so Name=x is lost.
  const Case cases[] = {
      {"another program",
       "[Desktop Entry]\nType=Application\nName=Qelora Test\nExec=\"/home/u/src/build/qelora-desktop\" "
       "--autostart\nHidden=true\n",
       "[Desktop Entry]\nType=Application\nName=Qelora Test\n" + ours + "\nHidden=true\n"},
      {"spaces around the key, no last line feed, an Exec of another group",
       "[Desktop Entry]\nExec = /old/q\n[Desktop Action x]\nExec=/other",
       "[Desktop Entry]\n" + ours + "\n[Desktop Action x]\nExec=/other"},
      {"no Exec at all", "[Desktop Entry]\nName=x\n",
       "[Desktop Entry]\nType=Application\nName=Qelora Test\n" + ours + "\n"},
  };
  for (const Case& c : cases) {
    // Each case writes its own starting text, so no case depends on what an earlier refresh left.
    ASSERT_TRUE(base::fs::write_file_atomic(entry, c.before)) << c.name;
    ASSERT_TRUE(item.refresh()) << c.name;
    EXPECT_EQ(base::fs::read_file(entry), base::Result<std::string>(c.after)) << c.name;
  }

  // An entry that already starts this program is left alone, down to its file.
  ASSERT_TRUE(item.enable());
  // Comparing the inode tells whether the file was replaced: a new file under the same name would
  // have another st_ino.
  struct stat before {};
  ASSERT_EQ(::stat(entry.c_str(), &before), 0);
  ASSERT_TRUE(item.refresh());
  struct stat after {};
  ASSERT_EQ(::stat(entry.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "not written again";
}

// The program's path is always quoted; later arguments are quoted only when they need it, as "a b"
// and the empty one show. Every % is doubled whether quoted or not, so "50%" becomes 50%%.
TEST(LoginItem, exec_values_quote_and_escape_as_desktop_entries_require) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  };
  const Case cases[] = {
      {{"/opt/qelora/qelora-desktop", "--autostart"}, R"("/opt/qelora/qelora-desktop" --autostart)"},
      {{"/opt/My Apps/q", "--autostart"}, R"("/opt/My Apps/q" --autostart)"},
      // Inside quotes \" \` \$ \\; then every backslash is doubled by the string escape.
      {{R"(/a"b$c`d\e)"}, R"("/a\\"b\\$c\\`d\\\\e")"},
      {{"/x/100%/q", "50%"}, R"("/x/100%%/q" 50%%)"},
      {{"/q", "a b", ""}, R"("/q" "a b" "")"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::gtk::desktop_entry_exec(c.argv), c.exec) << c.argv[0];
  // desktop_entry_string turns a backslash into two and a line feed into \n. For example, Q,
  // backslash, n, line feed, x becomes Q\\n\nx.
  EXPECT_EQ(platform::gtk::desktop_entry_string("Q\\n\nx"), "Q\\\\n\\nx");
}

TEST(SingleInstance, hand_over_messages_round_trip_and_damaged_ones_are_rejected) {
  // The arguments include an empty one and one with a NUL byte, and the directory holds a space,
  // so the wire form must carry lengths rather than rely on terminators or separators.
  const platform::gtk::InstanceMessage message{{"qelora-desktop", "", std::string("a\0b", 3), "qelora://x"},
                                               "/tmp/w d"};
  const auto frame = platform::gtk::encode_instance_message(message);
  auto decoded = platform::gtk::decode_instance_message(frame);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->args, message.args);
  EXPECT_EQ(decoded->cwd, message.cwd);
  // Cuts at 0, 5 (inside the header) and one byte short must all fail. The extra trailing byte
  // checked next must fail too, so a frame has to be used up exactly.
  for (std::size_t cut : {std::size_t(0), std::size_t(5), frame.size() - 1})
    EXPECT_FALSE(platform::gtk::decode_instance_message(frame.substr(0, cut)).has_value()) << cut;
  EXPECT_FALSE(platform::gtk::decode_instance_message(frame + "x").has_value());
}

// Clients of our own user that connect and say nothing, or start a hand-over
// and never finish it, must not keep a real launch out.
TEST(SingleInstance, a_launch_is_handed_over_while_idle_and_stalled_clients_hold_connections) {
  namespace fs = std::filesystem;
  const test_support::TempDir temp;
  const fs::path& dir = temp.path();
  const std::string id = "trade.qelora.test.crowded";
  // With only two workers and two blocking threads, the launch below must still be handed over
  // while 370 connections sit open, 300 of them silent and 70 stalled in their header.
  auto runtime = base::runtime::Runtime::create({.workers = 2, .max_blocking_threads = 2});
  ASSERT_TRUE(runtime) << runtime.error();

  auto first = platform::gtk::SingleInstance::acquire(dir, id, {{"first"}, "/"});
  ASSERT_TRUE(first) << first.error();
  auto* instance = std::get_if<std::unique_ptr<platform::gtk::SingleInstance>>(&*first);
  ASSERT_TRUE(instance);
  std::promise<platform::gtk::InstanceMessage> received;
  // A std::promise can be given a value only once. The flag lets only the first message set it, so
  // any later message is ignored instead of throwing.
  std::atomic<bool> once{false};
  (*instance)->listen(**runtime, [&](platform::gtk::InstanceMessage m) {
    if (!once.exchange(true)) received.set_value(std::move(m));
  });

  std::vector<int> crowd;
  // The address is the listener's socket in dir, named by the identifier with ".sock". The path is
  // copied with its terminating NUL.
  const sockaddr_un address = [&] {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = (dir / (id + ".sock")).string();
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
  }();
  for (int i = 0; i < 370; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    crowd.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << i;
    // The last 70 begin a hand-over and stall inside its header.
    if (i >= 300) {
      ASSERT_EQ(::send(fd, "QE", 2, MSG_NOSIGNAL), 2);
    }
  }

  auto second = platform::gtk::SingleInstance::acquire(dir, id, {{"second", "qelora://x"}, "/w"});
  ASSERT_TRUE(second) << second.error();
  // Acquiring while the first instance listens gives HandedOver, not a new instance, although the
  // crowd is still connected.
  EXPECT_TRUE(std::holds_alternative<platform::gtk::SingleInstance::HandedOver>(*second));
  auto message = received.get_future();
  ASSERT_EQ(message.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto got = message.get();
  EXPECT_EQ(got.args, (std::vector<std::string>{"second", "qelora://x"}));
  EXPECT_EQ(got.cwd, "/w");

  // The clients are closed first, then the instance is dropped before the runtime its listener was
  // given.
  for (int fd : crowd) ::close(fd);
  instance->reset();
  runtime->reset();
}

// A launch whose hand-over the listener would refuse must not wait for an
// answer that never comes: it is told at once why, and the running instance
// goes on taking launches. The limits are 1 MiB of message and 65536 arguments.
TEST(SingleInstance, arguments_over_the_hand_over_limits_are_refused_at_once_and_the_running_instance_goes_on) {
  namespace fs = std::filesystem;
  using platform::gtk::InstanceMessage;
  using platform::gtk::SingleInstance;
  const test_support::TempDir temp;
  const fs::path& dir = temp.path();
  const std::string id = "trade.qelora.test.limits";
  auto runtime = base::runtime::Runtime::create({.workers = 2, .max_blocking_threads = 2});
  ASSERT_TRUE(runtime) << runtime.error();

  auto first = SingleInstance::acquire(dir, id, {{"first"}, "/"});
  ASSERT_TRUE(first) << first.error();
  auto* instance = std::get_if<std::unique_ptr<SingleInstance>>(&*first);
  ASSERT_TRUE(instance);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<InstanceMessage> received;
  (*instance)->listen(**runtime, [&](InstanceMessage m) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(m));
    arrived.notify_all();
  });
  // This waits up to ten seconds for count messages and returns how many have come, so a lost
  // message fails the assertion instead of hanging the test.
  const auto wait_for_messages = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= count; });
    return received.size();
  };

  // The message of {"q", <n bytes>} from "/" is a 12-byte header and a body
  // of 18 + n bytes; the largest body taken is 1 MiB.
  const std::size_t longest = (std::size_t(1) << 20) - 18;
  const InstanceMessage fits{{"q", std::string(longest, 'x')}, "/"};
  ASSERT_EQ(platform::gtk::encode_instance_message(fits).size(), 12 + (std::size_t(1) << 20));
  auto handed = SingleInstance::acquire(dir, id, fits);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*handed));
  ASSERT_EQ(wait_for_messages(1), 1u);
  EXPECT_EQ(received[0].args, fits.args);

  struct Case {
    const char* name;
    InstanceMessage message;
    std::string error;
  };
  // One byte past the limit is refused as too long. A single 3 MiB argument is refused the same
  // way. 65537 empty arguments are refused for their count, not their size.
  const Case cases[] = {
      {"one byte over",
       {{"q", std::string(longest + 1, 'x')}, "/"},
       "the arguments are too long to hand over to the running instance (at most 1048576 bytes in all)"},
      {"an argument longer than the limit",
       {{"q", std::string(std::size_t(3) << 20, 'x')}, "/"},
       "the arguments are too long to hand over to the running instance (at most 1048576 bytes in all)"},
      {"too many arguments",
       {std::vector<std::string>(65537), "/"},
       "there are too many arguments to hand over to the running instance (at most 65536)"},
  };
  for (const auto& c : cases) {
    // The time is measured around acquire alone, so the bound covers the refusal, not any later
    // wait.
    const auto started = std::chrono::steady_clock::now();
    auto refused = SingleInstance::acquire(dir, id, c.message);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
    // Not after the hand-over's five-second wait for an answer.
    EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
  }

  // A launch after the refusals is still handed over, so refusing left the listener working.
  auto after = SingleInstance::acquire(dir, id, {{"after", "qelora://x"}, "/w"});
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*after));
  ASSERT_EQ(wait_for_messages(2), 2u);
  EXPECT_EQ(received[1].args, (std::vector<std::string>{"after", "qelora://x"}));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received.size(), 2u) << "nothing arrived from the refused launches";
  }

  instance->reset();
  runtime->reset();
}

// Only "main" survives. A negative width, an x of 2^31 (past a 32-bit int), missing keys, a flag
// written as a number and a value that is no object each drop just that record, not the whole
// parse. The unknown "extra" member is ignored.
TEST(WindowState, records_read_only_complete_well_typed_members) {
  auto records = platform::gtk::parse_window_records(R"({
    "main": {"width": 10, "height": 20, "x": -3, "y": 4, "prev_x": 1, "prev_y": 2,
             "maximized": true, "visible": false, "decorated": true, "fullscreen": false, "extra": 1},
    "negative_width": {"width": -1, "height": 20, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
             "maximized": false, "visible": true, "decorated": true, "fullscreen": false},
    "too_far": {"width": 1, "height": 1, "x": 2147483648, "y": 0, "prev_x": 0, "prev_y": 0,
             "maximized": false, "visible": true, "decorated": true, "fullscreen": false},
    "missing_key": {"width": 1, "height": 1},
    "flag_as_number": {"width": 1, "height": 1, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
             "maximized": 1, "visible": true, "decorated": true, "fullscreen": false},
    "not_an_object": 3
  })");
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->at("main"), (platform::gtk::WindowRecord{10, 20, -3, 4, 1, 2, true, false, true, false}));
  // A top level that is no object, or text cut short, fails the whole parse.
  EXPECT_FALSE(platform::gtk::parse_window_records("[]").has_value());
  EXPECT_FALSE(platform::gtk::parse_window_records("{").has_value());
  // Refused before it is built, however deep.
  EXPECT_FALSE(
      platform::gtk::parse_window_records("{\"main\":" + std::string(200000, '[') + std::string(200000, ']') + "}")
          .has_value());

  // Serialized output uses two-space indents and a fixed key order, drops "extra" and ends without
  // a line feed.
  EXPECT_EQ(platform::gtk::serialize_window_records(*records),
            "{\n  \"main\": {\n    \"width\": 10,\n    \"height\": 20,\n    \"x\": -3,\n    \"y\": 4,\n"
            "    \"prev_x\": 1,\n    \"prev_y\": 2,\n    \"maximized\": true,\n    \"visible\": false,\n"
            "    \"decorated\": true,\n    \"fullscreen\": false\n  }\n}");
}

TEST(WindowState, restored_windows_are_fitted_to_the_work_areas_of_the_monitors) {
  using platform::gtk::Placement;
  using platform::gtk::ScreenArea;
  using Position = std::optional<std::pair<int, int>>;
  // The primary monitor without a 40-pixel panel at the top, and one to its right.
  const std::vector<ScreenArea> areas = {{0, 40, 1920, 1040}, {1920, 0, 1280, 1024}};
  // With this size and position, coordinate plus size is past the int range. The case checks that
  // the fit still cuts the size and drops the position.
  const int big = 2147483647;
  struct Case {
    const char* name;
    Placement wanted;
    Placement expected;
  };
  // Worked examples. Over the right edge, 1000 + 1440 passes 1920, so x becomes 1920 - 1440 = 480.
  // 500 + 960 passes 40 + 1040, so y becomes 1080 - 960 = 120. At x 1800 only 120 of 1000 pixels
  // are on the first monitor, so the window moves to the second at 1920. x 3200 is the first pixel
  // past the second monitor. With no position, the size is cut to the first area, so 4000 becomes
  // 1920.
  const Case cases[] = {
      {"fits as it is", {1440, 960, Position{{100, 60}}}, {1440, 960, Position{{100, 60}}}},
      {"on the second monitor", {1000, 800, Position{{2000, 100}}}, {1000, 800, Position{{2000, 100}}}},
      {"too large for the monitor", {40000, 32767, Position{{0, 40}}}, {1920, 1040, Position{{0, 40}}}},
      {"largest sizes and coordinates", {big, big, Position{{big, big}}}, {1920, 1040, std::nullopt}},
      {"hanging over the right edge", {1440, 960, Position{{1000, 500}}}, {1440, 960, Position{{480, 120}}}},
      {"under the panel", {800, 600, Position{{10, 0}}}, {800, 600, Position{{10, 40}}}},
      {"mostly on the second monitor", {1000, 800, Position{{1800, 100}}}, {1000, 800, Position{{1920, 100}}}},
      {"cut to the monitor it lands on", {1500, 1200, Position{{2100, 0}}}, {1280, 1024, Position{{1920, 0}}}},
      {"off every monitor", {800, 600, Position{{-5000, 90000}}}, {800, 600, std::nullopt}},
      {"just beside the last pixel", {800, 600, Position{{3200, 0}}}, {800, 600, std::nullopt}},
      {"no position", {4000, 600, std::nullopt}, {1920, 600, std::nullopt}},
  };
  for (const auto& c : cases) {
    const Placement placed = platform::gtk::fit_to_work_areas(c.wanted, areas);
    EXPECT_EQ(placed, c.expected) << c.name;
  }
  // With no work areas the size is kept and any position is dropped.
  EXPECT_EQ(platform::gtk::fit_to_work_areas({1440, 960, Position{{0, 0}}}, {}), (Placement{1440, 960, std::nullopt}));
}

// The gate's repair of ill-formed text is the one WebKit's own toolkit makes,
// so that the page's rejection reasons read as they always did.
TEST(CommandChannel, answers_are_made_valid_utf8_as_glib_does) {
  std::vector<std::string> texts = {"plain",
                                    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                    "a\xC3",
                                    "\xE2\x82z",
                                    "\xC0\xAF",
                                    "\xED\xA0\x80",
                                    "\xED\x9F\xBF",
                                    "\xF4\x8F\xBF\xBF",
                                    "\xF4\x90\x80\x80",
                                    "\xF5\x80\x80\x80",
                                    "\xEF\xBF\xBE\xEF\xB7\x90",
                                    "\xE0\x9F\xBF",
                                    "\xF0\x8F\xBF\xBF",
                                    "\x80\xBF",
                                    "\xFE\xFF",
                                    std::string("a\0b", 3)};
  // Every one- and two-byte text as well.
  for (int a = 0; a < 256; ++a) {
    texts.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (const auto& text : texts) {
    // The explicit length makes glib read past an embedded NUL. A NUL comes out as a replacement
    // character, so the C string glib returns holds the whole result; it is freed with g_free.
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    EXPECT_EQ(platform::make_valid_utf8(text), std::string(fixed)) << testing::PrintToString(text);
    g_free(fixed);
  }
}

// What a test sees on its bus is what it put there: a notification server or
// any other service installed on the machine is never started on demand.
TEST(PrivateBus, can_start_no_service_of_the_machine) {
  // ListActivatableNames asks the bus for every name it could start on demand; dbus-send prints
  // the reply as literal text.
  FILE* out = ::popen(
      "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.ListActivatableNames",
      "r");
  ASSERT_NE(out, nullptr);
  std::string reply;
  char chunk[256];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) reply.append(chunk, n);
  // pclose gives 0 only when dbus-send exited with status 0, so a failed query fails here with its
  // output shown.
  ASSERT_EQ(::pclose(out), 0) << reply;
  // Printed as `array [ name ... ]`; the bus's own name is the only one it can start.
  std::vector<std::string> names;
  // Each word starts past spaces, line feeds and brackets and ends at a space, line feed or "]".
  // The leading "array" is skipped. If no end is found, substr takes the rest and the loop stops.
  // For "array [ org.freedesktop.DBus ]" the result is one name.
  for (std::size_t at = 0; (at = reply.find_first_not_of(" \n[]", at)) != std::string::npos;) {
    const std::size_t end = reply.find_first_of(" \n]", at);
    if (std::string word = reply.substr(at, end - at); word != "array") names.push_back(word);
    at = end;
  }
  EXPECT_EQ(names, std::vector<std::string>{"org.freedesktop.DBus"}) << reply;
}

// By default only &, < and > are replaced. Text that already holds entities is escaped again, so
// "&amp;" becomes "&amp;amp;".
TEST(Markup, the_three_markup_characters_become_entities_and_nothing_else_changes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Order filled: 1 BTC", "Order filled: 1 BTC"},
      {"AT&T", "AT&amp;T"},
      {"&amp; &#60; &lt;", "&amp;amp; &amp;#60; &amp;lt;"},
      {"<a href=\"https://x.invalid\">x</a>", "&lt;a href=\"https://x.invalid\"&gt;x&lt;/a&gt;"},
      {"<img src='file:///etc/passwd'/>", "&lt;img src='file:///etc/passwd'/&gt;"},
      {"1 < 2 > 0", "1 &lt; 2 &gt; 0"},
      // Quotes, line feeds and text outside ASCII stay as they are.
      {"\"q\" 'q'\n\xe6\xbc\xa2 \xf0\x9f\x93\x88", "\"q\" 'q'\n\xe6\xbc\xa2 \xf0\x9f\x93\x88"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(platform::gtk::escape_markup(text), escaped) << text;
  // Inside an HTML attribute the quotes go too.
  EXPECT_EQ(platform::gtk::escape_markup("a=\"1\" b='2' <&>", platform::gtk::Quotes::Escape),
            "a=&quot;1&quot; b=&#39;2&#39; &lt;&amp;&gt;");
}

TEST(SystemHandoffs, failures_of_the_url_opener_and_the_notifier_come_back_as_errors) {
  TestApp t("handoffs");
  t.build();
  // A scheme nothing handles must come back as an error with a message, not as a silent success.
  auto opened = t.app->url_opener().open_url("qelora-no-such-scheme:anything");
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().empty());
  // The private session bus of the tests has no notification service, and
  // can start none: once the notifier has heard that, it refuses at once.
  auto* notifier = dynamic_cast<platform::gtk::LibnotifyNotifier*>(&t.app->notifier());
  ASSERT_NE(notifier, nullptr);
  // shown starts as success, so if the callback never ran, the assertion that it failed would fail
  // too.
  base::Status shown = base::ok();
  // show is called only from within when_known, after the notifier has learned the service is
  // missing. exit(0) then ends the run, so its status is 0.
  const int status = t.run([&](platform::App& app) -> base::Status {
    notifier->when_known([&] {
      shown = app.notifier().show({"Title", std::string("Body")});
      app.exit(0);
    });
    return base::ok();
  });
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(),
            "the notification service is unavailable: nothing provides org.freedesktop.Notifications on the session "
            "bus");
}
