#pragma once
// The one place for library-version conditionals of the GTK backend.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

// The command channel needs script message handlers with a reply, registered
// in a named script world, and script evaluation in a chosen world.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later (API 4.1) is required"
#endif

#if SOUP_MAJOR_VERSION < 3
#error "WebKitGTK 4.1 comes with libsoup 3"
#endif
