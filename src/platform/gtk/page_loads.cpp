// The main frame's page loads as the web view reports them: which page-load
// events the handlers hear, and which failures put up the load-failed page.
#include <cstdio>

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

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The page shown in place of one that failed to load: its address and the
// error, on the window's own background, in text that stands out from it.
std::string load_failed_page(std::string_view uri, std::string_view error, const Rgba& background) {
  char colour[32];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", unsigned{background.r}, unsigned{background.g},
                unsigned{background.b});
  const bool dark = 0.2126 * background.r + 0.7152 * background.g + 0.0722 * background.b < 128;
  std::string page(gtk_scripts::load_failed_html());
  replace_all(page, "{{title}}", "This page could not be opened");
  replace_all(page, "{{background}}", colour);
  replace_all(page, "{{text}}", dark ? "#e7f7f4" : "#051312");
  replace_all(page, "{{muted}}", dark ? "#94aaa5" : "#3d5a55");
  // Filled last, so nothing in them is taken for a placeholder.
  replace_all(page, "{{address}}", html_escaped(uri));
  replace_all(page, "{{error}}", html_escaped(error));
  return page;
}

// Failures WebKit itself shows nothing for: the load was called off or handed over.
bool failure_has_a_page(const GError* error) {
  return error && !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
         !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
         !g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// A page's address without its fragment, the way a load names it.
std::string page_key(const char* uri) {
  if (auto url = parse_uri(uri)) {
    std::string href = url->href();
    if (auto fragment = url->fragment()) href.resize(href.size() - fragment->size() - 1);
    return href;
  }
  return uri ? uri : "";
}

}  // namespace

void GtkWindowImpl::page_load(const char* uri, PageLoadEvent event) {
  auto url = parse_uri(uri);
  if (!url) return;
  if (event != PageLoadEvent::Finished) m_judged_page = page_key(uri);
  if (m_config.handlers.on_page_load)
    guarded("page-load handler", [&] { m_config.handlers.on_page_load(m_webview, *url, event); });
  if (!m_closed && m_app) m_app->page_loaded(m_webview, *url, event);
}

void GtkWindowImpl::note_navigation(const std::string& uri) {
  ++m_navigations;
  m_asked_page = page_key(uri.c_str());
}

void GtkWindowImpl::deliver_pending_start(const char* uri) {
  if (!m_start_pending) return;
  m_start_pending = false;
  m_redirect_pending = false;
  page_load(uri, PageLoadEvent::Started);
}

void GtkWindowImpl::deliver_if_moved(const char* uri) {
  if (m_closed || !uri || !m_judged_page || *m_judged_page == page_key(uri)) return;
  page_load(uri, PageLoadEvent::Redirected);
}

void GtkWindowImpl::on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer self) noexcept {
  guarded("page-load hook", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->m_closed) return;
    auto keep = w->shared_from_this();
    const char* uri = webkit_web_view_get_uri(web);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        // Delivered with the main resource's request (on_resource_load_started).
        w->m_start_pending = true;
        w->m_redirect_pending = false;
        w->m_judged_page.reset();
        return;
      case WEBKIT_LOAD_REDIRECTED:
        // The view names the redirect's target now; it is judged as the
        // start of a page would be, before anything of it is shown. The
        // start itself comes first: the page that redirected (a sign-in
        // start, say) is named only by the main resource's request.
        if (w->m_start_pending) {
          w->m_redirect_pending = true;
          return;
        }
        w->deliver_if_moved(uri);
        return;
      case WEBKIT_LOAD_COMMITTED: {
        w->m_asked_page.reset();
        w->m_refused_page.reset();
        const unsigned before = w->m_navigations;
        w->deliver_pending_start(uri);
        // The document that is there now, if it is another than the one judged.
        if (w->m_navigations == before) w->deliver_if_moved(uri);
        if (!w->m_closed && w->m_channel) w->m_channel->document_committed(uri);
        return;
      }
      case WEBKIT_LOAD_FINISHED:
        w->deliver_pending_start(uri);
        if (!w->m_closed) w->page_load(uri, PageLoadEvent::Finished);
        return;
    }
  });
}

void GtkWindowImpl::on_resource_load_started(WebKitWebView* web, WebKitWebResource* resource,
                                             WebKitURIRequest* request, gpointer self) noexcept {
  guarded("page-load hook", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->m_closed || !w->m_start_pending || webkit_web_view_get_main_resource(web) != resource) return;
    auto keep = w->shared_from_this();
    const char* uri = webkit_uri_request_get_uri(request);
    // Only now is the navigation known to be the main frame's: the hook hears
    // of it as such. What it refuses (a mail link it opened outside) goes no
    // further, and the page stays as it is.
    auto url = parse_uri(uri);
    auto& hook = w->m_config.handlers.on_navigation;
    if (url && hook && !hook(*url, NavigationFrame::Main)) {
      w->m_start_pending = false;
      w->m_redirect_pending = false;
      w->m_refused_page = page_key(uri);
      return;
    }
    const bool redirected = w->m_redirect_pending;
    const unsigned before = w->m_navigations;
    w->deliver_pending_start(uri);
    if (redirected && w->m_navigations == before) w->deliver_if_moved(webkit_web_view_get_uri(web));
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
    // The navigation hook refused this load once it knew it for the main
    // frame's; its failure must not put an error page over the page that stays.
    if (w->m_refused_page && *w->m_refused_page == page_key(failing_uri)) {
      w->m_refused_page.reset();
      return TRUE;
    }
    // A load asked for since the failed one started is under way: WebKit's
    // error page would replace it, and a start still pending is that load's.
    // (A replaced load fails once, so the mark is spent either way.)
    const bool replaced = w->m_asked_page && *w->m_asked_page != page_key(failing_uri);
    w->m_asked_page.reset();
    if (replaced) return TRUE;
    // A main-frame load of an address the view cannot show at all (mailto:
    // and the like) fails before anything is loaded. Only now is it known to
    // be the main frame's, so the navigation hook hears of it as such; what
    // it refuses leaves the page as it is.
    if (w->m_start_pending && error && error->domain == WEBKIT_POLICY_ERROR &&
        error->code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI) {
      auto url = parse_uri(failing_uri);
      auto& hook = w->m_config.handlers.on_navigation;
      if (url && hook && !hook(*url, NavigationFrame::Main)) {
        w->m_start_pending = false;
        return TRUE;
      }
    }
    unsigned before = w->m_navigations;
    w->deliver_pending_start(failing_uri);
    // The page-load handler sent the view elsewhere (back to the app).
    if (w->m_navigations != before) return TRUE;
    if (w->m_closed || !failure_has_a_page(error)) return FALSE;
    // In place of WebKit's own error page, which is drawn in black whatever
    // the window's background, and the same way: for the failed address.
    w->show_load_failure(web, failing_uri ? failing_uri : "", error->message ? error->message : "");
    return TRUE;
  });
}

}  // namespace platform::gtk
