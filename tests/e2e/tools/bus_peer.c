/* qel-bus-peer: the other side of the session bus for the tray and
 * notification tests. It plays a StatusNotifierWatcher with a panel, and a
 * notification server, and reports everything it sees as JSON lines on
 * standard output. Commands come one per line on standard input:
 *
 *   watcher [nohost]              own org.kde.StatusNotifierWatcher, with a host registered
 *                                 (nohost: without one, as on a desktop with no status area)
 *   host on|off                   a host registers (StatusNotifierHostRegistered) or goes away
 *                                 (PropertiesChanged of IsStatusNotifierHostRegistered)
 *   notifications [hang]          own org.freedesktop.Notifications (hang: never answer Notify)
 *   subscribe                     report every signal on the bus
 *   props SERVICE PATH            GetAll of org.kde.StatusNotifierItem
 *   layout SERVICE PATH           com.canonical.dbusmenu GetLayout(0, -1, [])
 *   call SERVICE PATH IFACE METHOD ARGS   ARGS in GVariant text form, e.g. (0, 0)
 *   quit
 *
 * Every command answers with one line {"reply": COMMAND, ...}; events come as
 * {"event": ...} lines whenever they happen.
 */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

#include "sni_watcher.h"

/* The session bus connection that every command, the exported objects and the signal subscription
   use. */
static GDBusConnection *bus;
/* Quit by the quit command or by end of input on stdin. */
static GMainLoop *loop;
/* Set by "notifications hang"; read by Notify on every call. */
static gboolean hang_notify;
/* Notify answers with 1, 2, 3 and so on, one per answered call; replaces_id does not affect it. */
static guint next_notification = 1;

/* Flushing after each line lets a reader on a pipe see every reply and event as soon as it is
   written. */
static void emit_line(const char *json) {
  fputs(json, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

static char *quote(const char *text) {
  GString *out = g_string_new("\"");
  for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
    if (*p == '"' || *p == '\\')
      g_string_append_printf(out, "\\%c", *p);
    else if (*p < 0x20)
      g_string_append_printf(out, "\\u%04x", *p);
    else
      g_string_append_c(out, (char)*p);
  }
  g_string_append_c(out, '"');
  return g_string_free(out, FALSE);
}

/* GVariant to JSON: byte arrays become hex strings, everything else maps as expected. */
static void append_json(GString *out, GVariant *v) {
  /* Checks run in order, each picking one JSON form: a variant is unwrapped, and a dict entry is
     written as key:value. An array of dict entries becomes an object, any other container becomes
     a JSON array, and remaining basic values go through g_variant_print without type annotations,
     so an int32 5 prints as 5. */
  const GVariantType *type = g_variant_get_type(v);
  if (g_variant_type_equal(type, G_VARIANT_TYPE("ay"))) {
    gsize n = 0;
    /* Element size 1: the array is read as raw bytes. */
    const guint8 *bytes = g_variant_get_fixed_array(v, &n, 1);
    g_string_append_c(out, '"');
    /* Two lowercase hex digits per byte, so bytes 0x0a and 0xff give "0aff". */
    for (gsize i = 0; i < n; ++i) g_string_append_printf(out, "%02x", bytes[i]);
    g_string_append_c(out, '"');
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant *inner = g_variant_get_variant(v);
    append_json(out, inner);
    g_variant_unref(inner);
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) {
    g_string_append(out, g_variant_get_boolean(v) ? "true" : "false");
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) ||
             g_variant_is_of_type(v, G_VARIANT_TYPE_SIGNATURE)) {
    char *q = quote(g_variant_get_string(v, NULL));
    g_string_append(out, q);
    g_free(q);
  } else if (g_variant_type_is_dict_entry(type)) {
    /* Both children come back as new references and are released after writing. */
    GVariant *key = g_variant_get_child_value(v, 0), *value = g_variant_get_child_value(v, 1);
    append_json(out, key);
    g_string_append_c(out, ':');
    append_json(out, value);
    g_variant_unref(key);
    g_variant_unref(value);
  } else if (g_variant_type_is_array(type) && g_variant_type_is_dict_entry(g_variant_type_element(type))) {
    g_string_append_c(out, '{');
    for (gsize i = 0; i < g_variant_n_children(v); ++i) {
      GVariant *child = g_variant_get_child_value(v, i);
      if (i) g_string_append_c(out, ',');
      append_json(out, child);
      g_variant_unref(child);
    }
    g_string_append_c(out, '}');
  } else if (g_variant_is_container(v)) {
    g_string_append_c(out, '[');
    for (gsize i = 0; i < g_variant_n_children(v); ++i) {
      GVariant *child = g_variant_get_child_value(v, i);
      if (i) g_string_append_c(out, ',');
      append_json(out, child);
      g_variant_unref(child);
    }
    g_string_append_c(out, ']');
  } else {
    char *text = g_variant_print(v, FALSE);
    g_string_append(out, text);
    g_free(text);
  }
}

/* A NULL variant is written as JSON null; prefix and suffix are written around the value
   unchanged. */
static void emit_variant(const char *prefix, GVariant *v, const char *suffix) {
  GString *out = g_string_new(prefix);
  if (v)
    append_json(out, v);
  else
    g_string_append(out, "null");
  g_string_append(out, suffix);
  emit_line(out->str);
  g_string_free(out, TRUE);
}

/* --- the watcher ------------------------------------------------------- */

static void on_item_registered(const char *service, const char *sender, gpointer data) {
  (void)data;
  /* Reports each item registration as an event line, with the service string and the caller's
     unique name. */
  char *qs = quote(service), *qsender = quote(sender);
  char *line = g_strdup_printf("{\"event\":\"registered\",\"service\":%s,\"sender\":%s}", qs, qsender);
  emit_line(line);
  g_free(line);
  g_free(qs);
  g_free(qsender);
}

/* --- the notification server ------------------------------------------- */

static const char notifications_xml[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

/* Serves the notification interface: Notify is reported as an event line and then answered, except
   in hang mode. */
static void notifications_call(GDBusConnection *c, const char *sender, const char *path, const char *iface,
                               const char *method, GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
  (void)c;
  (void)sender;
  (void)path;
  (void)iface;
  (void)data;
  if (strcmp(method, "Notify") == 0) {
    const char *app, *icon, *summary, *body;
    guint32 replaces;
    gint32 timeout;
    GVariant *actions, *hints;
    /* The &s strings borrow from params and stay valid during this call; the @ arguments take new
       references, released after the line is written. */
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    GString *out = g_string_new("{\"event\":\"notify\",\"app_name\":");
    char *q = quote(app);
    g_string_append(out, q);
    g_free(q);
    g_string_append_printf(out, ",\"replaces_id\":%u,\"app_icon\":", replaces);
    q = quote(icon);
    g_string_append(out, q);
    g_free(q);
    g_string_append(out, ",\"summary\":");
    q = quote(summary);
    g_string_append(out, q);
    g_free(q);
    g_string_append(out, ",\"body\":");
    q = quote(body);
    g_string_append(out, q);
    g_free(q);
    g_string_append(out, ",\"actions\":");
    append_json(out, actions);
    g_string_append(out, ",\"hints\":[");
    /* Only hint keys are listed; passing NULL for the value skips it. */
    for (gsize i = 0; i < g_variant_n_children(hints); ++i) {
      const char *key;
      g_variant_get_child(hints, i, "{&sv}", &key, NULL);
      q = quote(key);
      g_string_append_printf(out, "%s%s", i ? "," : "", q);
      g_free(q);
    }
    g_string_append_printf(out, "],\"expire_timeout\":%d}", timeout);
    emit_line(out->str);
    g_string_free(out, TRUE);
    g_variant_unref(actions);
    g_variant_unref(hints);
    if (hang_notify) {
      /* The added reference keeps the invocation alive and unanswered, so the caller waits until
         its own timeout; this reference is never dropped. */
      g_object_ref(inv); /* never answered */
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", next_notification++));
  } else if (strcmp(method, "GetCapabilities") == 0) {
    /* The only capability advertised is "body". */
    const char *caps[] = {"body", NULL};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (strcmp(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "qel-bus-peer", "qelora", "1", "1.2"));
  } else {
    /* CloseNotification and any other method get an empty reply without being reported. */
    g_dbus_method_invocation_return_value(inv, NULL);
  }
}

/* --- commands ----------------------------------------------------------- */

static void on_name(GDBusConnection *c, const char *name, gpointer data) {
  (void)c;
  (void)data;
  /* Reported as reply "own" whichever command asked for the name, watcher or notifications. */
  char *q = quote(name), *line = g_strdup_printf("{\"reply\":\"own\",\"name\":%s}", q);
  emit_line(line);
  g_free(line);
  g_free(q);
}

static void on_name_lost(GDBusConnection *c, const char *name, gpointer data) {
  (void)c;
  (void)data;
  /* With DO_NOT_QUEUE this also fires at once when another connection already holds the name. */
  char *q = quote(name), *line = g_strdup_printf("{\"reply\":\"own\",\"name\":%s,\"lost\":true}", q);
  emit_line(line);
  g_free(line);
  g_free(q);
}

static void own(const char *name) {
  /* DO_NOT_QUEUE makes a taken name fail at once through on_name_lost instead of waiting in the
     queue for the current owner to leave. */
  g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name, on_name_lost, NULL, NULL);
}

static void export_and_own(const char *xml, const char *path, const char *name, GDBusInterfaceMethodCallFunc call,
                           GDBusInterfaceGetPropertyFunc get) {
  /* The vtable must stay valid while the object is registered, so it lives in static storage, and
     each call takes the next slot. */
  static GDBusInterfaceVTable vtables[4];
  static int used = 0;
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, NULL);
  GDBusInterfaceVTable *vt = &vtables[used++];
  vt->method_call = call;
  vt->get_property = get;
  /* Only the first interface in the XML is registered. */
  g_dbus_connection_register_object(bus, path, node->interfaces[0], vt, NULL, NULL, NULL);
  /* Owning comes after registration, so the object is already there when the name appears on the
     bus. */
  own(name);
}

static void on_signal(GDBusConnection *c, const char *sender, const char *path, const char *iface, const char *member,
                      GVariant *params, gpointer data) {
  (void)c;
  (void)data;
  /* The sender can be NULL and is then written as an empty string. */
  char *qs = quote(sender ? sender : ""), *qp = quote(path), *qi = quote(iface), *qm = quote(member);
  char *prefix = g_strdup_printf(
      "{\"event\":\"signal\",\"sender\":%s,\"path\":%s,\"interface\":%s,\"member\":%s,"
      "\"args\":",
      qs, qp, qi, qm);
  emit_variant(prefix, params, "}");
  g_free(prefix);
  g_free(qs);
  g_free(qp);
  g_free(qi);
  g_free(qm);
}

static void reply_call(const char *what, GVariant *result, GError *error) {
  if (error) {
    char *q = quote(error->message);
    /* The name is the remote D-Bus error name, or empty for a local error such as a failed ARGS
       parse. */
    char *qn = quote(g_dbus_error_get_remote_error(error) ? g_dbus_error_get_remote_error(error) : "");
    char *line = g_strdup_printf("{\"reply\":\"%s\",\"ok\":false,\"error\":%s,\"name\":%s}", what, q, qn);
    emit_line(line);
    g_free(line);
    g_free(q);
    g_free(qn);
    return;
  }
  char *prefix = g_strdup_printf("{\"reply\":\"%s\",\"ok\":true,\"value\":", what);
  emit_variant(prefix, result, "}");
  g_free(prefix);
}

static void run_call(const char *what, const char *service, const char *path, const char *iface, const char *method,
                     GVariant *args) {
  GError *error = NULL;
  /* NO_AUTO_START makes a missing service fail instead of being started, and the wait is capped at
     5000 ms. The main loop does not run during the wait, so events and incoming calls are handled
     only after it returns. */
  GVariant *result = g_dbus_connection_call_sync(bus, service, path, iface, method, args, NULL,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, NULL, &error);
  reply_call(what, result, error);
  if (result) g_variant_unref(result);
  g_clear_error(&error);
}

static void handle(char *line) {
  g_strstrip(line);
  /* At most six pieces, so the sixth holds the rest of the line: "call S P I M (0, 0)" gives "(0,
     0)" as w[5]. */
  char **w = g_strsplit(line, " ", 6);
  int n = (int)g_strv_length(w);
  /* An empty or blank line splits into nothing and gets no reply line. */
  if (n == 0) {
  } else if (strcmp(w[0], "watcher") == 0) {
    /* A host counts as registered unless the second word is nohost. */
    sni_watcher_export(bus, !(n > 1 && strcmp(w[1], "nohost") == 0), on_item_registered, NULL);
    own(SNI_WATCHER_NAME);
  } else if (strcmp(w[0], "host") == 0 && n >= 2) {
    const gboolean host_registered = strcmp(w[1], "on") == 0;
    /* Emits the host signal before the reply line below is written. */
    sni_watcher_set_host(host_registered);
    /* On the bus before the reply line goes out. */
    g_dbus_connection_flush_sync(bus, NULL, NULL);
    emit_line(host_registered ? "{\"reply\":\"host\",\"registered\":true}" : "{\"reply\":\"host\",\"registered\":false}");
  } else if (strcmp(w[0], "notifications") == 0) {
    /* Set before exporting, so the first Notify already sees it. */
    hang_notify = n > 1 && strcmp(w[1], "hang") == 0;
    export_and_own(notifications_xml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                   notifications_call, NULL);
  } else if (strcmp(w[0], "subscribe") == 0) {
    /* All filters NULL: every signal on the bus reaches on_signal. */
    g_dbus_connection_signal_subscribe(bus, NULL, NULL, NULL, NULL, NULL, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, NULL,
                                       NULL);
    /* A round trip, so the match rule is in place when the reply is read. */
    run_call("subscribe", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", NULL);
  } else if (strcmp(w[0], "props") == 0 && n >= 3) {
    /* Asks for every property of the org.kde.StatusNotifierItem interface in one call. */
    run_call("props", w[1], w[2], "org.freedesktop.DBus.Properties", "GetAll",
             g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  } else if (strcmp(w[0], "layout") == 0 && n >= 3) {
    /* Root id 0, depth -1 and an empty name list; @as gives the empty array literal its type,
       which the text alone does not. */
    run_call("layout", w[1], w[2], "com.canonical.dbusmenu", "GetLayout", g_variant_new_parsed("(0, -1, @as [])"));
  } else if (strcmp(w[0], "call") == 0 && n >= 5) {
    GError *error = NULL;
    /* ARGS is optional; without it the method is called with no arguments. */
    GVariant *args = n >= 6 ? g_variant_parse(NULL, w[5], NULL, NULL, &error) : NULL;
    if (error) {
      /* A bad ARGS text is answered as a failed call reply, and nothing goes on the bus. */
      reply_call("call", NULL, error);
      g_clear_error(&error);
    } else {
      run_call("call", w[1], w[2], w[3], w[4], args);
    }
  } else if (strcmp(w[0], "quit") == 0) {
    g_main_loop_quit(loop);
  } else {
    /* Unknown words, and known ones missing arguments, both land here. */
    emit_line("{\"reply\":\"unknown\"}");
  }
  g_strfreev(w);
}

static gboolean on_stdin(GIOChannel *channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  char *line = NULL;
  gsize length = 0;
  /* The line comes back with its terminator, which handle strips; on G_IO_STATUS_AGAIN it stays
     NULL. */
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  /* End of input or a read error ends the program, so closing stdin stops the peer. */
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  if (line) handle(line);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(void) {
  GError *error = NULL;
  /* Every command and exported object works on this one session connection. */
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "qel-bus-peer: no session bus: %s\n", error->message);
    return 1;
  }
  loop = g_main_loop_new(NULL, FALSE);
  /* File descriptor 0 is standard input. */
  GIOChannel *in = g_io_channel_unix_new(0);
  /* HUP and ERR also wake the watch, so a closed stdin is read as EOF and ends the loop. */
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);
  char *q = quote(g_dbus_connection_get_unique_name(bus));
  /* Written before the loop starts, so a controller can wait for this line and learn the peer's
     unique name before sending commands. */
  char *line = g_strdup_printf("{\"event\":\"ready\",\"unique_name\":%s}", q);
  emit_line(line);
  g_free(line);
  g_free(q);
  g_main_loop_run(loop);
  return 0;
}
