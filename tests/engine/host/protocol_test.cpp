/*
 * Checks the line protocol between the host and the engine: the fixture module replays steered
 * output, and the tests read back which lines became served requests and what replies were written
 * to the engine. Engine requests go through `options.requests`, are served concurrently and
 * answered by id, so the tests poll for each reply rather than rely on order. A generation number
 * ties each write and reply to one launch, and the `Channel` test drives that rule with pipes of
 * its own. The remaining tests pin the serialised host messages, how the engine directory is
 * resolved, and which web addresses skip the signature check.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/json/write.h"
#include "desktop/desktop_state.h"
#include "desktop/settings.h"
#include "engine/channel.h"
#include "host_fixture.h"
#include "shell/engine_requests.h"
#include "shell/settings_service.h"

namespace {

using namespace engine_test;

// The engine's reply line to the host request with this id, or "".
std::string reply_line(const std::vector<std::string>& lines, const std::string& id) {
  // Matches on the compact serialised form, with no spaces, and needs both the id and the reply
  // type; the closing quote after the id keeps one id from matching another that merely starts
  // with it.
  for (const auto& line : lines)
    if (line.find(R"("id":")" + id + "\"") != std::string::npos && line.find(R"("type":"reply")") != std::string::npos)
      return line;
  // An empty result means no reply yet, which the polling loops below test for.
  return "";
}

// Adds a main window so a settings change has a webview to notify, plus a `DesktopState` that the
// settings handler shares.
class Protocol : public EngineHost {
 protected:
  void SetUp() override {
    EngineHost::SetUp();
    app.add_window("main");
  }

  std::shared_ptr<desktop::DesktopState> state = std::make_shared<desktop::DesktopState>();
};

TEST_F(Protocol, engine_requests_are_served_and_output_of_any_shape_is_read_on) {
  // 9000 bytes of params make this request line long, yet it is still read as one line; its
  // capitalised method name is answered as not offered, so method names match case-sensitively.
  std::string long_params(9000, 'p');
  // The output mixes a blank line, plain text, a JSON array, a numeric id, a non-request type, a
  // CRLF ending, a duplicated id key, a set with no params and a valid set; the reader must go on
  // past each of them.
  steer("out.bin",
        "\n"
        "plain text\n"
        "[1,2,3]\n"
        "{\"type\":\"request\",\"id\":7,\"method\":\"desktop.settings.get\"}\n"
        "{\"type\":\"other\",\"id\":\"o1\"}\n"
        "{\"type\":\"request\",\"id\":\"get\",\"method\":\"desktop.settings.get\"}\n"
        "{\"type\":\"request\",\"id\":\"crlf\",\"method\":\"desktop.nope\"}\r\n"
        "{\"type\":\"request\",\"id\":\"long\",\"method\":\"Desktop.settings.get\",\"params\":\"" +
            long_params +
            "\"}\n"
            "{\"type\":\"request\",\"id\":\"bare\",\"method\":\"desktop.settings.set\"}\n"
            "{\"type\":\"request\",\"id\":\"dup\",\"id\":\"last-wins\",\"method\":\"desktop.updates.check\"}\n"
            "{\"type\":\"request\",\"id\":\"set\",\"method\":\"desktop.settings.set\","
            "\"params\":{\"patch\":{\"closeToTray\":false}}}\n");
  // The desktop's settings, served as the composition root serves them; no updates.
  shell::EngineRequestHandlers handlers;
  // The lambda captures a copy of the shared pointer, so the state stays alive for as long as the
  // handler does, on whichever thread serves the request.
  handlers.settings = [state = state](platform::App& app, shell::SettingsRequest request, const engine::Value& params) {
    return shell::serve_settings_request(app, state.get(), request, params);
  };
  auto o = options();
  // Routes each engine request through the shell's dispatcher, which is given settings handlers
  // only.
  o.requests = [handlers](platform::App& app, engine::EngineRequest request, const engine::Value& params) {
    return shell::serve_engine_request(app, handlers, request, params);
  };
  start(std::move(o));

  // Each request is served on its own, so the replies come in any order: every one is waited for.
  for (const char* id : {"get", "crlf", "long", "bare", "last-wins", "set"})
    ASSERT_TRUE(eventually([&] { return !reply_line(received(), id).empty(); })) << id;
  auto lines = received();
  EXPECT_TRUE(
      reply_line(lines, "get").starts_with(R"({"id":"get","ok":true,"result":{"available":true,"closeToTray":)"))
      << reply_line(lines, "get");
  // A successful set answers with every setting after the patch, keys sorted, so `closeToTray` is
  // now false.
  EXPECT_EQ(reply_line(lines, "set"),
            R"({"id":"set","ok":true,"result":{"available":true,"closeToTray":false,"platform":"linux",)"
            R"("startMinimized":false,"startWithWindows":false},"type":"reply"})");
  // Every failure reply ends the same way because sorted keys put `ok` and `type` after `id`.
  const std::string not_offered = R"(,"ok":false,"type":"reply"})";
  EXPECT_EQ(reply_line(lines, "crlf"),
            R"({"error":{"message":"The desktop app does not offer this capability."},"id":"crlf")" + not_offered);
  EXPECT_EQ(reply_line(lines, "long"),
            R"({"error":{"message":"The desktop app does not offer this capability."},"id":"long")" + not_offered);
  EXPECT_EQ(reply_line(lines, "last-wins"),
            R"({"error":{"message":"The desktop app does not offer this capability."},"id":"last-wins")" + not_offered);
  EXPECT_TRUE(reply_line(lines, "bare").starts_with(R"({"error":{"message":"Invalid desktop settings patch: )"))
      << reply_line(lines, "bare");
  // A message whose type is not request gets no reply, even though it carries an id.
  EXPECT_EQ(reply_line(lines, "o1"), "");
  // The request with the numeric id 7 is never answered, so no reply line holds that id.
  for (const auto& line : lines) EXPECT_EQ(line.find(R"("id":7)"), std::string::npos) << line;

  // The set went the whole settings path: the file and the page's event.
  EXPECT_NE(read_text(*app.config_dir() / "desktop-settings.json").find("\"closeToTray\": false"), std::string::npos);
  // The page learns of the change through a script evaluated in the main webview.
  EXPECT_FALSE(app.recorder().calls_starting_with("webview.main.eval").empty());
  // None of the odd lines ended the engine: it was launched only once.
  EXPECT_EQ(launches().size(), 1u);
}

// This handler receives the method as a string and records it under a mutex, since requests may be
// served on several threads at once.
TEST_F(Protocol, the_update_methods_reach_the_handed_operations_and_answer_what_they_give) {
  steer("out.bin",
        "{\"type\":\"request\",\"id\":\"check\",\"method\":\"desktop.updates.check\"}\n"
        "{\"type\":\"request\",\"id\":\"install\",\"method\":\"desktop.updates.install\"}\n");
  auto o = options();
  std::mutex mutex;
  std::vector<std::string> served;
  o.requests = [&](platform::App&, const std::string& method, const engine::Value&) -> base::Result<engine::Value> {
    std::lock_guard lock(mutex);
    served.push_back(method);
    // A failed result turns into an `ok:false` reply that carries the failure text as its message.
    if (method == "desktop.updates.install") return base::fail("No desktop update is ready to install.");
    return engine::Value{
        {"available", false}, {"checked", true}, {"installing", false}, {"message", "Qelora is up to date."}};
  };
  start(std::move(o));
  // Both replies are waited for because their order is not fixed.
  ASSERT_TRUE(eventually([&] { return !reply_line(received(), "install").empty(); }));
  ASSERT_TRUE(eventually([&] { return !reply_line(received(), "check").empty(); }));
  auto lines = received();
  EXPECT_EQ(reply_line(lines, "check"),
            R"({"id":"check","ok":true,"result":{"available":false,"checked":true,"installing":false,)"
            R"("message":"Qelora is up to date."},"type":"reply"})");
  EXPECT_EQ(reply_line(lines, "install"),
            R"({"error":{"message":"No desktop update is ready to install."},"id":"install","ok":false,)"
            R"("type":"reply"})");
  std::lock_guard lock(mutex);
  // Sorted before comparing, because the two requests are served in no fixed order.
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, (std::vector<std::string>{"desktop.updates.check", "desktop.updates.install"}));
}

TEST_F(Protocol, output_that_is_not_utf8_counts_as_the_engine_ending) {
  // A noise line followed by output that is not UTF-8; the host treats it as the engine ending and
  // launches again.
  steer("out.bin", "{\"type\":\"noise\"}\n\xff\xfe\n");
  auto o = options();
  // Short restart delays make the second launch come quickly.
  o.delays.restart.fill(engine::Millis(50));
  make(std::move(o)).start();
  EXPECT_TRUE(eventually([&] { return launches().size() >= 2; }));
}

TEST_F(Protocol, a_line_longer_than_any_message_counts_as_the_engine_ending) {
  // The start of a request that never ends: no line feed follows, and the engine lives on.
  steer("out.bin", R"({"type":"request","id":"huge","method":"desktop.settings.get","params":")" +
                       std::string(engine::kMaxLineBytes, 'x'));
  auto o = options();
  o.delays.restart.fill(engine::Millis(50));
  make(std::move(o)).start();
  EXPECT_TRUE(eventually([&] { return launches().size() >= 2; }));
}

// Host request ids come from one counter that is not reset when a new engine launches.
TEST_F(Protocol, host_request_ids_count_up_across_engine_restarts) {
  start(options());
  ASSERT_TRUE(host().identity());
  std::uint64_t first = host().generation();
  host().reload();
  ASSERT_TRUE(eventually([&] {
    auto file = host().running_file();
    // Waits for the second launch, the generation one higher, and a running file reported by the
    // host.
    return launches().size() == 2 && host().generation() == first + 1 && file && *file;
  }));
  ASSERT_TRUE(host().identity());
  std::string all = read_text(state_dir() / "received.log");
  // The first identity request, sent to the first engine, is `shell-1`; the one after the reload
  // is `shell-2`.
  EXPECT_NE(all.find(R"({"id":"shell-1","method":"host.identity","params":{},"type":"request"})"), std::string::npos);
  EXPECT_NE(all.find(R"({"id":"shell-2","method":"host.identity","params":{},"type":"request"})"), std::string::npos);
}

TEST_F(Protocol, host_identity_answers_are_read_as_identities_or_their_failure) {
  start(options());
  struct Case {
    std::string reply;
    std::string expect;  // the identity as the page gets it, "null", or the error
  };
  // An object result with keys in any order or extra keys, or a two-element array, reads as an
  // identity; a null or missing result means none; a wrong field type is an error; a failure uses
  // the error's message when it has one, or a generic text otherwise; and "silent" waits out
  // `identity_wait`.
  const Case cases[] = {
      {R"({"ok":true,"result":{"deviceId":"d","sessionId":"s"}})", R"({"deviceId":"d","sessionId":"s"})"},
      {R"({"ok":true,"result":{"sessionId":"s","extra":1,"deviceId":"d"}})", R"({"deviceId":"d","sessionId":"s"})"},
      {R"({"ok":true,"result":["d","s"]})", R"({"deviceId":"d","sessionId":"s"})"},
      {R"({"ok":true,"result":null})", "null"},
      {R"({"ok":true})", "null"},
      {R"({"ok":true,"result":{"deviceId":5,"sessionId":"s"}})", "The desktop engine named no identity: "},
      {R"({"ok":"true","error":{"message":"refused"}})", "refused"},
      {R"({"ok":1,"error":"plain"})", "The desktop engine could not complete this request."},
      {R"({"ok":false,"error":{"message":""}})", ""},
      {"silent", "The desktop engine did not answer."},
  };
  for (const auto& c : cases) {
    steer("identity.json", c.reply);
    auto got = host().identity();
    // Renders the outcome as the page would receive it: the error text, "null", or the identity as
    // compact JSON.
    std::string text = !got ? got.error() : *got ? *base::json::compact(engine::to_json(**got)) : "null";
    // An expectation ending in ": " is only a prefix, because the rest carries the parser's
    // detail.
    if (c.expect.ends_with(": "))
      EXPECT_TRUE(text.starts_with(c.expect)) << c.reply << " gave " << text;
    else
      EXPECT_EQ(text, c.expect) << c.reply;
  }
  // Nobody waits for an answer once the caller gave up.
  EXPECT_EQ(host().pending_replies(), 0u);
}

TEST_F(Protocol, writing_without_an_engine_or_to_another_generation_fails) {
  make(options());
  // Before `start` there is no engine, so a write for any generation fails.
  EXPECT_EQ(host().write(std::nullopt, engine::shutdown_message()).error(), "The desktop engine is not running");
  EXPECT_EQ(host().identity().error(), "The desktop engine is not running");
  engine->start();
  ASSERT_TRUE(eventually([&] { return !received().empty(); }));
  std::uint64_t g = host().generation();
  EXPECT_TRUE(host().write(g, engine::session_message("x")));
  // A write names the generation it is meant for, and one that has not launched fails like a
  // missing engine.
  EXPECT_EQ(host().write(g + 1, engine::session_message("x")).error(), "The desktop engine is not running");
}

TEST_F(Protocol, a_write_to_an_engine_that_closed_its_input_fails_and_the_host_goes_on) {
  // `close-input` makes the fixture close its input after launch, so writes are retried until one
  // fails.
  steer("close-input", "");
  start(options());
  base::Status written;
  ASSERT_TRUE(eventually([&] {
    written = host().write(std::nullopt, engine::shutdown_message());
    return !written;
  }));
  EXPECT_TRUE(written.error().starts_with("Unable to reach the desktop engine: ")) << written.error();
  // A failed write neither ends nor relaunches the engine.
  EXPECT_EQ(launches().size(), 1u);
}

// The channel alone, between pipes of the test's own: the engine's output it
// reads and the input of each generation it writes to.
TEST(Channel, a_reply_reaches_only_the_engine_that_asked_not_its_successor) {
  fake::App app;
  platform::AppLink link(app);
  // Every request being served holds this: when only the test does, each
  // reply has been written or dropped.
  auto served_alive = std::make_shared<int>(0);
  // The channel receives only a weak reference; as the existing comment says, a request being
  // served holds a strong one, so a use count of 1 means nothing is in flight.
  const std::weak_ptr<void> owner = served_alive;
  std::promise<void> go_on;
  // The handler blocks on this until the test lets it answer, which keeps the first request in
  // flight while the engine is replaced.
  std::shared_future<void> may_answer = go_on.get_future().share();
  std::atomic<int> asked = 0;
  engine::Options options;
  options.requests = [&](platform::App&, engine::EngineRequest, const engine::Value&) -> base::Result<engine::Value> {
    ++asked;
    (void)may_answer.wait_for(test_timing::scaled(std::chrono::milliseconds(20'000)));
    return engine::Value("settings");
  };
  engine::detail::Channel channel(app.runtime(), link, owner, options);
  auto make_pipe = [] {
    int fds[2];
    // Non-blocking, so `unread` returns at once when a pipe holds nothing.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    return std::pair{base::Fd(fds[0]), base::Fd(fds[1])};
  };
  // The engine's request, read to the end of its output.
  auto ask = [&](std::uint64_t generation, const std::string& id) {
    auto [output, engine_end] = make_pipe();
    ASSERT_TRUE(base::write_all(engine_end.get(), R"({"type":"request","id":")" + id +
                                                      R"(","method":"desktop.settings.get"})"
                                                      "\n"));
    // Closing the engine's end gives `read` an end of output after the single request line.
    engine_end.reset();
    channel.read(std::move(output), generation);
  };
  auto unread = [](const base::Fd& input) {
    std::string text;
    std::array<char, 4096> buffer;
    // Reads until the pipe has nothing more or reports its end.
    while (auto n = base::read_some(input.get(), buffer)) {
      if (*n == 0) break;
      text.append(buffer.data(), *n);
    }
    return text;
  };
  auto all_answered = [&] { return served_alive.use_count() == 1; };

  auto [first_input, first_end] = make_pipe();
  channel.attach(1, std::move(first_end));
  ask(1, "asked-by-1");
  ASSERT_TRUE(eventually([&] { return asked == 1; }));
  // The engine is replaced while its request is served.
  base::Fd first_write_end = channel.detach(1);
  auto [second_input, second_end] = make_pipe();
  channel.attach(2, std::move(second_end));
  go_on.set_value();
  ASSERT_TRUE(eventually(all_answered));
  EXPECT_EQ(unread(second_input), "");
  // The reply for generation 1 is dropped: neither the successor nor the detached input receives
  // it.
  EXPECT_EQ(unread(first_input), "");

  // The engine that runs now gets its own replies.
  ask(2, "asked-by-2");
  ASSERT_TRUE(eventually([&] { return asked == 2; }));
  ASSERT_TRUE(eventually(all_answered));
  // The reply goes to generation 2's input as a single line with sorted keys.
  EXPECT_EQ(unread(second_input), R"({"id":"asked-by-2","ok":true,"result":"settings","type":"reply"})"
                                  "\n");
}

TEST(Messages, host_messages_are_compact_with_sorted_keys) {
  auto text = [](const engine::Value& v) { return *base::json::compact_sorted(v); };
  // The battery percent is passed through as 120.0, not clamped, and is written as a float.
  EXPECT_EQ(text(engine::power_message("battery", 120.0)),
            R"({"batteryPercent":120.0,"source":"battery","type":"power"})");
  // A missing percent is written as JSON null.
  EXPECT_EQ(text(engine::power_message("unknown", std::nullopt)),
            R"({"batteryPercent":null,"source":"unknown","type":"power"})");
  // The quote and the newline are escaped, while the bytes after them are written unchanged.
  EXPECT_EQ(text(engine::session_message("t\"\n\xc3\xa9")), "{\"token\":\"t\\\"\\n\xc3\xa9\",\"type\":\"session\"}");
  EXPECT_EQ(text(engine::failure_reply("r", "no")), R"({"error":{"message":"no"},"id":"r","ok":false,"type":"reply"})");
  EXPECT_EQ(text(engine::shutdown_message()), R"({"type":"shutdown"})");
}

TEST(EngineDirectory, is_the_configured_one_or_engine_in_the_local_data_directory) {
  fake::App app;
  EXPECT_EQ(*engine::engine_dir(app, fs::path("/opt/engine")), fs::path("/opt/engine"));
  EXPECT_EQ(*engine::engine_dir(app, std::nullopt), app.root() / "data" / "engine");
  app.fail("local_data_dir", "no home");
  // A configured directory needs no local data directory, so that failure does not matter here.
  EXPECT_EQ(*engine::engine_dir(app, fs::path("/opt/engine")), fs::path("/opt/engine"));
  // With nothing configured, the failure to resolve the local data directory is wrapped with its
  // reason.
  EXPECT_EQ(engine::engine_dir(app, std::nullopt).error(), "Unable to resolve the desktop engine directory: no home");
}

TEST(EngineDirectory, only_loopback_web_addresses_skip_the_signature) {
  // Loopback counts whatever the host's case, any 127.x.x.x address, the IPv6 loopback, a user
  // part, and https.
  for (const char* loopback : {"http://localhost:3000", "http://127.0.0.2:8080/", "http://[::1]:5173",
                               "http://LOCALHOST", "https://user@127.255.0.1:8443/app"})
    EXPECT_FALSE(engine::requires_signature(loopback)) << loopback;
  for (const char* remote :
       {"https://app.qelora.com", "http://localhost.example", "not a url", "http://128.0.0.1", "", "http://localhost./",
        "http://a.localhost", "http://0.0.0.0", "http://127.0.0.1.nip.io", "file:///tmp/app", "web+x://localhost/"})
    EXPECT_TRUE(engine::requires_signature(remote)) << remote;
}

}  // namespace
