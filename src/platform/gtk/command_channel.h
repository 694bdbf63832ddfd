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
//  3. Host (main thread): splits at the first line feed (a serialised URL never
//     holds one, so the page cannot forge the URL part), parses the URL and the
//     request once, and refuses the call unless
//       a. the URL's origin equals the origin of the document this webview has
//          committed at the time of handling, and
//       b. admits(command, window label, URL) holds.
//     Only then does the dispatcher see it.
//  4. The reply ("1" + JSON text, or "0" + message) goes back the same way;
//     the page world parses it once and settles the promise with the value,
//     or rejects with the message string itself.
//
// Why (a) makes the check sound: the URL in a message is what the web process
// reports; the committed URI is the UI process's own record of the document
// the main frame holds, updated when a load commits (same-document
// navigations never change the origin). Whatever order messages and commits
// arrive in, a call is handled only while the webview holds a document of the
// caller's origin: either the calling document itself, or a later document of
// the same origin, which could have made the same call. A call still in
// flight from a document that has since been replaced by another origin fails
// (a) and never reaches the dispatcher. A web process that lied about the URL
// could at most claim the origin the webview holds at that moment, never
// another. Grants are therefore decided per origin: the path of a
// same-origin URL is the page's to change (history.pushState) and must never
// be the basis of a grant.
//
// Subframes: neither script is injected into them, so a frame has no
// __QEL_HOST__ and no listener hears its events. A frame that could still
// dispatch events into the top document would need script access to it,
// which only a same-origin frame has, and that frame already speaks with the
// top document's authority.
//
// Stable texts the page sees (rejection reasons):
//   "command <name> not allowed"        refused by (a) or (b)
//   "command <name> not found"          the dispatcher did not take the call
//   "command <name> was not answered"   the responder was dropped unanswered
//   "invalid args for command <name>: expected an object"
//   "invalid args `<key>` for command `<name>`: recursion limit exceeded"
//                                       an argument nests deeper than 128 levels
//   "invalid command call"              a request that is not {cmd, args}
//   "command <name> failed: <what>"     the dispatcher threw
//   "command channel failed"            the host's reply never came back
//                                       (set by the channel world)
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/command.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/gobject.h"
#include "platform/gtk/main_queue.h"
#include "platform/gtk/page_origin.h"

namespace base::url { class Url; }

namespace platform::gtk {

inline constexpr const char* kChannelWorld = "qel-host-channel";
inline constexpr const char* kChannelHandler = "qelHostChannel";

class CommandChannel {
 public:
  struct Host {
    std::string window_label;
    std::function<bool(const std::string& command, const base::url::Url& page)> admits;
    // Gives the call to the dispatcher; false when it was not taken.
    std::function<bool(CommandCall&)> dispatch;
    std::shared_ptr<MainQueue> queue;
  };

  // Adds the page API, the isolated bridge and the handler to the content
  // manager. Main thread.
  static base::Result<std::unique_ptr<CommandChannel>> install(WebKitUserContentManager* manager, Host host);
  ~CommandChannel();

  // The main frame committed a document at `uri`.
  void document_committed(const char* uri);

 private:
  CommandChannel(WebKitUserContentManager* manager, Host host);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) noexcept;
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);

  Ref<WebKitUserContentManager> m_manager;
  Host m_host;
  SignalConnection m_message_signal;
  std::optional<std::string> m_document_origin;
};

}  // namespace platform::gtk
