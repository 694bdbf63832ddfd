// WebKit's load signals fed to the window's LoadTracker, which decides which
// page-load events the handlers hear and what a failed load shows; here its
// reports reach the handlers and the load-failed page is drawn.
#include <cstdio>

#include "base/text.h"
#include "base/url/url.h"
#include "platform/gtk/app_impl.h"
#include "platform/gtk/webview.h"
#include "platform/gtk/window.h"
#include "qel_platform_gtk_embedded.h"

namespace platform::gtk {

namespace {

// The text with the characters that HTML gives a meaning escaped.
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The page shown in place of one that failed to load: its address and the
// error, on the window's own background, in text that stands out from it.
std::string load_failed_page(std::string_view uri, std::string_view error, const Rgba& background) {
  char colour[32];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", unsigned{background.r}, unsigned{background.g},
                unsigned{background.b});
  const bool dark = 0.2126 * background.r + 0.7152 * background.g + 0.0722 * background.b < 128;
  std::string page(gtk_scripts::load_failed_html());
  base::text::replace_all(page, "{{title}}", "This page could not be opened");
  base::text::replace_all(page, "{{background}}", colour);
  base::text::replace_all(page, "{{text}}", dark ? "#e7f7f4" : "#051312");
  base::text::replace_all(page, "{{muted}}", dark ? "#94aaa5" : "#3d5a55");
  // Filled last, so nothing in them is taken for a placeholder.
  base::text::replace_all(page, "{{address}}", html_escaped(uri));
  base::text::replace_all(page, "{{error}}", html_escaped(error));
  return page;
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

LoadTracker::Hooks GtkWindowImpl::load_hooks() {
  return {
      .navigation =
          [this](const base::url::Url& url, NavigationFrame frame) {
            auto& hook = m_config.handlers.on_navigation;
            return !hook || hook(url, frame);
          },
      .page_load = [this](const base::url::Url& url, PageLoadEvent event) { page_load(url, event); },
  };
}

void GtkWindowImpl::page_load(const base::url::Url& url, PageLoadEvent event) {
  if (m_config.handlers.on_page_load)
    guarded("page-load handler", [&] { m_config.handlers.on_page_load(m_webview, url, event); });
  if (!m_closed && m_app) m_app->page_loaded(m_webview, url, event);
}

void GtkWindowImpl::note_navigation(const std::string& uri) { m_loads.navigation_asked(uri); }

void GtkWindowImpl::on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer self) noexcept {
  guarded("page-load hook", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->m_closed) return;
    auto keep = w->shared_from_this();
    const char* uri = webkit_web_view_get_uri(web);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        // Reported with the main resource's request (on_resource_load_started).
        w->m_loads.load_started();
        return;
      case WEBKIT_LOAD_REDIRECTED:
        w->m_loads.load_redirected(uri_text(uri));
        return;
      case WEBKIT_LOAD_COMMITTED:
        w->m_loads.load_committed(uri_text(uri));
        if (!w->m_closed && w->m_channel) w->m_channel->document_committed(uri);
        return;
      case WEBKIT_LOAD_FINISHED:
        w->m_loads.load_finished(uri_text(uri));
        return;
    }
  });
}

void GtkWindowImpl::on_resource_load_started(WebKitWebView* web, WebKitWebResource* resource,
                                             WebKitURIRequest* request, gpointer self) noexcept {
  guarded("page-load hook", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->m_closed || webkit_web_view_get_main_resource(web) != resource) return;
    auto keep = w->shared_from_this();
    if (!w->m_loads.main_resource_requested(uri_text(webkit_uri_request_get_uri(request)),
                                            uri_text(webkit_web_view_get_uri(web))))
      webkit_web_view_stop_loading(web);
  });
}

void GtkWindowImpl::show_load_failure(WebKitWebView* web, const std::string& uri, const std::string& error) {
  const std::string page = load_failed_page(uri, error, m_config.background);
  webkit_web_view_load_alternate_html(web, page.c_str(), uri.c_str(), nullptr);
}

gboolean GtkWindowImpl::on_load_failed(WebKitWebView* web, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                       gpointer self) noexcept {
  return guarded("page-load hook", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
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
        w->show_load_failure(web, std::string(uri_text(failing_uri)),
                             error && error->message ? error->message : "");
        return TRUE;
    }
    return FALSE;
  });
}

}  // namespace platform::gtk
