#pragma once
// What the host keeps of the routes the main window's latest documents
// reported and of the window's latest return to the app, so that a page
// which sends the window away each time it is brought back is given up
// instead of loaded again, and is not the route the next start opens. The
// route rules own its use.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

struct RecentRoutes {
  using Time = std::chrono::steady_clock::time_point;

  // One main-frame document (Webview::document()) and the routes it
  // reported (normalised), oldest first. A document given up as a loop
  // keeps none and reports nothing more: not even as it is unloaded.
  struct Document {
    std::uint64_t number = 0;
    std::vector<std::string> routes;
    bool given_up = false;
  };
  // The window's last return to the app: the route it was sent back to and
  // its address, when, the document it was sent away from, and whether the
  // main frame's load under way is still the return's own (no other load
  // started since). The document the return brings is the next one.
  struct Return {
    std::string route;
    std::string url;
    Time at;
    std::uint64_t from_document = 0;
    bool own_load = true;
  };
  // A route whose loop stopped the window on the load-failed page, and the
  // address shown there; its next load is a return to it.
  struct Stopped {
    std::string route;
    std::string url;
  };

  // Newest last.
  std::deque<Document> documents;
  std::optional<Return> last_return;
  std::optional<Stopped> stopped;
  // Whether the main frame's load under way was asked for without the
  // user's input (by the page itself, or by the program).
  bool unasked_load = false;
};

}  // namespace desktop
