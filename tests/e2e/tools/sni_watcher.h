/* The StatusNotifierWatcher that the end-to-end tools play: the object at
 * /StatusNotifierWatcher on a session bus, with the items that registered and
 * whether a host is there. Owning the watcher's name is the tool's. */
#ifndef QEL_E2E_SNI_WATCHER_H
#define QEL_E2E_SNI_WATCHER_H

#include <gio/gio.h>

#define SNI_WATCHER_NAME "org.kde.StatusNotifierWatcher"
#define SNI_WATCHER_PATH "/StatusNotifierWatcher"

/* An item registered: `service` as it gave it (a bus name or an object path),
 * `sender` the unique name it called from. Called before the call is
 * answered and StatusNotifierItemRegistered goes out. */
typedef void (*SniItemRegistered)(const char *service, const char *sender, gpointer data);

/* Serves the watcher on `bus`, starting with no items; a second call starts
 * over with no items and the new host state. */
void sni_watcher_export(GDBusConnection *bus, gboolean host_registered, SniItemRegistered on_item, gpointer data);

/* A host registers (StatusNotifierHostRegistered) or goes away
 * (PropertiesChanged of IsStatusNotifierHostRegistered). */
void sni_watcher_set_host(gboolean registered);

#endif
