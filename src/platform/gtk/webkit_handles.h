#pragma once
// Owning handles for the WebKit and libsoup values that are not GObjects.
#include "platform/gtk/compat.h"
#include "platform/gtk/gobject.h"

namespace platform::gtk {

using UserScriptHandle = Handle<WebKitUserScript, webkit_user_script_unref>;
using SoupCookieHandle = Handle<SoupCookie, soup_cookie_free>;

// A list of cookies as the cookie manager hands it over: the list and every cookie in it.
inline void free_cookie_list(GList* list) { g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free)); }
using CookieListHandle = Handle<GList, free_cookie_list>;

}  // namespace platform::gtk
