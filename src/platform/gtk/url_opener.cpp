/*
 * Opens a URL with GIO's default application for its scheme, reporting GIO's error text when the
 * launch fails.
 */
#include "platform/gtk/url_opener.h"

#include <gio/gio.h>

#include "platform/gtk/gobject.h"

namespace platform::gtk {

base::Status GioUrlOpener::open_url(const std::string& url) {
  GErrorHandle error;
  // Without a GLib error set, a fixed message stands in for GIO's description.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out()))
    return base::fail(error ? error->message : "no application could open the URL");
  return base::ok();
}

}  // namespace platform::gtk
