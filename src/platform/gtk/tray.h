#pragma once
// The tray on the desktop's status area: a StatusNotifierItem on the session
// bus (org.kde.StatusNotifierItem) whose menu is exported with libdbusmenu.
// A released left click arrives as Activate, a middle click as
// SecondaryActivate; the panel opens the exported menu on a right click by
// itself. The item registers with org.kde.StatusNotifierWatcher, again each
// time a watcher appears; without a watcher (or without a session bus) it
// still exists and the program runs as usual, but nothing shows it: the
// item follows whether the watcher has a host registered (a panel that draws
// the items), and says so through has_host().
//
// Everything here runs on the main thread; handlers are posted to it.
#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/gtk/gobject.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/main_queue.h"

namespace platform::gtk {

// Where a menu's item activations go: the tray that shows the menu.
struct MenuEventSink {
  std::shared_ptr<MainQueue> queue;
  std::function<void(const std::string&)> handler;
};

class DbusMenuItem final : public MenuItem {
 public:
  DbusMenuItem(const MenuItemSpec& spec, std::shared_ptr<MenuEventSink> sink);
  ~DbusMenuItem() override;

  std::string id() const override { return m_id; }
  base::Result<bool> is_checked() const override;
  base::Result<bool> is_enabled() const override;
  base::Status set_checked(bool checked) override;
  base::Status set_enabled(bool enabled) override;

  DbusmenuMenuitem* native() const { return m_item.get(); }

 private:
  static void on_activated(DbusmenuMenuitem* item, guint timestamp, gpointer self) noexcept;

  std::string m_id;
  MenuItemSpec::Kind m_kind;
  Ref<DbusmenuMenuitem> m_item;
  std::shared_ptr<MenuEventSink> m_sink;
  SignalConnection m_activated;
};

class DbusMenu final : public Menu {
 public:
  // Fails for an empty or repeated item id. Main thread.
  static base::Result<std::shared_ptr<DbusMenu>> create(std::vector<MenuItemSpec> items,
                                                        std::shared_ptr<MainQueue> queue);
  std::vector<std::shared_ptr<MenuItem>> items() const override { return {m_items.begin(), m_items.end()}; }

  DbusmenuMenuitem* root() const { return m_root.get(); }
  void set_handler(std::function<void(const std::string&)> handler) { m_sink->handler = std::move(handler); }

 private:
  DbusMenu() = default;
  Ref<DbusmenuMenuitem> m_root;
  std::shared_ptr<MenuEventSink> m_sink;
  std::vector<std::shared_ptr<DbusMenuItem>> m_items;
};

// What the item shows besides its menu.
struct StatusNotifierConfig {
  std::string id;     // the item's Id: the application identifier
  std::string title;  // the item's Title: the product name
  RgbaImage icon;     // shown as IconPixmap (ARGB32, network byte order)
};

class StatusNotifierItem final : public TrayIcon {
 public:
  StatusNotifierItem(std::string tray_id, StatusNotifierConfig config, std::shared_ptr<MainQueue> queue,
                     std::function<void(const std::string&)> on_menu_event,
                     std::function<void(const TrayIconEvent&)> on_icon_event);
  ~StatusNotifierItem() override;
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Connects to the session bus in the background and exports the item there.
  void start(std::shared_ptr<Menu> menu);

  std::string id() const override { return m_tray_id; }
  base::Status set_menu(std::shared_ptr<Menu> menu) override;
  base::Status set_tooltip(std::optional<std::string> text) override;
  bool has_host() const override { return m_host; }
  void on_host_change(std::function<void(bool)> listener) override;

 private:
  static void on_bus(GObject* source, GAsyncResult* result, gpointer self) noexcept;
  static void on_method_call(GDBusConnection* connection, const char* sender, const char* path, const char* interface,
                             const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self) noexcept;
  static GVariant* on_get_property(GDBusConnection* connection, const char* sender, const char* path,
                                   const char* interface, const char* property, GError** error, gpointer self) noexcept;
  static void on_name_acquired(GDBusConnection* connection, const char* name, gpointer self) noexcept;
  static void on_watcher_appeared(GDBusConnection* connection, const char* name, const char* owner,
                                  gpointer self) noexcept;
  static void on_watcher_vanished(GDBusConnection* connection, const char* name, gpointer self) noexcept;
  static void on_watcher_signal(GDBusConnection* connection, const char* sender, const char* path,
                                const char* interface, const char* signal, GVariant* parameters,
                                gpointer self) noexcept;
  static void on_host_registered(GObject* source, GAsyncResult* result, gpointer self) noexcept;

  void export_on(GDBusConnection* connection);
  void register_with_watcher();
  // Asks the watcher whether a host is registered; only the answer to the
  // latest question counts.
  void ask_for_host();
  // What the bus said about the host; the listener hears the first word and
  // every change.
  void learn_host(bool host);
  void emit(const char* signal);
  void post_icon_event(const TrayIconEvent& event);
  GVariant* icon_pixmap() const;
  GVariant* tooltip() const;

  std::string m_tray_id;
  StatusNotifierConfig m_config;
  std::string m_bus_name;
  std::shared_ptr<MainQueue> m_queue;
  std::function<void(const std::string&)> m_on_menu_event;
  std::shared_ptr<std::function<void(const TrayIconEvent&)>> m_on_icon_event;
  std::shared_ptr<std::function<void(bool)>> m_on_host_change;

  std::shared_ptr<Menu> m_menu;
  std::optional<std::string> m_tooltip;

  Ref<GCancellable> m_cancellable;
  Ref<GDBusConnection> m_connection;
  Ref<DbusmenuServer> m_menu_server;
  guint m_object_id = 0;
  guint m_name_id = 0;
  guint m_watch_id = 0;
  guint m_watcher_signals = 0;
  guint m_watcher_properties = 0;
  bool m_name_owned = false;
  bool m_watcher_present = false;
  bool m_host = false;
  bool m_host_known = false;
  unsigned m_host_question = 0;
};

}  // namespace platform::gtk
