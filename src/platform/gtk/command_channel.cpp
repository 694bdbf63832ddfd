#include "platform/gtk/command_channel.h"

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json/read.h"
#include "base/url/url.h"
#include "platform/gtk/webkit_handles.h"
#include "qel_platform_gtk_embedded.h"

namespace platform::gtk {

namespace {

struct ReplyTraits {
  static void ref(WebKitScriptMessageReply* p) { webkit_script_message_reply_ref(p); }
  static void unref(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
};
using ReplyRef = Ref<WebKitScriptMessageReply, ReplyTraits>;

std::string valid_utf8(std::string_view text) {
  GCharHandle fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return fixed.get();
}

// The page's pending promise: the reply object and the JavaScript context to
// build the answer in. Both belong to the main thread, so this is only ever
// used, and destroyed, there.
struct PendingReply {
  ReplyRef reply;
  Ref<JSCContext> context;

  // `answer` is "1" + JSON text or "0" + message.
  void send(const std::string& answer) {
    auto bytes = Handle<GBytes, g_bytes_unref>(g_bytes_new(answer.data(), answer.size()));
    auto value = Ref<JSCValue>::adopt(jsc_value_new_string_from_bytes(context.get(), bytes.get()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
  }
};

// Settles one call exactly once, from any thread; answers from other threads
// hop to the main thread.
class ReplyResponder final : public Responder {
 public:
  ReplyResponder(std::string command, std::unique_ptr<PendingReply> pending, std::shared_ptr<MainQueue> queue)
      : m_command(std::move(command)), m_pending(std::move(pending)), m_queue(std::move(queue)) {}

  ~ReplyResponder() override { settle("0command " + m_command + " was not answered"); }

  void resolve(std::string json_text) override { settle(tagged('1', json_text)); }
  void reject(std::string message) override { settle(tagged('0', valid_utf8(message))); }

 private:
  // The answer's first byte says which way it settles. Built by appending:
  // GCC 12 warns falsely (-Wrestrict) about `"0" + std::string` when inlined.
  static std::string tagged(char tag, std::string_view text) {
    std::string answer(1, tag);
    answer += text;
    return answer;
  }

  void settle(std::string answer) {
    if (m_settled.exchange(true)) return;
    std::unique_ptr<PendingReply> pending = std::move(m_pending);
    if (is_main_thread()) {
      pending->send(answer);
      return;
    }
    auto* raw = pending.release();
    const bool posted = m_queue->post([raw, answer = std::move(answer)]() {
      std::unique_ptr<PendingReply> owned(raw);
      owned->send(answer);
    });
    // A closed queue means the application is ending: the page goes with it.
    // The reply is left alone rather than released off the main thread.
    (void)posted;
  }

  std::string m_command;
  std::unique_ptr<PendingReply> m_pending;
  std::shared_ptr<MainQueue> m_queue;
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

CommandChannel::CommandChannel(WebKitUserContentManager* manager, Host host)
    : m_manager(Ref<WebKitUserContentManager>::retain(manager)), m_host(std::move(host)) {}

base::Result<std::unique_ptr<CommandChannel>> CommandChannel::install(WebKitUserContentManager* manager, Host host) {
  std::unique_ptr<CommandChannel> channel(new CommandChannel(manager, std::move(host)));
  // Connect before registering, so no message can arrive unheard.
  const std::string signal = std::string("script-message-with-reply-received::") + kChannelHandler;
  channel->m_message_signal =
      SignalConnection(manager, signal.c_str(), G_CALLBACK(&CommandChannel::on_message), channel.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannelHandler, kChannelWorld))
    return base::fail("cannot register the command channel");

  const std::string bridge(gtk_scripts::host_channel_js());
  const std::string api(gtk_scripts::host_api_js());
  UserScriptHandle bridge_script(webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                  kChannelWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, bridge_script.get());
  UserScriptHandle api_script(webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, api_script.get());
  return channel;
}

CommandChannel::~CommandChannel() {
  m_message_signal.disconnect();
  webkit_user_content_manager_unregister_script_message_handler_in_world(m_manager.get(), kChannelHandler,
                                                                         kChannelWorld);
}

void CommandChannel::document_committed(const char* uri) {
  m_document_origin.reset();
  if (!uri) return;
  if (auto url = base::url::Url::parse(uri)) m_document_origin = document_origin(*url);
}

gboolean CommandChannel::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) noexcept {
  guarded("command channel", [&] { static_cast<CommandChannel*>(self)->handle(value, reply); });
  return TRUE;
}

void CommandChannel::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_unique<PendingReply>(
      PendingReply{ReplyRef::retain(reply), Ref<JSCContext>::retain(jsc_value_get_context(value))});
  if (!jsc_value_is_string(value)) {
    pending->send("0invalid command call");
    return;
  }
  auto bytes = Handle<GBytes, g_bytes_unref>(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  std::string_view message(data ? data : "", data ? size : 0);
  const auto newline = message.find('\n');
  if (newline == std::string_view::npos) {
    pending->send("0invalid command call");
    return;
  }
  ParsedRequest parsed = parse_request(message.substr(newline + 1));
  nlohmann::json& request = parsed.value;
  if (request.is_discarded() || !request.is_object()) {
    pending->send("0invalid command call");
    return;
  }
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    pending->send("0invalid command call");
    return;
  }
  const std::string command = cmd->get<std::string>();
  const std::string shown = valid_utf8(command);

  // Admission, before anything else of the call is looked at.
  auto page = base::url::Url::parse(message.substr(0, newline));
  const bool admitted = page && m_document_origin && document_origin(*page) == m_document_origin && m_host.admits &&
                        m_host.admits(command, *page);
  if (!admitted) {
    pending->send("0command " + shown + " not allowed");
    return;
  }

  if (parsed.too_deep) {
    if (parsed.too_deep->empty()) {
      pending->send("0invalid command call");
    } else {
      pending->send("0invalid args `" + valid_utf8(*parsed.too_deep) + "` for command `" + shown +
                    "`: recursion limit exceeded");
    }
    return;
  }

  nlohmann::json args = nlohmann::json::object();
  if (auto a = request.find("args"); a != request.end() && !a->is_null()) {
    if (!a->is_object()) {
      pending->send("0invalid args for command " + shown + ": expected an object");
      return;
    }
    args = std::move(*a);
  }

  auto responder = std::make_shared<ReplyResponder>(shown, std::move(pending), m_host.queue);
  CommandCall call{command, m_host.window_label, std::move(args), responder};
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

}  // namespace platform::gtk
