#pragma once
// The host's half of the page-to-host command channel, apart from any web
// view: the product's security boundary. A backend hands it each message its
// page sent and the means to answer it; this side reads the call, decides
// whether it may run, gives it to the dispatcher, and words every answer.
//
// What arrives is "<href>\n<request JSON>": the page's address, read by the
// backend's isolated script world at the moment of the call, and the
// request {cmd, args}. It is split at the first line feed (a serialised URL
// never holds one, so the page cannot forge the URL part), the URL and the
// request are parsed once, and the call is refused unless
//   a. the URL's origin equals the origin of the document the web view has
//      committed at the time of handling, and
//   b. admits(command, URL) holds.
// Only then are the arguments looked at, and only then does the dispatcher
// see the call.
//
// Why (a) makes the check sound: the URL in a message is what the web process
// reports; the committed document is the UI process's own record of what the
// main frame holds, updated when a load commits (same-document navigations
// never change the origin). Whatever order messages and commits arrive in, a
// call is handled only while the web view holds a document of the caller's
// origin: either the calling document itself, or a later document of the
// same origin, which could have made the same call. A call still in flight
// from a document that has since been replaced by another origin fails (a)
// and never reaches the dispatcher. A web process that lied about the URL
// could at most claim the origin the web view holds at that moment, never
// another. Grants are therefore decided per origin: the path of a
// same-origin URL is the page's to change (history.pushState) and must never
// be the basis of a grant.
//
// The answer is "1" + JSON text (the page parses it once and resolves with
// the value) or "0" + message (the page rejects with the message string
// itself). Stable texts the page sees (rejection reasons):
//   "command <name> not allowed"        refused by (a) or (b)
//   "command <name> not found"          the dispatcher did not take the call
//   "command <name> was not answered"   the responder was dropped unanswered
//   "invalid args for command <name>: expected an object"
//   "invalid args `<key>` for command `<name>`: recursion limit exceeded"
//                                       an argument nests deeper than 128 levels
//   "invalid command call"              a request that is not {cmd, args}
//   "command <name> failed: <what>"     the dispatcher threw
// Names and messages are made valid UTF-8 before they are sent.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/command.h"

namespace base::url {
class Url;
}

namespace platform {

// The origin two documents must share, or nullopt for a URL that can never
// match (opaque origins: data:, about:, file:). The app-page scheme's
// "qelora-app://localhost" counts as a tuple origin, as web views treat it,
// although the URL Standard gives non-special schemes an opaque one.
std::optional<std::string> document_origin(const base::url::Url& url);

// `text` with each byte that does not begin a well-formed UTF-8 sequence (a
// NUL included) replaced by U+FFFD, one replacement per byte.
std::string make_valid_utf8(std::string_view text);

class CommandGate {
 public:
  struct Host {
    std::string window_label;
    std::function<bool(const std::string& command, const base::url::Url& page)> admits;
    // Gives the call to the dispatcher; false when it was not taken.
    std::function<bool(CommandCall&)> dispatch;
  };
  // Settles the page's promise with an answer ("1" + JSON text or "0" +
  // message). The gate calls it exactly once per message, on the thread that
  // settles the call: the one handling the message, or any thread a
  // responder is answered or dropped on.
  using Send = std::function<void(std::string answer)>;

  explicit CommandGate(Host host) : m_host(std::move(host)) {}

  // The main frame committed a document at `uri`, numbered `document` by the
  // view; none for content that is no document of any origin (it gets no
  // commands). Calls carry the number of the document held when handled.
  void document_committed(std::optional<std::string_view> uri, std::uint64_t document);

  // One message of the page: its text, or none when it was not a string.
  // Main thread (the dispatcher's).
  void handle(std::optional<std::string_view> message, Send send);

 private:
  Host m_host;
  std::optional<std::string> m_document_origin;
  std::uint64_t m_document = 0;
};

}  // namespace platform
