// The main frame's load events in the orders WebKit reports them, and what
// the handlers hear of each sequence. Every row is one sequence: the steps
// the view and the program take, and everything that follows from them, in
// order.
#include "platform/load_tracker.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::FailedLoadAction;
using platform::LoadFailure;
using platform::LoadTracker;
using platform::NavigationFrame;
using platform::PageLoadEvent;
using platform::UserGesture;

constexpr const char* kApp = "https://app.example/trade";

// How the program's handlers behave in a row.
struct Handlers {
  // The page-load handler sends the window back to kApp when a page whose
  // address starts with this is reported started (as the program does with
  // pages it opens outside).
  std::string send_back;
  // The navigation hook refuses addresses starting with this, in any frame.
  std::string refuse;
  // The page-load handler closes the window when it hears of a start.
  bool close_on_start = false;
};

// name labels the row in failure output; steps is the script run() interprets, one verb per
// string; heard is the exact expected list, order included. Handlers defaults to empty prefixes
// and false, which refuse nothing, send nothing back and close nothing.
struct Row {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> heard;
  Handlers handlers = {};
};

// Gives the word the heard lines use for each event; the return after the switch is reached only
// for a value outside the three named ones.
const char* event_name(PageLoadEvent event) {
  switch (event) {
    case PageLoadEvent::Started:
      return "started";
    case PageLoadEvent::Redirected:
      return "redirected";
    case PageLoadEvent::Finished:
      return "finished";
  }
  return "?";
}

// The text heard after "failure: ", one phrase for each action load_failed can return.
const char* action_name(FailedLoadAction action) {
  switch (action) {
    case FailedLoadAction::KeepPage:
      return "keep the page";
    case FailedLoadAction::LeaveToView:
      return "leave it to the view";
    case FailedLoadAction::ShowFailurePage:
      return "show the failure page";
  }
  return "?";
}

// A word other than the three known ones fails the test through EXPECT_EQ but still returns Other,
// so the row runs on and the rest of its transcript is still compared.
LoadFailure failure_of(const std::string& word) {
  if (word == "called-off") return LoadFailure::CalledOff;
  if (word == "cannot-show") return LoadFailure::CannotShow;
  EXPECT_EQ(word, "other");
  return LoadFailure::Other;
}

// Same pattern for the frame word of a decide step: anything but "main" or "sub" must be
// "undetermined", and a wrong word still yields a frame so the row continues.
NavigationFrame frame_of(const std::string& word) {
  if (word == "main") return NavigationFrame::Main;
  if (word == "sub") return NavigationFrame::Sub;
  EXPECT_EQ(word, "undetermined");
  return NavigationFrame::Undetermined;
}

// Runs the steps of a row and gives everything that was heard, in order.
//   ask URL                 the program asks the view to load URL
//   started                 the view started a main-frame load
//   request URL [VIEW]      the main resource's request names URL; the view names VIEW
//                           ("stop the load" is heard when the tracker refuses it)
//   redirected VIEW / committed VIEW / finished VIEW
//   failed URL KIND         the load of URL failed (called-off, cannot-show, other)
//   decide FRAME URL [gesture]  the view asks whether a navigation may go ahead
//                           (on the user's gesture: heard as "main on a gesture URL")
//   closed                  the window is gone
std::vector<std::string> run(const Row& row) {
  // One list holds both what the hooks report and what the steps return, so the order between a
  // tracker's callbacks and the result of the call that caused them is checked as well.
  std::vector<std::string> heard;
  // The hooks are built before loads exists, so they reach the tracker through this pointer, set
  // right after construction; it lets a handler call back into the tracker from inside a report,
  // as the closing and send-back handlers do.
  LoadTracker* tracker = nullptr;
  const Handlers& handlers = row.handlers;
  // An empty prefix matches nothing, which is how a row without refuse or send_back turns those
  // behaviours off.
  auto starts_with = [](const std::string& text, const std::string& prefix) {
    return !prefix.empty() && text.rfind(prefix, 0) == 0;
  };
  LoadTracker loads(LoadTracker::Hooks{
      .navigation =
          [&](const base::url::Url& url, NavigationFrame frame, UserGesture gesture) {
            const bool refused = starts_with(url.href(), handlers.refuse);
            const std::string cause = gesture == UserGesture::Yes ? "on a gesture " : "";
            if (frame == NavigationFrame::Main)
              heard.push_back((refused ? "refused as main " : "main ") + cause + url.href());
            return !refused;
          },
      .page_load =
          [&](const base::url::Url& url, PageLoadEvent event) {
            heard.push_back(std::string(event_name(event)) + " " + url.href());
            // Closing from inside the start report checks that the tracker stays quiet afterwards:
            // the row for this expects no redirect or finish after "handler closes the window",
            // and its later failure to be left to the view.
            if (event == PageLoadEvent::Started && handlers.close_on_start) {
              heard.push_back("handler closes the window");
              tracker->closed();
            } else if (event != PageLoadEvent::Finished && starts_with(url.href(), handlers.send_back)) {
              heard.push_back(std::string("handler asks ") + kApp);
              tracker->navigation_asked(kApp);
            }
          },
  });
  tracker = &loads;
  for (const std::string& step : row.steps) {
    // A step is split on whitespace; missing words stay empty, so "request URL" passes an empty
    // view address and "started" ignores both words.
    std::istringstream in(step);
    std::string verb, first, second;
    in >> verb >> first >> second;
    if (verb == "ask") {
      loads.navigation_asked(first);
    } else if (verb == "started") {
      loads.load_started();
    } else if (verb == "request") {
      if (!loads.main_resource_requested(first, second)) heard.push_back("stop the load");
    } else if (verb == "redirected") {
      loads.load_redirected(first);
    } else if (verb == "committed") {
      loads.load_committed(first);
    } else if (verb == "finished") {
      loads.load_finished(first);
    } else if (verb == "failed") {
      heard.push_back(std::string("failure: ") + action_name(loads.load_failed(first, failure_of(second))));
    } else if (verb == "decide") {
      // An optional third word; only the exact word "gesture" marks the ask as made on the user's
      // gesture, and anything else, or nothing, means no gesture.
      std::string cause;
      in >> cause;
      const UserGesture gesture = cause == "gesture" ? UserGesture::Yes : UserGesture::No;
      // The frame word comes first and the address second, the reverse of the request step's
      // order.
      heard.push_back(loads.admits_navigation(second, frame_of(first), gesture) ? "admitted" : "refused");
    } else if (verb == "closed") {
      loads.closed();
    } else {
      // A misspelt verb fails the test instead of silently skipping the step and shifting the
      // transcript.
      ADD_FAILURE() << "unknown step " << step;
    }
  }
  return heard;
}

// Each row gets a fresh tracker, since run() constructs one per call, so no mark, gesture or
// closed state carries over from one row to the next.
TEST(LoadTracker, reports_what_each_sequence_of_load_events_means) {
  const std::vector<Row> rows = {
      {"a load the program asks for",
       {"ask https://app.example/trade", "started", "request https://app.example/trade",
        "committed https://app.example/trade", "finished https://app.example/trade"},
       {"main https://app.example/trade", "started https://app.example/trade", "finished https://app.example/trade"}},
      {"a load the page starts is named by its request, not by the old page the view still shows",
       {"started", "request https://app.example/b https://app.example/a", "committed https://app.example/b",
        "finished https://app.example/b"},
       {"main https://app.example/b", "started https://app.example/b", "finished https://app.example/b"}},
      {"without a request the start is reported at the commit, and at the latest when the load finishes",
       {"started", "committed https://app.example/b", "finished https://app.example/b", "started",
        "finished https://app.example/c"},
       {"started https://app.example/b", "finished https://app.example/b", "started https://app.example/c",
        "finished https://app.example/c"}},
      {"a redirect before the request: the page that redirected starts, then the target is judged",
       {"started", "redirected https://auth.example/login",
        "request https://api.example/auth/start https://auth.example/login", "committed https://auth.example/login"},
       {"main https://api.example/auth/start", "started https://api.example/auth/start",
        "redirected https://auth.example/login"}},
      {"a redirect after the start is reported once, and the commit of the same page adds nothing",
       {"started", "request https://app.example/a", "redirected https://app.example/b",
        "committed https://app.example/b", "finished https://app.example/b"},
       {"main https://app.example/a", "started https://app.example/a", "redirected https://app.example/b",
        "finished https://app.example/b"}},
      {"a commit of another address than the one started is a redirect; a fragment alone is not",
       {"started", "request https://app.example/a", "committed https://app.example/b#top", "started",
        "request https://app.example/c#one", "committed https://app.example/c#two"},
       {"main https://app.example/a", "started https://app.example/a", "redirected https://app.example/b#top",
        "main https://app.example/c#one", "started https://app.example/c#one"}},
      {"a start the handler answers by sending the window back is not followed by the redirect it had",
       {"started", "redirected https://app.example/next", "request https://outside.example/x https://app.example/next"},
       {"main https://outside.example/x", "started https://outside.example/x",
        "handler asks https://app.example/trade"},
       {.send_back = "https://outside.example/"}},
      {"an address that does not parse is never reported",
       {"started", "committed not-an-address", "finished not-an-address"},
       {}},
      {"a failed load shows the failure page for its address once its start is heard",
       {"started", "failed https://gone.example/ other"},
       {"started https://gone.example/", "failure: show the failure page"}},
      {"a load called off is left to the view, which shows nothing for it",
       {"started", "request https://app.example/a", "failed https://app.example/a called-off"},
       {"main https://app.example/a", "started https://app.example/a", "failure: leave it to the view"}},
      // The handler sent the window back from the failed start: a failure
      // page would replace that navigation.
      {"a failed start that the handler answers by sending the window back keeps the return",
       {"started", "failed https://outside.example/x other"},
       {"started https://outside.example/x", "handler asks https://app.example/trade", "failure: keep the page"},
       {.send_back = "https://outside.example/"}},
      // The outside load's failure arrives after the return was asked for:
      // it must not put a failure page over the return.
      {"a late failure of a load the program replaced keeps the newer load",
       {"started", "request https://outside.example/x", "failed https://outside.example/x other", "started",
        "request https://app.example/trade", "committed https://app.example/trade"},
       {"main https://outside.example/x", "started https://outside.example/x", "handler asks https://app.example/trade",
        "failure: keep the page", "main https://app.example/trade", "started https://app.example/trade"},
       {.send_back = "https://outside.example/"}},
      {"a late failure of the load the program replaced, before the new one starts",
       {"ask https://app.example/trade", "failed https://outside.example/x other"},
       {"failure: keep the page"}},
      // A replaced load fails once: the mark is spent by the first failure
      // it sees, so it cannot keep a later load's failure from showing.
      {"the mark of an asked load is spent by the first failure",
       {"ask https://app.example/trade", "failed https://outside.example/x called-off", "started",
        "request https://gone.example/", "failed https://gone.example/ other"},
       {"failure: keep the page", "main https://gone.example/", "started https://gone.example/",
        "failure: show the failure page"}},
      // The asked load itself, redirected and then failing, is no replaced one.
      {"an asked load that is redirected and fails at the target shows the failure page",
       {"ask https://app.example/a", "started", "request https://app.example/a", "redirected https://app.example/b",
        "failed https://app.example/b other"},
       {"main https://app.example/a", "started https://app.example/a", "redirected https://app.example/b",
        "failure: show the failure page"}},
      {"the same when the redirect came before the request",
       {"ask https://app.example/a", "started", "redirected https://app.example/b",
        "request https://app.example/a https://app.example/b", "failed https://app.example/b other"},
       {"main https://app.example/a", "started https://app.example/a", "redirected https://app.example/b",
        "failure: show the failure page"}},
      {"the failure of the load that was asked for itself shows the failure page",
       {"ask https://gone.example/", "started", "request https://gone.example/", "failed https://gone.example/ other"},
       {"main https://gone.example/", "started https://gone.example/", "failure: show the failure page"}},
      {"a commit spends the mark, so a later failure shows its page",
       {"ask https://app.example/a", "started", "request https://app.example/a", "committed https://app.example/a",
        "started", "request https://gone.example/", "failed https://gone.example/ other"},
       {"main https://app.example/a", "started https://app.example/a", "main https://gone.example/",
        "started https://gone.example/", "failure: show the failure page"}},
      {"a load refused as the main frame's is not reported, and its failure keeps the page",
       {"started", "request https://blocked.example/x https://app.example/a",
        "failed https://blocked.example/x called-off", "started", "request https://gone.example/",
        "failed https://gone.example/ other"},
       {"refused as main https://blocked.example/x", "stop the load", "failure: keep the page",
        "main https://gone.example/", "started https://gone.example/", "failure: show the failure page"},
       {.refuse = "https://blocked.example/"}},
      {"an address the view cannot show is asked about as the main frame's; refused, the page stays",
       {"started", "failed mailto:desk@app.example cannot-show"},
       {"refused as main mailto:desk@app.example", "failure: keep the page"},
       {.refuse = "mailto:"}},
      {"an address the view cannot show that the hook lets through shows the failure page",
       {"started", "failed mailto:desk@app.example cannot-show"},
       {"main mailto:desk@app.example", "started mailto:desk@app.example", "failure: show the failure page"}},
      {"a window closed by the handler hears nothing more",
       {"started", "request https://app.example/a", "redirected https://app.example/b",
        "finished https://app.example/b", "failed https://app.example/b other"},
       {"main https://app.example/a", "started https://app.example/a", "handler closes the window",
        "failure: leave it to the view"},
       {.close_on_start = true}},
      {"after the window closed no event is reported",
       {"closed", "started", "request https://app.example/a", "committed https://app.example/a",
        "finished https://app.example/a"},
       {}},
      {"frames and undetermined navigations go to the hook; an address that does not parse never passes",
       {"decide undetermined https://app.example/a", "decide sub https://blocked.example/f", "decide sub ::nothing",
        "decide undetermined not-an-address"},
       {"admitted", "refused", "refused", "refused"},
       {.refuse = "https://blocked.example/"}},
      {"the main frame's ask has the gesture of the newest undetermined ask of its page, fragment aside",
       {"decide undetermined https://app.example/a gesture", "decide undetermined https://widget.example/f", "started",
        "request https://app.example/a#x", "decide undetermined https://app.example/b gesture",
        "decide undetermined https://app.example/b", "started", "request https://app.example/b", "started",
        "request https://app.example/c"},
       {"admitted", "admitted", "main on a gesture https://app.example/a#x", "started https://app.example/a#x",
        "admitted", "admitted", "main https://app.example/b", "started https://app.example/b",
        "main https://app.example/c", "started https://app.example/c"}},
  };
  // SCOPED_TRACE adds the row's name to any failure in this iteration, and EXPECT_EQ lets the loop
  // go on, so one run reports every mismatching row rather than stopping at the first.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing whole vectors prints both lists on a mismatch, so a missing, extra or reordered
    // line shows up directly.
    EXPECT_EQ(run(row), row.heard);
  }
}

// Pins down the edges of page_key: scheme, host, path and query are kept, only the fragment goes.
TEST(LoadTracker, a_page_key_drops_only_the_fragment) {
  // The host's case is lowered while the query stays, e.g. "App.example" becomes "app.example"
  // with "?q=1" kept.
  EXPECT_EQ(platform::page_key("https://App.example/a?q=1#frag"), "https://app.example/a?q=1");
  // An empty fragment is dropped too, the hash sign included.
  EXPECT_EQ(platform::page_key("https://app.example/a#"), "https://app.example/a");
  // Text that does not parse as an address comes back unchanged, its "#x" included.
  EXPECT_EQ(platform::page_key("not an address#x"), "not an address#x");
}

}  // namespace
