/*
 * Tests the runtime watchdog ping from argument reading to state and command dispatch.
 * read_desktop_runtime_watchdog_ping accepts either a keyed object or a positional five-element
 * array. normalize_runtime_watchdog_ping cleans profile ids and the route and decides whether the
 * ping arms the watchdog. desktop_runtime_watchdog_ping applies a normalised ping to a
 * DesktopState: it may end the sign-in window, then stores the ping under the watchdog lock and
 * answers a status. The command tests run the same path through shell::invoke_desktop_command,
 * where argument and state errors reject before the handler runs.
 */
#include "watchdog/ping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../shell/app/helpers.h"
#include "base/json/read.h"
#include "desktop/desktop_state.h"
#include "fake_app.h"
#include "shell/commands.h"
#include "watchdog/task.h"

namespace {

using namespace std::chrono_literals;
using shell_test::error_of;
using watchdog::DesktopRuntimeWatchdogPing;

// A fixed point ten thousand seconds past the clock's zero, so kStart - 5s is still valid and
// every test uses the same reproducible now.
const auto kStart = std::chrono::steady_clock::time_point{} + 10'000s;

// The parse result is dereferenced unchecked, so every literal passed in must be valid JSON.
base::json::Value json(std::string_view text) { return *base::json::parse_strict(text); }

DesktopRuntimeWatchdogPing ping(std::optional<bool> active, std::vector<std::string> ids,
                                std::string route = "/trade") {
  // Fields are positional in the order active, ids, route, visible, online; visible and online are
  // always true here.
  return DesktopRuntimeWatchdogPing{active, std::move(ids), std::move(route), true, true};
}

// --- the argument reader ---

TEST(PingReader, reads_the_object_and_the_five_element_array_and_ignores_other_keys) {
  // The unknown key "extra" is skipped rather than rejected.
  auto object = watchdog::read_desktop_runtime_watchdog_ping(
      json(R"({"extra":1,"active":true,"profileIds":["p1"],"route":"/trade","visible":false,"online":true})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->active, true);
  EXPECT_EQ(object->profile_ids, std::vector<std::string>{"p1"});
  EXPECT_EQ(object->route, "/trade");
  EXPECT_FALSE(object->visible);
  EXPECT_TRUE(object->online);

  // The array form uses the same field order as the object; a null first element reads as absent
  // activity.
  auto array = watchdog::read_desktop_runtime_watchdog_ping(json(R"([null,["a","b"],"/x",true,false])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->active, std::nullopt);
  EXPECT_EQ(array->profile_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(array->online);

  // A missing active key and an explicit null both read as nullopt, so only the other four keys
  // are required.
  for (const char* absent : {R"({"profileIds":[],"route":"/","visible":true,"online":true})",
                             R"({"active":null,"profileIds":[],"route":"/","visible":true,"online":true})"}) {
    auto read = watchdog::read_desktop_runtime_watchdog_ping(json(absent));
    ASSERT_TRUE(read) << absent;
    EXPECT_EQ(read->active, std::nullopt) << absent;
  }
}

TEST(PingReader, rejects_missing_keys_wrong_types_and_wrong_shapes_naming_the_record) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each message names either the missing field, the wrong JSON type with the expected type, or
  // the record name with the required element count of 5.
  const Case cases[] = {
      {R"({"active":true,"route":"/","visible":true,"online":true})", "missing field profileIds"},
      {R"({"profileIds":[],"visible":true,"online":true,"route":"/"})", ""},  // complete, key order free
      {R"({"profileIds":[],"route":"/","visible":true})", "missing field online"},
      {R"({"active":"yes","profileIds":[],"route":"/","visible":true,"online":true})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"profileIds":"a","route":"/","visible":true,"online":true})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"profileIds":[1],"route":"/","visible":true,"online":true})", "invalid type: integer 1, expected a string"},
      {R"({"profileIds":[],"route":null,"visible":true,"online":true})", "invalid type: null, expected a string"},
      {R"("ping")", "invalid type: string \"ping\", expected struct DesktopRuntimeWatchdogPing"},
      {R"([null,[],"/",true])", "invalid length 4, expected struct DesktopRuntimeWatchdogPing with 5 elements"},
      {R"([null,[],"/",true,true,1])", "invalid length 6, expected struct DesktopRuntimeWatchdogPing with 5 elements"},
      {R"(["on",[],"/",true,true])", "invalid type: string \"on\", expected a boolean"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(watchdog::read_desktop_runtime_watchdog_ping(json(c.text))), c.error) << c.text;
}

// --- normalisation ---

TEST(PingNormalisation, identifiers_are_trimmed_emptied_ones_dropped_sorted_and_made_unique) {
  // Trace: " b","a","","b","a " trims to b,a,"",b,a; the empty one is dropped, the rest sorted and
  // deduplicated to a,b.
  auto normal = watchdog::normalize_runtime_watchdog_ping(ping(true, {" b", "a", "", "b", "a "}));
  EXPECT_EQ(normal.profile_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(normal.active, true);

  // Byte order: upper case before lower case, and UTF-8 after ASCII.
  auto ordered = watchdog::normalize_runtime_watchdog_ping(ping(true, {"\xC3\xA9", "b", "B", "\t\u3000"}));
  // The tab-plus-U+3000 entry trims away completely and is dropped; 'B' sorts before 'b', and the
  // two-byte sequence sorts after both.
  EXPECT_EQ(ordered.profile_ids, (std::vector<std::string>{"B", "b", "\xC3\xA9"}));
}

TEST(PingNormalisation, activity_without_identifiers_is_false_and_absence_stays_absent) {
  struct Case {
    std::optional<bool> active;
    std::vector<std::string> ids;
    std::optional<bool> expected;
  };
  // Activity true survives only with at least one id left after trimming; false stays false, and
  // absent stays absent whatever the ids.
  const Case cases[] = {
      {true, {}, false},     {true, {"  ", ""}, false},           {true, {"p"}, true},
      {false, {"p"}, false}, {std::nullopt, {"p"}, std::nullopt}, {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(watchdog::normalize_runtime_watchdog_ping(ping(c.active, c.ids)).active, c.expected)
        << (c.active ? (*c.active ? "true" : "false") : "absent") << " with " << c.ids.size() << " ids";
}

TEST(PingNormalisation, routes_are_trimmed_and_cut_to_160_scalar_values_or_become_the_root) {
  // 200 ASCII characters, cut to the first 160.
  const std::string long_ascii = "/" + std::string(199, 'x');
  std::string long_utf8 = "/";
  // 1 + 199*2 = 399 bytes; 160 scalar values are "/" plus 159 two-byte characters, 319 bytes, so
  // the cut never splits a sequence.
  for (int i = 0; i < 199; ++i) long_utf8 += "\xC3\xA9";  // two bytes each
  struct Case {
    std::string route;
    std::string expected;
  };
  // A trimmed route that does not start with '/' becomes "/"; anything starting with '/',
  // including "//" hosts and queries, is kept as is.
  const Case cases[] = {
      {"trade", "/"},
      {"   ", "/"},
      {"", "/"},
      {"  /trade/BTC  ", "/trade/BTC"},
      {"//evil.example/x?y=1", "//evil.example/x?y=1"},  // stored as reported
      {"/login?next=x", "/login?next=x"},
      {long_ascii, long_ascii.substr(0, 160)},
      {long_utf8, long_utf8.substr(0, 1 + 159 * 2)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(watchdog::normalize_runtime_watchdog_ping(ping(true, {"p"}, c.route)).route, c.expected)
        << '"' << c.route << '"';
}

// --- the ping against the state ---

class Ping : public ::testing::Test {
 protected:
  // Time is passed in explicitly, so stored arrival times and later reload decisions are
  // deterministic.
  base::Result<watchdog::DesktopRuntimeWatchdogStatus> send(DesktopRuntimeWatchdogPing p,
                                                            std::chrono::steady_clock::time_point now = kStart) {
    return watchdog::desktop_runtime_watchdog_ping(state, p, now);
  }
  // Returns a copy taken under the lock, a snapshot that later sends do not change.
  desktop::RuntimeWatchdogState stored() { return *state.runtime_watchdog.lock(); }
  std::optional<std::chrono::steady_clock::time_point> sign_in_started() {
    return state.sign_in_flow.lock()->started_at;
  }
  // Opens a sign-in window that began five seconds before kStart.
  void start_sign_in() { state.sign_in_flow.lock()->started_at = kStart - 5s; }

  desktop::DesktopState state;
};

TEST_F(Ping, stores_the_normalised_ping_with_its_arrival_and_answers_the_stored_values) {
  // visible and online are false here to show they are stored although the status JSON leaves them
  // out.
  auto status = send({true, {" b", "a", "", "b", "a "}, " /trade/BTC ", false, false});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*watchdog::to_json(*status),
            R"({"available":true,"active":true,"profileIds":["a","b"],"route":"/trade/BTC",)"
            R"("reloadCount":0,"lastReloadRoute":null})");

  auto s = stored();
  EXPECT_EQ(s.active, true);
  EXPECT_EQ(s.profile_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.route, "/trade/BTC");
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.online);
  // The arrival time is the now passed to send.
  EXPECT_EQ(s.last_ping, kStart);
}

TEST_F(Ping, an_unarmed_ping_answers_active_false_and_a_later_stall_never_reloads) {
  // Three ways to be unarmed: no ids, only blank ids, absent activity; none lets a decision an
  // hour later reload.
  for (auto p : {ping(true, {}), ping(true, {"   "}), ping(std::nullopt, {"p"})}) {
    auto status = send(p);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->active);
    EXPECT_FALSE(
        watchdog::decide_runtime_watchdog_reload(state.runtime_watchdog, kStart + 1h, watchdog::WatchdogTimings{}));
  }
  // After the loop the stored record is the last ping's, whose absent activity stays absent in
  // state although the status said false.
  EXPECT_EQ(stored().active, std::nullopt);  // absent is stored as absent
  EXPECT_EQ(stored().reload_count, 0u);
}

TEST_F(Ping, a_reload_shows_in_the_next_armed_ping_and_a_disarming_ping_forgets_it_but_keeps_the_count) {
  ASSERT_TRUE(send(ping(true, {"p"}, "/trade/BTC")));
  // With default WatchdogTimings, 80 seconds without a ping after an armed one triggers a reload.
  ASSERT_TRUE(
      watchdog::decide_runtime_watchdog_reload(state.runtime_watchdog, kStart + 80s, watchdog::WatchdogTimings{}));

  auto armed = send(ping(true, {"p"}), kStart + 90s);
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->reload_count, 1u);
  // The reload route is the stored route with the watchdog marker query added.
  EXPECT_EQ(armed->last_reload_route, "/trade/BTC?desktop_watchdog=reloaded");

  // Disarming clears the last reload route in both answer and state, while reloadCount stays 1.
  auto disarmed = send(ping(false, {"p"}), kStart + 95s);
  ASSERT_TRUE(disarmed);
  EXPECT_EQ(*watchdog::to_json(*disarmed), R"({"available":true,"active":false,"profileIds":["p"],"route":"/trade",)"
                                           R"("reloadCount":1,"lastReloadRoute":null})");
  EXPECT_EQ(stored().last_reload, std::nullopt);
}

TEST_F(Ping, a_route_off_the_sign_in_pages_ends_the_sign_in_window_and_a_sign_in_route_leaves_it) {
  start_sign_in();
  // Both the login route with a query and the Desktop-Login path count as sign-in pages and leave
  // started_at alone.
  ASSERT_TRUE(send(ping(true, {"p"}, "/login?next=x")));
  EXPECT_EQ(sign_in_started(), kStart - 5s);
  ASSERT_TRUE(send(ping(true, {"p"}, "/Desktop-Login/abc")));
  EXPECT_EQ(sign_in_started(), kStart - 5s);
  ASSERT_TRUE(send(ping(true, {"p"}, "/trade")));
  EXPECT_EQ(sign_in_started(), std::nullopt);

  // A route that becomes the root is no sign-in route either.
  start_sign_in();
  // "login" normalises to "/", which is not a sign-in route, so the window ends.
  ASSERT_TRUE(send(ping(true, {"p"}, "login")));
  EXPECT_EQ(sign_in_started(), std::nullopt);
}

TEST_F(Ping, a_poisoned_sign_in_window_is_ended_all_the_same) {
  start_sign_in();
  // The sign-in lock is poisoned, yet the ping still clears the window's start.
  shell_test::poison(state.sign_in_flow);
  ASSERT_TRUE(send(ping(true, {"p"})));
  EXPECT_EQ(sign_in_started(), std::nullopt);
}

TEST_F(Ping, a_poisoned_watchdog_slot_fails_with_its_message_after_the_sign_in_window_ended) {
  start_sign_in();
  shell_test::poison(state.runtime_watchdog);
  // The sign-in window is ended before the watchdog lock is taken, so it closes even though the
  // ping fails.
  EXPECT_EQ(error_of(send(ping(true, {"p"}))), "Desktop runtime watchdog lock is unavailable");
  EXPECT_EQ(sign_in_started(), std::nullopt);
  // The failed ping leaves no trace in the watchdog slot.
  EXPECT_EQ(stored().last_ping, std::nullopt);  // nothing stored
}

// --- the command ---

class PingCommand : public ::testing::Test {
 protected:
  // Dispatches through the shell command entry point, expecting it to return true for this name,
  // and returns the responder that recorded the resolve or reject.
  std::shared_ptr<shell_test::RecordingResponder> invoke(nlohmann::json args) {
    auto responder = std::make_shared<shell_test::RecordingResponder>();
    platform::CommandCall call{"desktop_runtime_watchdog_ping", "main", std::move(args), responder};
    EXPECT_TRUE(shell::invoke_desktop_command(services, app, call));
    return responder;
  }

  fake::App app;
  // Starts with no managed state; each test that needs it assigns services.state.
  shell::CommandServices services{.run = context::built_in_run_config()};  // no model until a test hands one in
};

TEST_F(PingCommand, answers_the_status_as_compact_json_under_the_argument_key_ping) {
  services.state = std::make_shared<desktop::DesktopState>();
  auto reply =
      invoke(json(R"({"ping":{"active":true,"profileIds":["b","a"],"route":"/trade","visible":true,"online":true}})"));
  // The reply is the status JSON in compact form, with ids already sorted.
  EXPECT_EQ(reply->resolved(), R"({"available":true,"active":true,"profileIds":["a","b"],"route":"/trade",)"
                               R"("reloadCount":0,"lastReloadRoute":null})");
}

TEST_F(PingCommand, argument_and_state_errors_reject_before_the_handler_runs) {
  // A valid ping still fails here because the state check rejects first.
  auto no_state = invoke(json(R"({"ping":[true,["p"],"/trade",true,true]})"));
  EXPECT_EQ(no_state->rejected(),
            "invalid args `state` for command `desktop_runtime_watchdog_ping`: state not managed");

  auto state = std::make_shared<desktop::DesktopState>();
  services.state = state;
  state->sign_in_flow.lock()->started_at = kStart;
  // Without the ping key the message names both the argument and the missing key.
  EXPECT_EQ(invoke(json(R"({"route":"/trade"})"))->rejected(),
            "invalid args `ping` for command `desktop_runtime_watchdog_ping`: "
            "command desktop_runtime_watchdog_ping missing required key ping");
  EXPECT_EQ(invoke(json(R"({"ping":{"route":"/trade","visible":true,"online":true}})"))->rejected(),
            "invalid args `ping` for command `desktop_runtime_watchdog_ping`: missing field profileIds");
  EXPECT_EQ(invoke(json(R"({"ping":[true,["p"],"/trade",true]})"))->rejected(),
            "invalid args `ping` for command `desktop_runtime_watchdog_ping`: "
            "invalid length 4, expected struct DesktopRuntimeWatchdogPing with 5 elements");
  // The handler never ran: the sign-in window and the watchdog are untouched.
  EXPECT_EQ(state->sign_in_flow.lock()->started_at, kStart);
  EXPECT_EQ(state->runtime_watchdog.lock()->last_ping, std::nullopt);
}

TEST_F(PingCommand, a_poisoned_watchdog_slot_rejects_with_the_message_itself) {
  auto state = std::make_shared<desktop::DesktopState>();
  services.state = state;
  shell_test::poison(state->runtime_watchdog);
  // The handler's own error is passed through without the invalid-args prefix that argument errors
  // carry.
  EXPECT_EQ(invoke(json(R"({"ping":[true,["p"],"/trade",true,true]})"))->rejected(),
            "Desktop runtime watchdog lock is unavailable");
}

}  // namespace
