// The floor of the command round-trip benchmark: a bare WebKitGTK window with
// one script-message handler, "floor", that answers every message at once with
// a reply shaped like desktop_settings_get's. Nothing checks origins or decodes
// arguments: it is what a page-to-host round trip costs with no host behind it.
//
//   qel-bench-floor URL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kReply[] =
    "{\"available\":true,\"platform\":\"linux\",\"startWithWindows\":false,"
    "\"startMinimized\":false,\"closeToTray\":true}";

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  (void)manager;
  (void)data;
  JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), kReply);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    g_printerr("usage: qel-bench-floor URL\n");
    return 2;
  }
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::floor", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floor", NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
