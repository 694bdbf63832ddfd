#include "platform/command_channel.h"

#include <atomic>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json/read.h"
#include "base/url/url.h"

namespace platform {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when its first byte begins none (NUL counts as none: the page's text never
// carries one on).
std::size_t sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead == 0) return 0;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// The answer's first byte says which way it settles. Built by appending:
// GCC 12 warns falsely (-Wrestrict) about `"0" + std::string` when inlined.
std::string tagged(char tag, std::string_view text) {
  std::string answer(1, tag);
  answer += text;
  return answer;
}

std::string refusal(std::string_view message) { return tagged('0', message); }

// Settles one call exactly once, from any thread; a responder dropped
// unanswered settles it as not answered.
class GateResponder final : public Responder {
 public:
  GateResponder(std::string command, CommandGate::Send send) : m_command(std::move(command)), m_send(std::move(send)) {}

  ~GateResponder() override { settle(refusal("command " + m_command + " was not answered")); }

  void resolve(std::string json_text) override { settle(tagged('1', json_text)); }
  void reject(std::string message) override { settle(refusal(make_valid_utf8(message))); }

 private:
  void settle(std::string answer) {
    if (m_settled.exchange(true)) return;
    CommandGate::Send send = std::move(m_send);
    send(std::move(answer));
  }

  std::string m_command;
  CommandGate::Send m_send;
  std::atomic<bool> m_settled{false};
};

// The request {cmd, args} as the page sent it. Nesting is checked while the
// text is read, so a value deeper than the readers accept is never built,
// and later never copied: copying a JSON value recurses once per level.
struct ParsedRequest {
  nlohmann::json value;
  // Set when some value nests deeper than the limit; names the argument it
  // belongs to, or is empty when it lies outside the arguments.
  std::optional<std::string> too_deep;
};

ParsedRequest parse_request(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  // The request object is level 0 and `args` level 1; an argument's own
  // value may nest as deep as a value the readers read alone.
  constexpr int kArgumentLevel = 2;
  constexpr int kDeepest = kArgumentLevel + static_cast<int>(base::json::kMaxDepth) - 1;
  ParsedRequest parsed;
  std::string top_key, argument_key;
  auto watch = [&](int depth, Event event, nlohmann::json& value) {
    if (event == Event::key && value.is_string()) {
      if (depth == 1) top_key = value.get<std::string>();
      if (depth == kArgumentLevel) argument_key = value.get<std::string>();
    }
    if ((event == Event::object_start || event == Event::array_start) && depth > kDeepest) {
      if (!parsed.too_deep) parsed.too_deep = top_key == "args" ? argument_key : std::string();
      return false;  // dropped unbuilt; the call is refused below
    }
    return true;
  };
  parsed.value = nlohmann::json::parse(text, watch, false);
  return parsed;
}

}  // namespace

std::optional<std::string> document_origin(const base::url::Url& url) {
  std::string origin = url.origin();
  if (origin != "null") return origin;
  auto host = url.host_string();
  if (url.is_special() || !host || host->empty()) return std::nullopt;
  return std::string(url.scheme()) + "://" + url.host();
}

std::string make_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = sequence_length(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out += text.substr(0, length);
      text.remove_prefix(length);
    }
  }
  return out;
}

void CommandGate::document_committed(std::optional<std::string_view> uri, std::uint64_t document) {
  m_document = document;
  m_document_origin.reset();
  if (!uri) return;
  if (auto url = base::url::Url::parse(*uri)) m_document_origin = document_origin(*url);
}

void CommandGate::handle(std::optional<std::string_view> message, Send send) {
  if (!message) return send(refusal("invalid command call"));
  const auto newline = message->find('\n');
  if (newline == std::string_view::npos) return send(refusal("invalid command call"));
  ParsedRequest parsed = parse_request(message->substr(newline + 1));
  nlohmann::json& request = parsed.value;
  if (request.is_discarded() || !request.is_object()) return send(refusal("invalid command call"));
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return send(refusal("invalid command call"));
  const std::string command = cmd->get<std::string>();
  const std::string shown = make_valid_utf8(command);

  // Admission, before anything else of the call is looked at.
  auto page = base::url::Url::parse(message->substr(0, newline));
  const bool admitted = page && m_document_origin && document_origin(*page) == m_document_origin && m_host.admits &&
                        m_host.admits(command, *page);
  if (!admitted) return send(refusal("command " + shown + " not allowed"));

  if (parsed.too_deep) {
    if (parsed.too_deep->empty()) return send(refusal("invalid command call"));
    return send(refusal("invalid args `" + make_valid_utf8(*parsed.too_deep) + "` for command `" + shown +
                        "`: recursion limit exceeded"));
  }

  nlohmann::json args = nlohmann::json::object();
  if (auto a = request.find("args"); a != request.end() && !a->is_null()) {
    if (!a->is_object()) return send(refusal("invalid args for command " + shown + ": expected an object"));
    args = std::move(*a);
  }

  auto responder = std::make_shared<GateResponder>(shown, std::move(send));
  CommandCall call{command, m_host.window_label, std::move(args), responder, m_document};
  bool taken = false;
  try {
    taken = m_host.dispatch && m_host.dispatch(call);
  } catch (const std::exception& e) {
    responder->reject("command " + shown + " failed: " + e.what());
    return;
  } catch (...) {
    responder->reject("command " + shown + " failed");
    return;
  }
  if (!taken) responder->reject("command " + shown + " not found");
}

}  // namespace platform
