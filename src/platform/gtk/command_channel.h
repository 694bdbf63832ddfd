#pragma once
// The page-to-host command channel of one webview: the product's security
// boundary.
//
// How a call travels:
//  1. Page world (host_api.js, top frame only): window.__QEL_HOST__.core.invoke
//     serialises {cmd, args} to JSON, tags it with a call id and dispatches it
//     as a string in a DOM event.
//  2. Isolated world "qel-host-channel" (host_channel.js, top frame only): the
//     only world where the script message handler exists. It reads
//     location.href itself, at the moment of the call, and posts
//     "<href>\n<request JSON>" to the handler. Page scripts cannot run in this
//     world, cannot reach the handler, and cannot change what its `location`
//     reports; strings are the only thing that crosses between the worlds.
//  3. Host (main thread): the script message handler here hands the string to
//     the portable gate (platform/command_channel.h), which reads the call,
//     admits or refuses it before the dispatcher sees it, and words the
//     answer. Its comment says why the admission is sound.
//  4. The reply ("1" + JSON text, or "0" + message) goes back the same way;
//     the page world parses it once and settles the promise with the value,
//     or rejects with the message string itself. An answer given on another
//     thread goes to the main thread first, where the reply object lives.
//
// Subframes: neither script is injected into them, so a frame has no
// __QEL_HOST__ and no listener hears its events. A frame that could still
// dispatch events into the top document would need script access to it,
// which only a same-origin frame has, and that frame already speaks with the
// top document's authority.
//
// The rejection reasons the page sees are the gate's, and one of this side:
//   "command channel failed"            the host's reply never came back
//                                       (set by the channel world)
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/command.h"
#include "platform/command_channel.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/gobject.h"
#include "platform/gtk/main_queue.h"

namespace platform::gtk {

inline constexpr const char* kChannelWorld = "qel-host-channel";
inline constexpr const char* kChannelHandler = "qelHostChannel";

class CommandChannel {
 public:
  struct Host {
    CommandGate::Host gate;
    // Where answers given on other threads go.
    std::shared_ptr<MainQueue> queue;
  };

  // Adds the page API, the isolated bridge and the handler to the content
  // manager. Main thread.
  static base::Result<std::unique_ptr<CommandChannel>> install(WebKitUserContentManager* manager, Host host);
  ~CommandChannel();

  // The main frame committed document number `document` at `uri`; nullptr
  // for content that is no document of any origin.
  void document_committed(const char* uri, std::uint64_t document);

 private:
  CommandChannel(WebKitUserContentManager* manager, Host host);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) noexcept;
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);

  Ref<WebKitUserContentManager> m_manager;
  CommandGate m_gate;
  std::shared_ptr<MainQueue> m_queue;
  SignalConnection m_message_signal;
};

}  // namespace platform::gtk
