#pragma once
// What the host keeps of the page's latest route report and of the main
// window's latest returns to the app, so that a page which sends the window
// away as soon as it is there does not become the route the window comes
// back to, nor the one the next start opens. The route rules own its use.
#include <chrono>
#include <optional>
#include <string>

namespace desktop {

struct RecentRoutes {
  using Time = std::chrono::steady_clock::time_point;

  // The last route the page reported (normalised), when, and lastRoute as it
  // was just before that report.
  struct Report {
    std::string route;
    Time at;
    std::string before;
  };
  // A route taken back out of lastRoute because its page left at once. The
  // page still reports it as it is unloaded; that report must not put it back.
  struct Withdrawn {
    std::string route;
    Time at;
  };
  // The window's last return to the app after a page left at once: the
  // route it returned to and the address the page had gone for.
  struct Return {
    std::string route;
    std::string target;
    Time at;
  };

  std::optional<Report> report;
  std::optional<Withdrawn> withdrawn;
  std::optional<Return> last_return;
  // Whether the main frame's load under way was asked for without the
  // user's input (by the page itself, or by the program).
  bool unasked_load = false;
};

}  // namespace desktop
