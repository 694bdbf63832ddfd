// WebKit's load signals fed to the web view's LoadTracker, which decides which
// page-load events the handlers hear and what a failed load shows; here its
// reports reach the handlers and the load-failed page is drawn.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/url/url.h"
#include "platform/gtk/app_scheme.h"
#include "platform/gtk/markup.h"
#include "platform/gtk/webview.h"
#include "qel_platform_gtk_embedded.h"

namespace platform::gtk {

namespace {

// What the load-failed page says of a load that got no answer in time.
constexpr const char* kUnansweredError = "The server did not answer";

// The address WebKit gives the document of alternate content (the load-failed
// page): it stands for the failed address, but is none of its documents.
constexpr std::string_view kAlternateContentUri = "about:blank";

// Fills each {{name}} of the template with its value, in one pass over the
// template: what a value brings (a failed address may well hold "{{error}}")
// is never taken for a placeholder. A name without a value stays as it is.
std::string fill_placeholders(std::string_view page,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(page.size());
  while (!page.empty()) {
    const std::size_t open = page.find("{{");
    if (open == std::string_view::npos) break;
    out.append(page.substr(0, open));
    page.remove_prefix(open);
    const auto value = std::find_if(values.begin(), values.end(), [&](const auto& entry) {
      return page.size() >= entry.first.size() + 4 && page.substr(2, entry.first.size()) == entry.first &&
             page.substr(2 + entry.first.size(), 2) == "}}";
    });
    if (value == values.end()) {
      out.push_back(page.front());
      page.remove_prefix(1);
      continue;
    }
    out.append(value->second);
    page.remove_prefix(value->first.size() + 4);
  }
  out.append(page);
  return out;
}

// The page shown in place of one that failed to load, or that the program
// stopped loading: its address and the reason, on the window's own
// background, in text that stands out from it. `retry_seconds` is when the
// page tries again by itself, empty when it does not.
std::string load_failed_page(std::string_view title, std::string_view uri, std::string_view error,
                             const Rgba& background, std::string_view retry_seconds) {
  char colour[32];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", unsigned{background.r}, unsigned{background.g},
                unsigned{background.b});
  const bool dark = 0.2126 * background.r + 0.7152 * background.g + 0.0722 * background.b < 128;
  const std::string address = escape_markup(uri, Quotes::Escape);
  const std::string reason = escape_markup(error, Quotes::Escape);
  return fill_placeholders(gtk_scripts::load_failed_html(), {
                                                                {"title", title},
                                                                {"background", colour},
                                                                {"text", dark ? "#e7f7f4" : "#051312"},
                                                                {"muted", dark ? "#94aaa5" : "#3d5a55"},
                                                                {"address", address},
                                                                {"error", reason},
                                                                {"retry_seconds", retry_seconds},
                                                            });
}

// What the tracker needs to know of a failure: whether WebKit shows nothing
// for it (the load was called off or handed over), or cannot show the address.
LoadFailure failure_kind(const GError* error) {
  if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
    return LoadFailure::CalledOff;
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI)) return LoadFailure::CannotShow;
  return LoadFailure::Other;
}

}  // namespace

LoadTracker::Hooks GtkWebviewImpl::load_hooks() {
  return {
      .navigation =
          [this](const base::url::Url& url, NavigationFrame frame, UserGesture gesture) {
            auto& hook = m_setup.on_navigation;
            return !hook || hook(url, frame, gesture);
          },
      .page_load = [this](const base::url::Url& url, PageLoadEvent event) { page_load(url, event); },
  };
}

void GtkWebviewImpl::page_load(const base::url::Url& url, PageLoadEvent event) {
  if (m_setup.on_page_load) guarded("page-load handler", [&] { m_setup.on_page_load(*this, url, event); });
  if (!m_closed && m_setup.on_any_page_load)
    guarded("page-load hook", [&] { m_setup.on_any_page_load(*this, url, event); });
}

void GtkWebviewImpl::note_navigation(const std::string& uri) {
  // What the program asks for now replaces the failure page's own next try.
  stop_auto_retry();
  m_loads.navigation_asked(uri);
  await_answer(uri);
}

bool GtkWebviewImpl::shows_own_page() const {
  if (m_failed_page) return true;
  auto url = base::url::Url::parse(m_committed_uri);
  return url && url->scheme() == kAppScheme;
}

void GtkWebviewImpl::await_answer(const std::string& uri) {
  stop_awaiting();
  if (m_closed) return;
  m_awaited = uri;
  // The timer holds the view weakly: it may end while the timer runs.
  auto* window = new std::weak_ptr<GtkWebviewImpl>(weak_from_this());
  const auto limit = std::max<std::chrono::milliseconds::rep>(m_setup.unanswered_load_limit.count(), 1);
  m_awaited_timer = g_timeout_add_full(G_PRIORITY_DEFAULT,
                                       static_cast<guint>(std::min<std::chrono::milliseconds::rep>(limit, G_MAXUINT)),
                                       &GtkWebviewImpl::on_unanswered, window,
                                       [](gpointer data) { delete static_cast<std::weak_ptr<GtkWebviewImpl>*>(data); });
}

void GtkWebviewImpl::stop_awaiting() {
  m_awaited.reset();
  if (m_awaited_timer != 0) g_source_remove(std::exchange(m_awaited_timer, 0));
}

gboolean GtkWebviewImpl::on_unanswered(gpointer data) noexcept {
  guarded("page-load limit", [&] {
    auto w = static_cast<std::weak_ptr<GtkWebviewImpl>*>(data)->lock();
    if (!w) return;
    w->m_awaited_timer = 0;  // this source ends with this call
    std::optional<std::string> uri = std::exchange(w->m_awaited, std::nullopt);
    if (!uri || w->m_closed) return;
    WebKitWebView* web = w->view();
    // Nothing under way: the load ended without a document (called off,
    // handed to a download) and the page there stays.
    if (!webkit_web_view_is_loading(web)) return;
    webkit_web_view_stop_loading(web);
    w->show_load_failure(*uri, kUnansweredError);
  });
  return G_SOURCE_REMOVE;
}

void GtkWebviewImpl::on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer self) noexcept {
  guarded("page-load hook", [&] {
    auto* w = static_cast<GtkWebviewImpl*>(self);
    if (w->m_closed) return;
    auto keep = w->shared_from_this();
    const char* uri = webkit_web_view_get_uri(web);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        // Reported with the main resource's request (on_resource_load_started).
        w->m_loads.load_started();
        return;
      case WEBKIT_LOAD_REDIRECTED:
        // The program's load goes on at the target; that is what did not answer.
        if (w->m_awaited && uri) w->m_awaited = uri;
        w->m_loads.load_redirected(uri_text(uri));
        return;
      case WEBKIT_LOAD_COMMITTED: {
        w->stop_awaiting();
        const bool failure_page = w->m_failure_loading && w->m_failure_requested &&
                                  page_key(uri_text(uri)) == page_key(*w->m_failure_requested);
        w->m_failed_page = failure_page ? std::exchange(w->m_failure_requested, std::nullopt) : std::nullopt;
        w->m_failure_requested.reset();
        w->m_failure_loading = false;
        if (!failure_page) {
          // A document of its own is shown: the failure page's try is off, and
          // a later failure starts again from the first pause.
          w->stop_auto_retry();
          w->m_retry_address.reset();
        }
        w->m_committed_uri = uri_text(uri);
        // Before the tracker's report: the handlers it calls see the new document.
        const std::uint64_t document = ++w->m_document;
        w->m_loads.load_committed(uri_text(uri));
        // The load-failed page is content of ours shown for the failed
        // address, not a document of its origin: it gets no commands of it.
        if (!w->m_closed && w->m_channel) w->m_channel->document_committed(failure_page ? nullptr : uri, document);
        return;
      }
      case WEBKIT_LOAD_FINISHED:
        w->m_loads.load_finished(uri_text(uri));
        return;
    }
  });
}

void GtkWebviewImpl::on_resource_load_started(WebKitWebView* web, WebKitWebResource* resource,
                                              WebKitURIRequest* request, gpointer self) noexcept {
  guarded("page-load hook", [&] {
    auto* w = static_cast<GtkWebviewImpl*>(self);
    if (w->m_closed || webkit_web_view_get_main_resource(web) != resource) return;
    auto keep = w->shared_from_this();
    const std::string requested(uri_text(webkit_uri_request_get_uri(request)));
    // Every main-frame load passes here once: the program's own goes on under
    // its limit, one that a page of ours starts (the launcher handing the
    // window to the web application) gets one, and one the page starts in
    // place of the program's ends the wait.
    w->m_failure_loading = w->m_failure_requested && requested == kAlternateContentUri;
    const bool awaited = w->m_awaited && page_key(*w->m_awaited) == page_key(requested);
    if (w->m_failure_loading || (!awaited && !w->shows_own_page()))
      w->stop_awaiting();
    else if (!awaited)
      w->await_answer(requested);
    if (!w->m_loads.main_resource_requested(requested, uri_text(webkit_web_view_get_uri(web))))
      webkit_web_view_stop_loading(web);
  });
}

void GtkWebviewImpl::show_load_failure(const std::string& uri, const std::string& error, FailurePage why,
                                       AutoRetry retry) {
  stop_auto_retry();
  std::string seconds;
  if (retry == AutoRetry::On && !m_closed) {
    const RetryPauses& pauses = m_setup.failed_load_retry;
    if (!m_retry_address || page_key(*m_retry_address) != page_key(uri)) {
      m_retry_address = uri;
      m_retry_pause = pauses.first;
    }
    const auto pause = std::max<std::chrono::milliseconds::rep>(m_retry_pause.count(), 1);
    seconds = std::to_string((pause + 999) / 1000);
    auto* window = new std::weak_ptr<GtkWebviewImpl>(weak_from_this());
    m_retry_timer = g_timeout_add_full(G_PRIORITY_DEFAULT,
                                       static_cast<guint>(std::min<std::chrono::milliseconds::rep>(pause, G_MAXUINT)),
                                       &GtkWebviewImpl::on_auto_retry, window,
                                       [](gpointer data) { delete static_cast<std::weak_ptr<GtkWebviewImpl>*>(data); });
  }
  const char* title = why == FailurePage::Stopped ? "This page was stopped" : "This page could not be opened";
  const std::string page = load_failed_page(title, uri, error, m_setup.background, seconds);
  m_failure_requested = uri;
  webkit_web_view_load_alternate_html(view(), page.c_str(), uri.c_str(), nullptr);
}

void GtkWebviewImpl::stop_auto_retry() {
  if (m_retry_timer != 0) g_source_remove(std::exchange(m_retry_timer, 0));
}

gboolean GtkWebviewImpl::on_auto_retry(gpointer data) noexcept {
  guarded("load-failed page retry", [&] {
    auto w = static_cast<std::weak_ptr<GtkWebviewImpl>*>(data)->lock();
    if (!w) return;
    w->m_retry_timer = 0;  // this source ends with this call
    // The next failure of this address waits longer; a try of the user's own
    // (the button, a reload key) leaves the pause as it is.
    const RetryPauses& pauses = w->m_setup.failed_load_retry;
    w->m_retry_pause = std::min(w->m_retry_pause * 2, std::max(pauses.longest, pauses.first));
    w->retry_failed_load();
  });
  return G_SOURCE_REMOVE;
}

bool GtkWebviewImpl::retry_failed_load() {
  if (m_closed || !m_failed_page) return false;
  const std::string uri = *m_failed_page;
  note_navigation(uri);
  load(uri);
  return true;
}

gboolean GtkWebviewImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                        gpointer self) noexcept {
  return guarded("page-load hook", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWebviewImpl*>(self);
    if (w->m_closed) return FALSE;
    auto keep = w->shared_from_this();
    switch (w->m_loads.load_failed(uri_text(failing_uri), failure_kind(error))) {
      case FailedLoadAction::KeepPage:
        return TRUE;
      case FailedLoadAction::LeaveToView:
        return FALSE;
      case FailedLoadAction::ShowFailurePage:
        // In place of WebKit's own error page, which is drawn in black
        // whatever the window's background, and the same way: for the
        // failed address.
        w->show_load_failure(std::string(uri_text(failing_uri)), error && error->message ? error->message : "");
        return TRUE;
    }
    return FALSE;
  });
}

}  // namespace platform::gtk
