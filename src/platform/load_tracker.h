#pragma once
// The main frame's page loads as a web view reports them, turned into the
// page-load events the program hears and into what a failed load shows.
//
// A web view reports a load in pieces: it has started (before it knows the
// page), its main resource is requested (now the page is known, and that it
// is the main frame's), it was redirected, it committed, it finished or it
// failed. The program asks for loads of its own in between, and its
// page-load handler may ask for one while it hears of another. A failure can
// also arrive late, for a load that a newer one already replaced. The
// tracker decides from that sequence which pages are reported as started,
// redirected and finished, and whether a failure puts up the load-failed
// page, leaves it to the view, or keeps the page that is there.
//
// Main thread of the view; no toolkit types. Every event may call the hooks,
// and the page-load hook may in turn report a navigation asked for or the
// end of the view.
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/url/url.h"
#include "platform/app.h"

namespace platform {

// Why a main-frame load failed, as far as what follows depends on it.
enum class LoadFailure {
  // Called off or handed over (cancelled, replaced after a policy change,
  // taken by a plugin): the view itself shows nothing for it.
  CalledOff,
  // The view cannot show the address at all (mailto: and the like).
  CannotShow,
  // Anything else: the host, the connection, the server.
  Other,
};

// What a failed load leads to.
enum class FailedLoadAction {
  KeepPage,         // nothing is shown: the page there stays, or a newer load goes on
  LeaveToView,      // the view's own handling (nothing, for a load called off)
  ShowFailurePage,  // the load-failed page for the failed address
};

class LoadTracker {
 public:
  struct Hooks {
    // Asked about a navigation with the frame it is for and whether the
    // user's input caused it; false refuses it.
    std::function<bool(const base::url::Url&, NavigationFrame, UserGesture)> navigation;
    // Hears each page-load event of the main frame with its page.
    std::function<void(const base::url::Url&, PageLoadEvent)> page_load;
  };

  explicit LoadTracker(Hooks hooks) : m_hooks(std::move(hooks)) {}

  // The program asks the view to load `uri` (before the load is asked of it).
  void navigation_asked(std::string_view uri);
  // The view asks whether a navigation may go ahead. An address our parser
  // rejects is not one any handler could judge: it never does. The gesture
  // of an Undetermined one is kept for the main frame's ask that follows.
  bool admits_navigation(std::string_view uri, NavigationFrame frame, UserGesture gesture = UserGesture::No);

  // The main frame's load events. `view_uri` is the address the view names
  // at that moment; for a load the page starts, it still names the old page
  // until the commit.
  void load_started();
  // False when the navigation hook refused the page as the main frame's: the
  // caller stops the load, and its failure keeps the page that is there.
  [[nodiscard]] bool main_resource_requested(std::string_view request_uri, std::string_view view_uri);
  void load_redirected(std::string_view view_uri);
  void load_committed(std::string_view view_uri);
  void load_finished(std::string_view view_uri);
  FailedLoadAction load_failed(std::string_view failing_uri, LoadFailure failure);

  // The view is gone: nothing more is reported.
  void closed() { m_closed = true; }

 private:
  // Reports the started event when one is pending.
  void deliver_pending_start(std::string_view uri);
  // Reports a redirect when the load now names another page than the one judged.
  void deliver_if_moved(std::string_view uri);
  void report(std::string_view uri, PageLoadEvent event);
  // True when the hook refuses `uri`, now known to be the main frame's.
  bool refused_as_main(std::string_view uri);

  Hooks m_hooks;
  bool m_closed = false;
  // A main-frame load has started but its page is not known yet: for loads
  // the page itself starts, the view still names the old document until the
  // commit. The main resource's request names the new one.
  bool m_start_pending = false;
  // The load was redirected while its start was still pending; the target is
  // judged right after the start.
  bool m_redirect_pending = false;
  // Counts navigations the program asked for, so a report whose handler sent
  // the view elsewhere is not followed by anything of the load it replaced.
  unsigned m_navigations = 0;
  // The page of the last navigation the program asked for, until a load
  // commits or fails. The view can report the failure of the load it
  // replaced after the navigation was asked for; that failure must not put
  // a failure page over it. A replaced load fails once, so the first
  // failure spends the mark either way. A redirect of the asked load moves
  // the mark to its target.
  std::optional<std::string> m_asked_page;
  // The page last judged in the current main-frame load (its start or a
  // redirect), so that a load that ends up elsewhere is judged again.
  std::optional<std::string> m_judged_page;
  // A main-frame load the navigation hook refused once it knew it for the
  // main frame's, until its failure arrives.
  std::optional<std::string> m_refused_page;
  // The pages of the last undetermined navigations, newest first, each with
  // whether the user's input caused it; the main frame's ask of a load comes
  // right after its own, a frame's few in between at most.
  std::deque<std::pair<std::string, UserGesture>> m_undetermined;
};

// A page's address without its fragment, the way a load names it; text that
// does not parse stays as it is.
std::string page_key(std::string_view uri);

}  // namespace platform
