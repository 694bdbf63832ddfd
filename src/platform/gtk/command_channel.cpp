#include "platform/gtk/command_channel.h"

#include <memory>
#include <optional>
#include <string_view>

#include "platform/gtk/webkit_handles.h"
#include "qel_platform_gtk_embedded.h"

namespace platform::gtk {

namespace {

struct ReplyTraits {
  static void ref(WebKitScriptMessageReply* p) { webkit_script_message_reply_ref(p); }
  static void unref(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
};
using ReplyRef = Ref<WebKitScriptMessageReply, ReplyTraits>;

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

// The gate's way to answer one message, from any thread: the answer is sent
// at once on the main thread, and hops there from another. The gate calls it
// exactly once, which is when the pending reply is given up.
CommandGate::Send sender(std::unique_ptr<PendingReply> pending, std::shared_ptr<MainQueue> queue) {
  return [raw = pending.release(), queue = std::move(queue)](std::string answer) {
    if (is_main_thread()) {
      std::unique_ptr<PendingReply> owned(raw);
      owned->send(answer);
      return;
    }
    const bool posted = queue->post([raw, answer = std::move(answer)]() {
      std::unique_ptr<PendingReply> owned(raw);
      owned->send(answer);
    });
    // A closed queue means the application is ending: the page goes with it.
    // The reply is left alone rather than released off the main thread.
    (void)posted;
  };
}

}  // namespace

CommandChannel::CommandChannel(WebKitUserContentManager* manager, Host host)
    : m_manager(Ref<WebKitUserContentManager>::retain(manager)),
      m_gate(std::move(host.gate)),
      m_queue(std::move(host.queue)) {}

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

void CommandChannel::document_committed(const char* uri, std::uint64_t document) {
  m_gate.document_committed(uri ? std::optional<std::string_view>(uri) : std::nullopt, document);
}

gboolean CommandChannel::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) noexcept {
  guarded("command channel", [&] { static_cast<CommandChannel*>(self)->handle(value, reply); });
  return TRUE;
}

void CommandChannel::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_unique<PendingReply>(
      PendingReply{ReplyRef::retain(reply), Ref<JSCContext>::retain(jsc_value_get_context(value))});
  CommandGate::Send send = sender(std::move(pending), m_queue);
  if (!jsc_value_is_string(value)) return m_gate.handle(std::nullopt, std::move(send));
  auto bytes = Handle<GBytes, g_bytes_unref>(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  m_gate.handle(std::string_view(data ? data : "", data ? size : 0), std::move(send));
}

}  // namespace platform::gtk
