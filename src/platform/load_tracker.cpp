#include "platform/load_tracker.h"

namespace platform {

std::string page_key(std::string_view uri) {
  if (auto url = base::url::Url::parse(uri)) {
    std::string href = url->href();
    if (auto fragment = url->fragment()) href.resize(href.size() - fragment->size() - 1);
    return href;
  }
  return std::string(uri);
}

void LoadTracker::navigation_asked(std::string_view uri) {
  ++m_navigations;
  m_asked_page = page_key(uri);
}

namespace {

// How many undetermined navigations are remembered for the main frame's ask.
constexpr std::size_t kRememberedNavigations = 8;

}  // namespace

bool LoadTracker::admits_navigation(std::string_view uri, NavigationFrame frame, UserGesture gesture) {
  auto url = base::url::Url::parse(uri);
  if (!url) return false;
  if (frame == NavigationFrame::Undetermined) {
    m_undetermined.emplace_front(page_key(url->href()), gesture);
    if (m_undetermined.size() > kRememberedNavigations) m_undetermined.pop_back();
  }
  return !m_hooks.navigation || m_hooks.navigation(*url, frame, gesture);
}

void LoadTracker::load_started() {
  if (m_closed) return;
  // Reported with the main resource's request, which names the page.
  m_start_pending = true;
  m_redirect_pending = false;
  m_judged_page.reset();
}

bool LoadTracker::main_resource_requested(std::string_view request_uri, std::string_view view_uri) {
  if (m_closed || !m_start_pending) return true;
  // Only now is the navigation known to be the main frame's: the hook hears
  // of it as such. What it refuses (a mail link it opened outside) goes no
  // further, and the page stays as it is.
  if (refused_as_main(request_uri)) {
    m_start_pending = false;
    m_redirect_pending = false;
    m_refused_page = page_key(request_uri);
    return false;
  }
  const bool redirected = m_redirect_pending;
  const unsigned before = m_navigations;
  deliver_pending_start(request_uri);
  if (redirected && m_navigations == before) deliver_if_moved(view_uri);
  return true;
}

void LoadTracker::load_redirected(std::string_view view_uri) {
  if (m_closed) return;
  // The view names the redirect's target now; it is judged as the start of a
  // page would be, before anything of it is shown. The start itself comes
  // first: the page that redirected (a sign-in start, say) is named only by
  // the main resource's request.
  if (m_start_pending) {
    m_redirect_pending = true;
    return;
  }
  deliver_if_moved(view_uri);
}

void LoadTracker::load_committed(std::string_view view_uri) {
  if (m_closed) return;
  m_asked_page.reset();
  m_refused_page.reset();
  const unsigned before = m_navigations;
  deliver_pending_start(view_uri);
  // The document that is there now, if it is another than the one judged.
  if (m_navigations == before) deliver_if_moved(view_uri);
}

void LoadTracker::load_finished(std::string_view view_uri) {
  if (m_closed) return;
  deliver_pending_start(view_uri);
  report(view_uri, PageLoadEvent::Finished);
}

FailedLoadAction LoadTracker::load_failed(std::string_view failing_uri, LoadFailure failure) {
  if (m_closed) return FailedLoadAction::LeaveToView;
  // The navigation hook refused this load once it knew it for the main
  // frame's; its failure must not put a failure page over the page that stays.
  if (m_refused_page && *m_refused_page == page_key(failing_uri)) {
    m_refused_page.reset();
    return FailedLoadAction::KeepPage;
  }
  // A load asked for since the failed one started is under way: a failure
  // page would replace it, and a start still pending is that load's.
  const bool replaced = m_asked_page && *m_asked_page != page_key(failing_uri);
  m_asked_page.reset();
  if (replaced) return FailedLoadAction::KeepPage;
  // A main-frame load of an address the view cannot show at all fails before
  // anything is loaded. Only now is it known to be the main frame's, so the
  // hook hears of it as such; what it refuses leaves the page as it is.
  if (m_start_pending && failure == LoadFailure::CannotShow && refused_as_main(failing_uri)) {
    m_start_pending = false;
    return FailedLoadAction::KeepPage;
  }
  const unsigned before = m_navigations;
  deliver_pending_start(failing_uri);
  // The page-load handler sent the view elsewhere (back to the app).
  if (m_navigations != before) return FailedLoadAction::KeepPage;
  if (m_closed || failure == LoadFailure::CalledOff) return FailedLoadAction::LeaveToView;
  return FailedLoadAction::ShowFailurePage;
}

void LoadTracker::deliver_pending_start(std::string_view uri) {
  if (!m_start_pending) return;
  m_start_pending = false;
  m_redirect_pending = false;
  report(uri, PageLoadEvent::Started);
}

void LoadTracker::deliver_if_moved(std::string_view uri) {
  if (m_closed || uri.empty() || !m_judged_page || *m_judged_page == page_key(uri)) return;
  report(uri, PageLoadEvent::Redirected);
}

void LoadTracker::report(std::string_view uri, PageLoadEvent event) {
  if (m_closed) return;
  auto url = base::url::Url::parse(uri);
  if (!url) return;
  // The load the program asked for goes on at its redirect's target, and a
  // failure there is that load's own: it shows the failure page.
  if (event == PageLoadEvent::Redirected && m_asked_page && m_asked_page == m_judged_page)
    m_asked_page = page_key(uri);
  if (event != PageLoadEvent::Finished) m_judged_page = page_key(uri);
  if (m_hooks.page_load) m_hooks.page_load(*url, event);
}

bool LoadTracker::refused_as_main(std::string_view uri) {
  auto url = base::url::Url::parse(uri);
  if (!url || !m_hooks.navigation) return false;
  // The gesture of the newest navigation asked for this page; a load nothing
  // asked about (a redirect's own, the program's) has none.
  UserGesture gesture = UserGesture::No;
  const std::string key = page_key(url->href());
  for (const auto& [page, asked] : m_undetermined) {
    if (page != key) continue;
    gesture = asked;
    break;
  }
  return !m_hooks.navigation(*url, NavigationFrame::Main, gesture);
}

}  // namespace platform
