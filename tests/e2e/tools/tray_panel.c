/* qel-tray-panel: a small status-area host of our own. It plays the
 * StatusNotifierWatcher, and for the first item that registers it shows the
 * item's icon in a panel strip and opens the item's dbusmenu menu under it as
 * a desktop panel would on a right click. Choosing an entry sends the item
 * Event(id, "clicked"); a new layout is shown at once.
 *
 *   qel-tray-panel [--screenshot FILE]
 *
 * With --screenshot it saves the screen as a PNG once the menu is open, then exits.
 */
#include <gtk/gtk.h>
#include <string.h>

#include "sni_watcher.h"

/* The session bus connection, set once in main before anything else runs and shared by the watcher
   export, every call to the item and the LayoutUpdated subscription. */
static GDBusConnection *bus;
/* Bus name of the one item being shown. It stays NULL until the first registration, and once it is
   set every later registration is ignored. */
static char *item_service;
/* Object path of the item's menu, copied from its Menu property or /MenuBar when that is absent.
   It stays NULL until show_item has run, which keeps on_layout_updated from asking for a layout
   too early. */
static char *menu_path;
/* menu is rebuilt from each layout fetch and replaces the one before; icon_button is the widget
   the menu pops up under. */
static GtkWidget *panel, *icon_button, *menu;
/* Points into argv. When set, the menu is captured once and the process exits, and layout updates
   no longer rebuild the menu. */
static const char *screenshot_path;

/* Destroy callback for the pixbuf made in show_item: it frees the RGBA buffer once the pixbuf's
   last reference, held by the button's image, goes away. */
static void free_pixels(guchar *pixels, gpointer data) {
  (void)data;
  g_free(pixels);
}

static void on_item_activated(GtkMenuItem *entry, gpointer data) {
  (void)entry;
  /* The entry's dbusmenu id travels as the signal's user data; Event sends it with an int32 0 as
     data and timestamp 0, with no reply callback. */
  gint32 id = GPOINTER_TO_INT(data);
  g_dbus_connection_call(bus, item_service, menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), NULL,
                         G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL, NULL);
}

static gboolean save_screenshot(gpointer data) {
  (void)data;
  GdkWindow *root = gdk_get_default_root_window();
  /* The 520x260 area from the origin takes in the 520-wide panel strip and the menu popped up
     below it. Either branch ends the process (1 on failure, 0 after saving), so the timer never
     fires twice. */
  GdkPixbuf *shot = gdk_pixbuf_get_from_window(root, 0, 0, 520, 260);
  GError *error = NULL;
  /* A NULL grab leaves error unset, hence the "no pixels" fallback in the message. */
  if (!shot || !gdk_pixbuf_save(shot, screenshot_path, "png", &error, NULL)) {
    g_printerr("qel-tray-panel: cannot save %s: %s\n", screenshot_path, error ? error->message : "no pixels");
    exit(1);
  }
  g_print("saved %s\n", screenshot_path);
  exit(0);
  return G_SOURCE_REMOVE;
}

static void show_menu(void) {
  GError *error = NULL;
  /* GetLayout from the root id 0 with depth -1 and an empty property filter; child 1 of the reply
     is the root layout as (id, properties, children). */
  GVariant *reply = g_dbus_connection_call_sync(bus, item_service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new_parsed("(0, -1, @as [])"), NULL, G_DBUS_CALL_FLAGS_NONE,
                                                5000, NULL, &error);
  if (!reply) {
    g_printerr("qel-tray-panel: no menu: %s\n", error->message);
    return;
  }
  /* The previous menu is destroyed so that each rebuild leaves exactly one. */
  if (menu) gtk_widget_destroy(menu);
  menu = gtk_menu_new();
  GVariant *layout = g_variant_get_child_value(reply, 1);
  GVariant *children = g_variant_get_child_value(layout, 2);
  /* Only the root's direct children become entries, and deeper submenus are not shown. Each child
     is a variant boxing (id, properties, children). */
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant *boxed = g_variant_get_child_value(children, i);
    GVariant *child = g_variant_get_variant(boxed);
    gint32 id;
    GVariant *props;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    /* These defaults apply when a property is absent: no label, plain item, unchecked, enabled.
       "&s" borrows the strings from props, so they stay valid only until props is released below. */
    const char *label = "", *toggle = "";
    gint32 state = 0;
    gboolean enabled = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "toggle-type", "&s", &toggle);
    g_variant_lookup(props, "toggle-state", "i", &state);
    g_variant_lookup(props, "enabled", "b", &enabled);
    GtkWidget *entry;
    /* Only the "checkmark" toggle type gets a check item, active when toggle-state is exactly 1;
       any other toggle type becomes a plain item. */
    if (strcmp(toggle, "checkmark") == 0) {
      entry = gtk_check_menu_item_new_with_label(label);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), state == 1);
    } else {
      entry = gtk_menu_item_new_with_label(label);
    }
    gtk_widget_set_sensitive(entry, enabled);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item_activated), GINT_TO_POINTER(id));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  gtk_widget_show_all(menu);
  /* The menu's top-left corner meets the icon's bottom-left corner, as a panel shows a right-click
     menu; the capture is scheduled 700 ms later, once the popup has had time to appear. */
  gtk_menu_popup_at_widget(GTK_MENU(menu), icon_button, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, NULL);
  if (screenshot_path) g_timeout_add(700, save_screenshot, NULL);
}

static void show_item(void) {
  GError *error = NULL;
  /* Reads all StatusNotifierItem properties at the fixed /StatusNotifierItem path of the
     registered service, blocking for up to 5 s. */
  GVariant *reply = g_dbus_connection_call_sync(
      bus, item_service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), NULL, G_DBUS_CALL_FLAGS_NONE, 5000, NULL, &error);
  if (!reply) {
    g_printerr("qel-tray-panel: cannot read the item: %s\n", error->message);
    return;
  }
  GVariant *all = g_variant_get_child_value(reply, 0);
  const char *path = "/MenuBar";
  g_variant_lookup(all, "Menu", "&o", &path);
  menu_path = g_strdup(path);
  /* IconPixmap is a list of (width, height, bytes) entries; only the first is used. */
  GVariant *pixmaps = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  if (pixmaps && g_variant_n_children(pixmaps) > 0) {
    gint32 w, h;
    GVariant *bytes;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
    gsize n;
    const guint8 *argb = g_variant_get_fixed_array(bytes, &n, 1);
    /* The bytes are used only when the length is exactly w*h*4, for example 1936 for 22x22;
       otherwise the button keeps no image. */
    if (n == (gsize)w * h * 4) {
      guint8 *rgba = g_malloc(n);
      /* Each pixel's bytes A,R,G,B are reordered to R,G,B,A, the layout of a pixbuf with alpha. */
      for (gsize i = 0; i < n; i += 4) {
        rgba[i] = argb[i + 1];
        rgba[i + 1] = argb[i + 2];
        rgba[i + 2] = argb[i + 3];
        rgba[i + 3] = argb[i];
      }
      GdkPixbuf *pixbuf = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4, free_pixels, NULL);
      gtk_button_set_image(GTK_BUTTON(icon_button), gtk_image_new_from_pixbuf(pixbuf));
      g_object_unref(pixbuf);
    }
    g_variant_unref(bytes);
  }
  const char *title = "";
  g_variant_lookup(all, "Title", "&s", &title);
  /* The tooltip is the item's Title, or empty when the item gives none. */
  gtk_widget_set_tooltip_text(icon_button, title);
  if (pixmaps) g_variant_unref(pixmaps);
  g_variant_unref(all);
  g_variant_unref(reply);
  /* The menu is fetched only now, after menu_path has been set above. */
  show_menu();
}

static void on_layout_updated(GDBusConnection *c, const char *sender, const char *path, const char *iface,
                              const char *member, GVariant *params, gpointer data) {
  (void)c;
  (void)sender;
  (void)path;
  (void)iface;
  (void)member;
  (void)params;
  (void)data;
  /* Nothing happens before show_item has set menu_path, and nothing in screenshot mode, so the
     menu being captured is not replaced before the grab. */
  if (menu_path && !screenshot_path) show_menu();
}

static gboolean show_item_once_answered(gpointer data) {
  (void)data;
  /* Because this runs from the idle loop, show_item's blocking calls run after the registration
     handler has returned, not inside it. */
  show_item();
  return G_SOURCE_REMOVE;
}

/* The first item that registers is the one shown; the item is read once its
 * registration has been answered. */
static void on_item_registered(const char *service, const char *sender, gpointer data) {
  (void)data;
  if (item_service) return;
  /* When the service argument is an object path, the caller's unique bus name identifies the item
     instead. */
  item_service = g_strdup(service[0] == '/' ? sender : service);
  /* LayoutUpdated is taken from the item's bus name on any object path. */
  g_dbus_connection_signal_subscribe(bus, item_service, "com.canonical.dbusmenu", "LayoutUpdated", NULL, NULL,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_layout_updated, NULL, NULL);
  g_idle_add(show_item_once_answered, NULL);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  /* Any other argument list is ignored, and the panel runs without taking a screenshot. */
  if (argc == 3 && strcmp(argv[1], "--screenshot") == 0) screenshot_path = argv[2];
  GError *error = NULL;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    g_printerr("qel-tray-panel: no session bus: %s\n", error->message);
    return 1;
  }
  /* An undecorated 520x40 window at the origin serves as the panel strip, inside the area
     save_screenshot captures. */
  panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(panel), FALSE);
  gtk_window_move(GTK_WINDOW(panel), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(panel), 520, 40);
  GtkWidget *strip = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  icon_button = gtk_button_new();
  gtk_button_set_relief(GTK_BUTTON(icon_button), GTK_RELIEF_NONE);
  gtk_box_pack_start(GTK_BOX(strip), gtk_label_new("  10:42  "), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(strip), icon_button, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(panel), strip);
  gtk_widget_show_all(panel);

  /* The watcher object is exported before its well-known name is requested; each item that
     registers then reaches on_item_registered. */
  sni_watcher_export(bus, TRUE, on_item_registered, NULL);
  g_bus_own_name_on_connection(bus, SNI_WATCHER_NAME, G_BUS_NAME_OWNER_FLAGS_NONE, NULL, NULL, NULL, NULL);
  gtk_main();
  return 0;
}
