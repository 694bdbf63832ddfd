// The command channel's gate without a web view: how a page's message is
// read, which calls the dispatcher sees, and every answer the page gets.
#include "platform/command_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/url/url.h"

using platform::CommandCall;
using platform::CommandGate;

namespace {

constexpr const char* kPage = "https://qelora.trade/trade";

// A gate for window "main" that admits every command but "secret" on the
// origin of kPage, with a dispatcher that takes "echo" (resolves with the
// compact args), "throw" and "throw_other" (throw), "keep" (keeps the
// responder), "twice" (resolves, then rejects) and "drop" (drops it).
struct Gate {
  std::vector<std::string> admitted;    // commands asked about
  std::vector<std::string> dispatched;  // commands the dispatcher saw
  std::vector<std::uint64_t> documents;  // the document each of them came under
  std::vector<std::string> answers;
  std::shared_ptr<platform::Responder> kept;
  CommandGate gate{CommandGate::Host{
      .window_label = "main",
      .admits =
          [this](const std::string& command, const base::url::Url& page) {
            admitted.push_back(command);
            return command != "secret" && page.origin() == "https://qelora.trade";
          },
      .dispatch =
          [this](CommandCall& call) {
            dispatched.push_back(call.command);
            documents.push_back(call.document);
            EXPECT_EQ(call.window_label, "main");
            if (call.command == "echo") call.responder->resolve(call.args.dump());
            if (call.command == "throw") throw std::runtime_error("boom");
            if (call.command == "throw_other") throw 7;
            if (call.command == "keep") kept = call.responder;
            if (call.command == "twice") {
              call.responder->resolve("true");
              call.responder->reject("again");
            }
            return call.command == "echo" || call.command == "keep" || call.command == "twice" ||
                   call.command == "drop";
          },
  }};

  Gate() { gate.document_committed("https://qelora.trade/", 1); }

  CommandGate::Send send() {
    return [this](std::string answer) { answers.push_back(std::move(answer)); };
  }
  // The one answer a message got.
  std::string answer(std::optional<std::string_view> message) {
    answers.clear();
    gate.handle(message, send());
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? std::string() : answers.front();
  }
  std::string call(const std::string& request, const std::string& page = kPage) {
    return answer(page + "\n" + request);
  }
};

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(CommandGate, calls_that_are_no_command_call_are_refused_as_such) {
  Gate g;
  EXPECT_EQ(g.answer(std::nullopt), "0invalid command call");  // not a string
  const std::vector<std::string> messages = {
      "",
      std::string(kPage) + " {\"cmd\":\"echo\"}",  // no line feed
      std::string(kPage) + "\n",
      std::string(kPage) + "\n{\"cmd\":",
      std::string(kPage) + "\n[\"echo\"]",
      std::string(kPage) + "\n{\"args\":{}}",
      std::string(kPage) + "\n{\"cmd\":7}",
  };
  for (const auto& message : messages) EXPECT_EQ(g.answer(message), "0invalid command call") << message;
  EXPECT_TRUE(g.admitted.empty());
  EXPECT_TRUE(g.dispatched.empty());
}

TEST(CommandGate, only_the_committed_documents_origin_that_the_permission_check_admits_reaches_the_dispatcher) {
  Gate g;
  // Any page of the committed origin: the path is the page's to change.
  EXPECT_EQ(g.call(R"({"cmd":"echo","args":{"a":1}})", "https://qelora.trade/elsewhere?x#y"), R"(1{"a":1})");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"https://other.trade/trade", "echo"},  // another origin than the document's
      {"not a url", "echo"},
      {"data:text/html,hi", "echo"},  // an opaque origin never matches
      {kPage, "secret"},              // the permission check says no
  };
  for (const auto& [page, command] : refused)
    EXPECT_EQ(g.call(R"({"cmd":")" + command + R"("})", page), "0command " + command + " not allowed") << page;
  EXPECT_EQ(g.admitted, (std::vector<std::string>{"echo", "secret"}));  // asked only for the committed origin

  // The document was replaced by content of no origin, then by another origin.
  g.gate.document_committed(std::nullopt, 2);
  EXPECT_EQ(g.call(R"({"cmd":"echo"})"), "0command echo not allowed");
  g.gate.document_committed("https://other.trade/", 3);
  EXPECT_EQ(g.call(R"({"cmd":"echo"})"), "0command echo not allowed");
  // Other's page is of the document's origin now, but the check refuses it.
  EXPECT_EQ(g.call(R"({"cmd":"echo"})", "https://other.trade/"), "0command echo not allowed");
  EXPECT_EQ(g.dispatched, (std::vector<std::string>{"echo"}));

  // A call names the document it was handled under: a later one of the
  // caller's origin takes the calls still in flight.
  g.gate.document_committed("https://qelora.trade/next", 4);
  EXPECT_EQ(g.call(R"({"cmd":"echo"})"), "1{}");
  EXPECT_EQ(g.documents, (std::vector<std::uint64_t>{1, 4}));
}

TEST(CommandGate, the_arguments_are_judged_only_after_admission) {
  Gate g;
  const std::string deep_argument = R"({"cmd":"echo","args":{"k":)" + nested(129) + "}}";
  const std::string deep_elsewhere = R"({"cmd":"echo","x":)" + nested(200) + "}";
  // Refused pages learn nothing of what is wrong with their arguments.
  for (const auto& request : {std::string(R"({"cmd":"echo","args":[1]})"), deep_argument, deep_elsewhere})
    EXPECT_EQ(g.call(request, "https://other.trade/"), "0command echo not allowed");

  EXPECT_EQ(g.call(R"({"cmd":"echo","args":[1]})"), "0invalid args for command echo: expected an object");
  EXPECT_EQ(g.call(R"({"cmd":"echo","args":"x"})"), "0invalid args for command echo: expected an object");
  EXPECT_EQ(g.call(deep_argument), "0invalid args `k` for command `echo`: recursion limit exceeded");
  EXPECT_EQ(g.call(deep_elsewhere), "0invalid command call");
  // As deep as any reader reads a value alone is still an argument.
  EXPECT_EQ(g.call(R"({"cmd":"echo","args":{"k":)" + nested(128) + "}}"), R"(1{"k":)" + nested(128) + "}");
  // Missing or null arguments are an empty object.
  EXPECT_EQ(g.call(R"({"cmd":"echo"})"), "1{}");
  EXPECT_EQ(g.call(R"({"cmd":"echo","args":null})"), "1{}");
  EXPECT_EQ(g.dispatched, (std::vector<std::string>{"echo", "echo", "echo"}));
}

TEST(CommandGate, every_admitted_call_settles_exactly_once) {
  Gate g;
  EXPECT_EQ(g.call(R"({"cmd":"x"})"), "0command x not found");
  EXPECT_EQ(g.call(R"({"cmd":"throw"})"), "0command throw failed: boom");
  EXPECT_EQ(g.call(R"({"cmd":"throw_other"})"), "0command throw_other failed");
  EXPECT_EQ(g.call(R"({"cmd":"drop"})"), "0command drop was not answered");
  EXPECT_EQ(g.call(R"({"cmd":"twice"})"), "1true");

  // A kept responder answers later, from any thread; its end adds nothing.
  g.answers.clear();
  g.gate.handle(std::string(kPage) + "\n" + R"({"cmd":"keep"})", g.send());
  EXPECT_TRUE(g.answers.empty());
  std::thread([responder = std::move(g.kept)] { responder->reject("later \xff"); }).join();
  EXPECT_EQ(g.answers, (std::vector<std::string>{"0later \xEF\xBF\xBD"}));
}

TEST(CommandGate, names_in_answers_are_valid_utf8_while_the_check_sees_the_name_sent) {
  Gate g;
  EXPECT_EQ(g.call("{\"cmd\":\"se\\u0000cret\"}"),
            "0command se\xEF\xBF\xBD"
            "cret not found");
  EXPECT_EQ(g.admitted, (std::vector<std::string>{std::string("se\0cret", 7)}));
  EXPECT_EQ(g.dispatched, g.admitted);
}

TEST(CommandGate, documents_compare_by_tuple_origin_and_opaque_ones_never_match) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://qelora.trade/trade?x#y", "https://qelora.trade"},
      {"https://qelora.trade:443/", "https://qelora.trade"},
      {"http://127.0.0.1:1420/a", "http://127.0.0.1:1420"},
      {"qelora-app://localhost/index.html", "qelora-app://localhost"},
      {"blob:https://qelora.trade/0b1c", "https://qelora.trade"},
      {"data:text/html,hi", std::nullopt},
      {"about:blank", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& [text, origin] : cases) {
    auto url = base::url::Url::parse(text);
    ASSERT_TRUE(url.has_value()) << text;
    EXPECT_EQ(platform::document_origin(*url), origin) << text;
  }
}

TEST(CommandGate, ill_formed_utf8_becomes_one_replacement_character_per_byte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xC3", "a\xEF\xBF\xBD"},                                                // cut short
      {"\xE2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},                                // cut short, per byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},  // NUL
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(platform::make_valid_utf8(text), expected) << text;
}
