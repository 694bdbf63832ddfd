/*
 * Puts a tray icon and its menu on the session bus, following the StatusNotifierItem protocol.
 * DbusMenu checks the item specs and builds a dbusmenu tree, and each item posts its activations
 * to a shared MainQueue sink. StatusNotifierItem gets the bus in the background and exports its
 * object. It then owns a unique name and registers with the watcher once both the name and a
 * watcher are there. It tracks whether a host exists through watcher signals and numbered Get
 * calls, and drops any stale answer. Panel clicks and host changes reach their listeners later
 * through the queue, never from inside a bus callback.
 */
#include "platform/gtk/tray.h"

#include <unistd.h>

#include <cstring>
#include <set>

#include "base/text.h"
#include "platform/gtk/markup.h"
#include "platform/thread_check.h"

namespace platform::gtk {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kHostRegisteredProperty = "IsStatusNotifierHostRegistered";

// on_get_property answers each property declared here; a property added here needs a branch there,
// or reads fail as unknown.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// On a parse failure every call returns null, because the static is not parsed again.
GDBusInterfaceInfo* item_interface_info() {
  // Parsed once and kept for the whole run.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  // The interface info belongs to the node, which is never freed, so the pointer stays valid for
  // the whole run.
  return node ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

// Returns a Status so that public methods can report a call from the wrong thread instead of
// acting on it.
base::Status main_thread_only() {
  if (is_main_thread()) return base::ok();
  return base::fail("tray operations must run on the main thread");
}

// A new floating, zero-length array each call, so it can be handed straight to g_variant_new's "@"
// format or returned to GDBus, which take it over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// ---------------------------------------------------------------------------
// Menu items

DbusMenuItem::DbusMenuItem(const MenuItemSpec& spec, std::shared_ptr<MenuEventSink> sink)
    : m_id(spec.id),
      m_kind(spec.kind),
      m_item(Ref<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new())),
      m_sink(std::move(sink)) {
  // The text was checked in DbusMenu::create; an embedded NUL would cut the label short at c_str.
  dbusmenu_menuitem_property_set(m_item.get(), DBUSMENU_MENUITEM_PROP_LABEL, spec.text.c_str());
  dbusmenu_menuitem_property_set_bool(m_item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, spec.enabled);
  // Only check items get a toggle type and state, which is why is_checked and set_checked refuse
  // every other kind.
  if (m_kind == MenuItemSpec::Kind::Check) {
    dbusmenu_menuitem_property_set(m_item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(
        m_item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
        spec.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  // this is the signal's user data; the destructor disconnects, so a late activation cannot reach
  // a freed item.
  m_activated = SignalConnection(m_item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_activated), this);
}

DbusMenuItem::~DbusMenuItem() { m_activated.disconnect(); }

// The posted task holds its own copy of the sink, so it still runs after the item and its menu are
// gone. The handler is read when the task runs, not when it is posted.
void DbusMenuItem::on_activated(DbusmenuMenuitem*, guint, gpointer self) noexcept {
  guarded("tray menu item", [&] {
    auto* item = static_cast<DbusMenuItem*>(self);
    // Later, not inside dbusmenu's event: the handler may replace the very
    // menu this item belongs to.
    auto sink = item->m_sink;
    sink->queue->post([sink, id = item->m_id] {
      if (sink->handler) guarded("tray menu handler", [&] { sink->handler(id); });
    });
  });
}

// Any toggle state other than checked reads as false.
base::Result<bool> DbusMenuItem::is_checked() const {
  if (auto s = main_thread_only(); !s) return base::fail(s.error());
  if (m_kind != MenuItemSpec::Kind::Check) return base::fail("menu item " + m_id + " is not a check item");
  return dbusmenu_menuitem_property_get_int(m_item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) ==
         DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED;
}

base::Result<bool> DbusMenuItem::is_enabled() const {
  if (auto s = main_thread_only(); !s) return base::fail(s.error());
  // dbusmenu leaves out properties at their default: no "enabled" is enabled.
  if (!dbusmenu_menuitem_property_exist(m_item.get(), DBUSMENU_MENUITEM_PROP_ENABLED)) return true;
  return dbusmenu_menuitem_property_get_bool(m_item.get(), DBUSMENU_MENUITEM_PROP_ENABLED) != FALSE;
}

// Refused for other kinds, so a plain item never gains a toggle state.
base::Status DbusMenuItem::set_checked(bool checked) {
  if (auto s = main_thread_only(); !s) return s;
  if (m_kind != MenuItemSpec::Kind::Check) return base::fail("menu item " + m_id + " is not a check item");
  dbusmenu_menuitem_property_set_int(
      m_item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
      checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  return base::ok();
}

// Unlike set_checked, this works for every kind of item.
base::Status DbusMenuItem::set_enabled(bool enabled) {
  if (auto s = main_thread_only(); !s) return s;
  dbusmenu_menuitem_property_set_bool(m_item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
  return base::ok();
}

// Every spec is checked before anything is built, so a failure leaves no partial menu. With ids
// "a", "b", "a", the third insert fails and gives "duplicate menu item id a". A NUL in the text is
// refused with the same UTF-8 message, because labels travel as C strings.
base::Result<std::shared_ptr<DbusMenu>> DbusMenu::create(std::vector<MenuItemSpec> items,
                                                         std::shared_ptr<MainQueue> queue) {
  if (auto s = main_thread_only(); !s) return base::fail(s.error());
  std::set<std::string> ids;
  for (const auto& spec : items) {
    if (spec.id.empty()) return base::fail("menu item ids must not be empty");
    if (!ids.insert(spec.id).second) return base::fail("duplicate menu item id " + spec.id);
    if (!base::text::is_valid_utf8(spec.text) || spec.text.find('\0') != std::string::npos)
      return base::fail("the text of menu item " + spec.id + " is not valid UTF-8");
  }
  auto menu = std::shared_ptr<DbusMenu>(new DbusMenu());
  // One sink is shared by every item of this menu, and each item holds it by shared_ptr.
  menu->m_sink = std::make_shared<MenuEventSink>();
  menu->m_sink->queue = std::move(queue);
  // The layout's root carries id 0, as panels ask for it.
  menu->m_root = Ref<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new_with_id(0));
  dbusmenu_menuitem_property_set(menu->m_root.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  for (const auto& spec : items) {
    // Items join the root in spec order, which is the order panels show. m_items keeps the
    // wrappers, and with them their signal connections, alive as long as the menu.
    auto item = std::make_shared<DbusMenuItem>(spec, menu->m_sink);
    dbusmenu_menuitem_child_append(menu->m_root.get(), item->native());
    menu->m_items.push_back(std::move(item));
  }
  return menu;
}

// ---------------------------------------------------------------------------
// The status notifier item

StatusNotifierItem::StatusNotifierItem(std::string tray_id, StatusNotifierConfig config,
                                       std::shared_ptr<MainQueue> queue,
                                       std::function<void(const std::string&)> on_menu_event,
                                       std::function<void(const TrayIconEvent&)> on_icon_event)
    : m_tray_id(std::move(tray_id)),
      m_config(std::move(config)),
      m_queue(std::move(queue)),
      m_on_menu_event(std::move(on_menu_event)),
      m_on_icon_event(std::make_shared<std::function<void(const TrayIconEvent&)>>(std::move(on_icon_event))),
      m_cancellable(Ref<GCancellable>::adopt(g_cancellable_new())) {
  // Each item gets its own bus name from the process id and a counter. For example, the first item
  // in process 4242 is "org.kde.StatusNotifierItem-4242-1".
  static int instances = 0;
  m_bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++instances);
}

// Cancelling first makes a pending g_bus_get or host Get finish as cancelled, and those callbacks
// return without touching this. Then the watch, the signal subscriptions, the name and the object
// are dropped, and the menu's handler is cleared.
StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(m_cancellable.get());
  if (m_watch_id) g_bus_unwatch_name(m_watch_id);
  if (m_connection) {
    if (m_watcher_signals) g_dbus_connection_signal_unsubscribe(m_connection.get(), m_watcher_signals);
    if (m_watcher_properties) g_dbus_connection_signal_unsubscribe(m_connection.get(), m_watcher_properties);
  }
  if (m_name_id) g_bus_unown_name(m_name_id);
  if (m_object_id && m_connection) g_dbus_connection_unregister_object(m_connection.get(), m_object_id);
  if (auto* menu = dynamic_cast<DbusMenu*>(m_menu.get())) menu->set_handler(nullptr);
}

// A failure from set_menu (wrong thread, or a menu not of this application) is ignored, and the
// item starts without a menu.
void StatusNotifierItem::start(std::shared_ptr<Menu> menu) {
  (void)set_menu(std::move(menu));
  // Connecting waits for the bus, so it happens in the background; until then
  // the item simply is not on the bus yet.
  g_bus_get(G_BUS_TYPE_SESSION, m_cancellable.get(), on_bus, this);
}

// g_bus_get_finish returns a new reference, which is adopted below. Any error other than
// cancellation reports "no host", so a listener still hears a word.
void StatusNotifierItem::on_bus(GObject*, GAsyncResult* result, gpointer self) noexcept {
  GErrorHandle error;
  GDBusConnection* connection = g_bus_get_finish(result, error.out());
  if (!connection) {
    // Cancelled: the item is gone. No bus: the program goes on without a
    // tray, and nothing will ever show the icon.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    base::text::write_stderr_line(std::string("tray: no session bus: ") + (error ? error->message : "unknown error"));
    guarded("tray host", [&] { static_cast<StatusNotifierItem*>(self)->learn_host(false); });
    return;
  }
  auto owned = Ref<GDBusConnection>::adopt(connection);
  guarded("tray export", [&] { static_cast<StatusNotifierItem*>(self)->export_on(owned.get()); });
}

// If registration fails, this returns before owning a name or watching the watcher, so the item
// never appears on the bus.
void StatusNotifierItem::export_on(GDBusConnection* connection) {
  m_connection = Ref<GDBusConnection>::retain(connection);
  static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
  GErrorHandle error;
  m_object_id = g_dbus_connection_register_object(connection, kItemPath, item_interface_info(), &vtable, this, nullptr,
                                                  error.out());
  if (!m_object_id) {
    base::text::write_stderr_line(std::string("tray: cannot export the status item: ") +
                                  (error ? error->message : "unknown error"));
    return;
  }
  // dbusmenu exports on the same shared session connection.
  m_menu_server = Ref<DbusmenuServer>::adopt(dbusmenu_server_new(kMenuPath));
  // A menu given to set_menu before the bus came is attached here, now that the server exists.
  if (auto* menu = dynamic_cast<DbusMenu*>(m_menu.get())) dbusmenu_server_set_root(m_menu_server.get(), menu->root());
  // on_name_acquired marks the name as owned and tries to register. Registration also needs a
  // watcher, so whichever of the two callbacks comes last does it.
  m_name_id = g_bus_own_name_on_connection(connection, m_bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           on_name_acquired, nullptr, this, nullptr);
  // Whether a host comes or goes: subscribed before the watch starts, so no
  // change falls between the first question and these.
  m_watcher_signals =
      g_dbus_connection_signal_subscribe(connection, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, this, nullptr);
  // The PropertiesChanged subscription filters on arg0, the interface name, so only changes to the
  // watcher's own interface arrive.
  m_watcher_properties = g_dbus_connection_signal_subscribe(connection, kWatcherName, kPropertiesInterface,
                                                            "PropertiesChanged", kWatcherPath, kWatcherName,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, this, nullptr);
  // Started last, so the name, the object and both signal subscriptions already exist when the
  // first appeared or vanished callback runs.
  m_watch_id = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              on_watcher_appeared, on_watcher_vanished, this, nullptr);
}

// The order of these two callbacks is not fixed; register_with_watcher returns early until both
// conditions hold.
void StatusNotifierItem::on_name_acquired(GDBusConnection*, const char*, gpointer self) noexcept {
  guarded("tray name", [&] {
    auto* item = static_cast<StatusNotifierItem*>(self);
    item->m_name_owned = true;
    item->register_with_watcher();
  });
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self) noexcept {
  guarded("tray watcher", [&] {
    auto* item = static_cast<StatusNotifierItem*>(self);
    item->m_watcher_present = true;
    // Asked before the item registers, so the answer comes first.
    item->ask_for_host();
    item->register_with_watcher();
  });
}

// Raising the question number makes on_host_registered drop any Get answer still pending.
void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const char*, gpointer self) noexcept {
  guarded("tray watcher", [&] {
    auto* item = static_cast<StatusNotifierItem*>(self);
    // Without a watcher no host hears of the item; an answer still on its way
    // from the one that left no longer counts. Also the first word when no
    // watcher is on the bus at all.
    ++item->m_host_question;
    item->learn_host(false);
  });
}

// HostRegistered settles the question at once. HostUnregistered and an invalidated property each
// start a new Get. A PropertiesChanged carrying the boolean uses its value directly.
void StatusNotifierItem::on_watcher_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                           GVariant* parameters, gpointer self) noexcept {
  guarded("tray watcher signal", [&] {
    auto* item = static_cast<StatusNotifierItem*>(self);
    const std::string name(signal);
    if (name == "StatusNotifierHostRegistered") {
      // The signal is fresher than any pending Get, so the increment turns such a reply into a
      // stale one.
      ++item->m_host_question;
      item->learn_host(true);
    } else if (name == "StatusNotifierHostUnregistered") {
      // Another host may still be there.
      item->ask_for_host();
    } else if (name == "PropertiesChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
      Handle<GVariant, g_variant_unref> changed(g_variant_get_child_value(parameters, 1));
      Handle<GVariant, g_variant_unref> value(
          g_variant_lookup_value(changed.get(), kHostRegisteredProperty, G_VARIANT_TYPE_BOOLEAN));
      if (value) {
        ++item->m_host_question;
        item->learn_host(g_variant_get_boolean(value.get()) != FALSE);
        return;
      }
      Handle<GVariant, g_variant_unref> invalidated(g_variant_get_child_value(parameters, 2));
      // g_variant_get_strv returns an allocated array of borrowed strings, so only the array is
      // freed, with g_free.
      const char** names = g_variant_get_strv(invalidated.get(), nullptr);
      bool asked = false;
      // Stops at the first match; one question is enough however often the name appears.
      for (const char** n = names; n && *n && !asked; ++n)
        if (std::strcmp(*n, kHostRegisteredProperty) == 0) asked = true;
      g_free(names);
      if (asked) item->ask_for_host();
    }
  });
}

namespace {

// One question about the host, and which one it was.
struct HostQuestion {
  // The item that asked. The answer is read only after the cancellation check, because the item
  // may be gone by then.
  StatusNotifierItem* item;
  // The value of m_host_question when asked. A reply counts only if nothing has raised the counter
  // since.
  unsigned number;
};

}  // namespace

// Each question takes the next number. For example, a Get numbered 5 is sent, then a
// HostRegistered signal raises the counter to 6 and reports true. The reply for 5 then arrives and
// is dropped. NO_AUTO_START keeps the question from launching a watcher.
void StatusNotifierItem::ask_for_host() {
  if (!m_connection) return;
  auto* question = new HostQuestion{this, ++m_host_question};
  g_dbus_connection_call(m_connection.get(), kWatcherName, kWatcherPath, kPropertiesInterface, "Get",
                         g_variant_new("(ss)", kWatcherName, kHostRegisteredProperty), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, m_cancellable.get(), on_host_registered, question);
}

// The question is owned at once, so it is freed on every path, the cancelled one included.
void StatusNotifierItem::on_host_registered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<HostQuestion> question(static_cast<HostQuestion*>(data));
  GErrorHandle error;
  Handle<GVariant, g_variant_unref> reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  // Cancelled: the item is gone.
  if (!reply && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  guarded("tray host", [&] {
    StatusNotifierItem* item = question->item;
    if (question->number != item->m_host_question) return;
    // A watcher that cannot say counts as having no host: better a window
    // minimized for nothing than one hidden where nobody can bring it back.
    bool host = false;
    if (reply) {
      Handle<GVariant, g_variant_unref> value;
      // "(v)" unboxes the reply. Only a boolean true counts as a host; a missing value or any
      // other type counts as none.
      g_variant_get(reply.get(), "(v)", value.out());
      host = value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
             g_variant_get_boolean(value.get()) != FALSE;
    }
    item->learn_host(host);
  });
}

// Only a first word or a change is posted. For example, false and then false again posts once, and
// a later true posts again.
void StatusNotifierItem::learn_host(bool host) {
  const bool news = !m_host_known || host != m_host;
  m_host = host;
  m_host_known = true;
  if (!news) return;
  // Later, not inside the bus's callback: the listener may show a window.
  auto listener = m_on_host_change;
  // The task holds the listener that was set when it was posted; a later on_host_change does not
  // redirect tasks already queued.
  m_queue->post([listener, host] {
    if (listener && *listener) guarded("tray host listener", [&] { (*listener)(host); });
  });
}

// The assertion reports a call off the main thread, and the return keeps such a call from changing
// anything.
void StatusNotifierItem::on_host_change(std::function<void(bool)> listener) {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (!is_main_thread()) return;
  m_on_host_change = std::make_shared<std::function<void(bool)>>(std::move(listener));
  // A word that came before the listener is not lost.
  if (m_host_known) {
    // Clearing the flag makes learn_host treat the last known value as news, so it is posted to
    // the new listener.
    m_host_known = false;
    learn_host(m_host);
  }
}

void StatusNotifierItem::register_with_watcher() {
  // Each new watcher (a panel started or restarted) learns of the item anew.
  if (!m_name_owned || !m_watcher_present || !m_connection) return;
  // Clearing this limits registration to once per watcher appearance. A later on_name_acquired
  // does nothing, and the next on_watcher_appeared sets it again. The call has no reply callback,
  // so its failure goes unseen.
  m_watcher_present = false;
  g_dbus_connection_call(m_connection.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                         m_cancellable.get(), nullptr, nullptr);
}

// Activate becomes a left click and SecondaryActivate a middle click, both as button up. The x and
// y arguments are not used.
void StatusNotifierItem::on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                        GVariant* parameters, GDBusMethodInvocation* invocation,
                                        gpointer self) noexcept {
  guarded("tray method", [&] {
    auto* item = static_cast<StatusNotifierItem*>(self);
    const std::string name(method);
    using Event = TrayIconEvent;
    if (name == "Activate") {
      item->post_icon_event({Event::Kind::Click, Event::Button::Left, Event::ButtonState::Up});
    } else if (name == "SecondaryActivate") {
      item->post_icon_event({Event::Kind::Click, Event::Button::Middle, Event::ButtonState::Up});
    }
    // ContextMenu: the panel shows the exported menu itself. Scroll: nothing.
    (void)parameters;
  });
  // Every method gets an empty reply, including unknown names and calls whose handling threw
  // inside guarded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// As in learn_host, the task copies both the handler pointer and the event, so it does not depend
// on this.
void StatusNotifierItem::post_icon_event(const TrayIconEvent& event) {
  auto handler = m_on_icon_event;
  m_queue->post([handler, event] {
    if (handler && *handler) guarded("tray click handler", [&] { (*handler)(event); });
  });
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                              const char* property, GError** error, gpointer self) noexcept {
  // If the body throws, guarded yields null and the property read fails.
  return guarded("tray property", static_cast<GVariant*>(nullptr), [&]() -> GVariant* {
    auto* item = static_cast<StatusNotifierItem*>(self);
    const std::string name(property);
    // Every read builds a new value from the current config and tooltip; Status is always "Active"
    // and WindowId is always 0.
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(item->m_config.id.c_str());
    if (name == "Title") return g_variant_new_string(item->m_config.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return item->icon_pixmap();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    // The names are empty so that panels fall back to the pixmaps; only IconPixmap carries an
    // image.
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
      return g_variant_new_string("");
    if (name == "ToolTip") return item->tooltip();
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  });
}

GVariant* StatusNotifierItem::icon_pixmap() const {
  const RgbaImage& icon = m_config.icon;
  // Multiplied in size_t, so large int sizes cannot overflow int. A negative size turns huge here
  // but is refused below.
  const std::size_t count = static_cast<std::size_t>(icon.width) * icon.height;
  // The buffer must hold exactly four bytes per pixel. For example, a 2x2 icon needs 16 bytes; any
  // other count sends an empty pixmap list.
  if (icon.width <= 0 || icon.height <= 0 || icon.pixels.size() != count * 4) return empty_pixmaps();
  // ARGB32 in network byte order: A, R, G, B for each pixel.
  std::vector<std::uint8_t> argb(count * 4);
  // RGBA in, ARGB out. For example, the pixel bytes 10, 20, 30, 255 become 255, 10, 20, 30.
  for (std::size_t i = 0; i < count; ++i) {
    argb[i * 4 + 0] = icon.pixels[i * 4 + 3];
    argb[i * 4 + 1] = icon.pixels[i * 4 + 0];
    argb[i * 4 + 2] = icon.pixels[i * 4 + 1];
    argb[i * 4 + 3] = icon.pixels[i * 4 + 2];
  }
  // g_variant_new_fixed_array copies the bytes, so the local vector may go when this returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  // "@ay" takes over the floating bytes, and g_variant_new_array takes over the floating entry.
  GVariant* entry = g_variant_new("(ii@ay)", icon.width, icon.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
}

GVariant* StatusNotifierItem::tooltip() const {
  // Icon name, icon, title, description. Panels may read the texts as
  // markup, so they get the tooltip's characters as entities where needed.
  const std::string title = m_tooltip ? escape_markup(*m_tooltip) : std::string();
  // Without a tooltip, the title is empty; the icon name and the description are always empty.
  return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), title.c_str(), "");
}

void StatusNotifierItem::emit(const char* signal) {
  // Before export, or after a failed export, no signal is sent. Panels read the current value when
  // they first see the item.
  if (!m_connection || !m_object_id) return;
  // A null destination broadcasts the signal, and panels then read the property again.
  g_dbus_connection_emit_signal(m_connection.get(), nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
}

base::Status StatusNotifierItem::set_menu(std::shared_ptr<Menu> menu) {
  if (auto s = main_thread_only(); !s) return s;
  // A null menu is allowed and detaches the current one; any other menu must be a DbusMenu.
  auto* native = dynamic_cast<DbusMenu*>(menu.get());
  if (menu && !native) return base::fail("not a menu of this application");
  // The old menu's handler is cleared first, so its queued clicks no longer reach this item's
  // callback.
  if (auto* old = dynamic_cast<DbusMenu*>(m_menu.get())) old->set_handler(nullptr);
  if (native) native->set_handler(m_on_menu_event);
  m_menu = std::move(menu);
  // dbusmenu announces the new layout (LayoutUpdated) to the panel.
  if (m_menu_server) dbusmenu_server_set_root(m_menu_server.get(), native ? native->root() : nullptr);
  return base::ok();
}

base::Status StatusNotifierItem::set_tooltip(std::optional<std::string> text) {
  if (auto s = main_thread_only(); !s) return s;
  // The same rule as menu labels: valid UTF-8 with no NUL. nullopt clears the tooltip.
  if (text && (!base::text::is_valid_utf8(*text) || text->find('\0') != std::string::npos))
    return base::fail("the tooltip is not valid UTF-8 text");
  m_tooltip = std::move(text);
  emit("NewToolTip");
  return base::ok();
}

}  // namespace platform::gtk
