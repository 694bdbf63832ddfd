/*
 * Serves an org.kde.StatusNotifierWatcher object at SNI_WATCHER_PATH for the test tools. Each
 * RegisterStatusNotifierItem call appends the service string to a list that the
 * RegisteredStatusNotifierItems property reads back, tells the caller's callback, and broadcasts
 * StatusNotifierItemRegistered. A host flag backs IsStatusNotifierHostRegistered.
 * sni_watcher_export must run before sni_watcher_set_host, which emits on the stored connection;
 * later export calls reset the list, the flag and the callback, but the object stays registered on
 * the first connection.
 */
#include "sni_watcher.h"

#include <string.h>

static const char watcher_xml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "<signal name='StatusNotifierHostUnregistered'/>"
    "</interface></node>";

/* Set by the first export and never changed; once set, later exports skip registering the object
   again. */
static GDBusConnection *bus;
/* Service strings in the order they registered, duplicates included; owned by the array and freed
   with it. */
static GPtrArray *items;
static gboolean host_registered;
static SniItemRegistered item_registered;
static gpointer item_data;

static void watcher_call(GDBusConnection *c, const char *sender, const char *path, const char *iface,
                         const char *method, GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
  (void)c;
  (void)path;
  (void)iface;
  (void)data;
  /* Only item registration changes state; RegisterStatusNotifierHost and any other method get an
     empty reply and leave the host flag alone. */
  if (strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const char *service = NULL;
    g_variant_get(params, "(&s)", &service);
    g_ptr_array_add(items, g_strdup(service));
    if (item_registered) item_registered(service, sender, item_data);
    /* A NULL destination broadcasts the signal to every listener. */
    g_dbus_connection_emit_signal(bus, NULL, SNI_WATCHER_PATH, SNI_WATCHER_NAME, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), NULL);
  }
  g_dbus_method_invocation_return_value(inv, NULL);
}

static GVariant *watcher_get(GDBusConnection *c, const char *sender, const char *path, const char *iface,
                             const char *prop, GError **error, gpointer data) {
  (void)c;
  (void)sender;
  (void)path;
  (void)iface;
  (void)error;
  (void)data;
  if (strcmp(prop, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (guint i = 0; i < items->len; ++i) g_variant_builder_add(&b, "s", (char *)items->pdata[i]);
    return g_variant_builder_end(&b);
  }
  if (strcmp(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(host_registered);
  /* Any other property, here ProtocolVersion, reads as 0. */
  return g_variant_new_int32(0);
}

void sni_watcher_export(GDBusConnection *connection, gboolean host, SniItemRegistered on_item, gpointer data) {
  /* Static, because the vtable must outlive the registration. */
  static const GDBusInterfaceVTable vtable = {watcher_call, watcher_get, NULL, {0}};
  /* Starting over frees the previous names before an empty list replaces them. */
  if (items) g_ptr_array_unref(items);
  items = g_ptr_array_new_with_free_func(g_free);
  host_registered = host;
  item_registered = on_item;
  item_data = data;
  /* Later calls ignore the connection argument and keep serving on the first one. */
  if (bus) return;
  bus = connection;
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(watcher_xml, NULL);
  g_dbus_connection_register_object(bus, SNI_WATCHER_PATH, node->interfaces[0], &vtable, NULL, NULL, NULL);
  g_dbus_node_info_unref(node);
}

void sni_watcher_set_host(gboolean registered) {
  host_registered = registered;
  if (registered) {
    /* The host-registered signal carries no arguments. */
    g_dbus_connection_emit_signal(bus, NULL, SNI_WATCHER_PATH, SNI_WATCHER_NAME, "StatusNotifierHostRegistered", NULL,
                                  NULL);
    return;
  }
  /* Going away is announced as PropertiesChanged, with IsStatusNotifierHostRegistered set to
     false. */
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered", g_variant_new_boolean(FALSE));
  /* NULL for the as part gives an empty list of invalidated properties. */
  g_dbus_connection_emit_signal(bus, NULL, SNI_WATCHER_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", SNI_WATCHER_NAME, &changed, NULL), NULL);
}
