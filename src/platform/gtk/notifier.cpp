#include "platform/gtk/notifier.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/gtk/gobject.h"
#include "platform/gtk/markup.h"
#include "platform/notification_queue.h"

namespace platform::gtk {

struct LibnotifyNotifier::Identity {
  std::string app_name;
  RgbaImage icon;
};

namespace {

constexpr const char* kServiceName = "org.freedesktop.Notifications";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// libnotify keeps process-wide state (its init flag and a cached bus proxy)
// without locks of its own, so its calls go one at a time.
std::mutex g_notify_mutex;

bool is_bus_text(const std::string& text) {
  return base::text::is_valid_utf8(text) && text.find('\0') == std::string::npos;
}

struct Delivery {
  std::shared_ptr<const LibnotifyNotifier::Identity> identity;
  Notification notification;
};

using DeliveryQueue = NotificationQueue<Delivery>;

// Whether a failed call to the service went unanswered: the call timed out,
// here or at the bus.
bool unanswered(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

// Blocks until the service answers (or libnotify's own time-out, the bus
// call's 25 s). Whatever the answer, it is not reported: the caller has long
// had its own; only whether one came counts.
DeliveryQueue::Answer deliver(const LibnotifyNotifier::Identity& identity, const Notification& n) {
  std::lock_guard lock(g_notify_mutex);
  if (!notify_is_initted() && !notify_init(identity.app_name.c_str())) return DeliveryQueue::Answer::Given;
  // The server may read the body as markup; the summary it shows as it is.
  const std::string body = n.body ? escape_markup(*n.body) : std::string();
  auto notification = Ref<NotifyNotification>::adopt(notify_notification_new(n.title.c_str(), body.c_str(), nullptr));
  if (!notification) return DeliveryQueue::Answer::Given;
  const auto& icon = identity.icon;
  if (icon.width > 0 && icon.height > 0 &&
      icon.pixels.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    auto bytes = Handle<GBytes, g_bytes_unref>(g_bytes_new(icon.pixels.data(), icon.pixels.size()));
    auto pixbuf = Ref<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    if (pixbuf) notify_notification_set_image_from_pixbuf(notification.get(), pixbuf.get());
  }
  GErrorHandle error;
  if (!notify_notification_show(notification.get(), error.out()) && unanswered(error.get()))
    return DeliveryQueue::Answer::None;
  return DeliveryQueue::Answer::Given;
}

// The one thread that talks to libnotify, for the whole process: libnotify's
// state is process-wide, and the bus proxy it caches hears of the service's
// owner changing only in the main context of the thread that made it, which
// is this thread's own. Started with the first notification; never stopped,
// since it may sit in a call to a service that does not answer when the
// program ends.
class DeliveryThread {
 public:
  static DeliveryThread& get() {
    static auto* thread = new DeliveryThread();
    return *thread;
  }

  base::Status push(Delivery delivery) {
    std::lock_guard lock(m_mutex);
    if (!m_started) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error& e) {
        return base::fail(std::string("cannot hand the notification over: ") + e.what());
      }
      m_started = true;
    }
    if (auto taken = m_queue.push(std::move(delivery), DeliveryQueue::Clock::now()); !taken) return taken;
    m_wake.notify_one();
    return base::ok();
  }

 private:
  DeliveryThread() = default;

  [[noreturn]] void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (;;) {
      Delivery next;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_queue.has_waiting(); });
        std::optional<Delivery> taken = m_queue.take(DeliveryQueue::Clock::now());
        if (!taken) continue;
        next = std::move(*taken);
      }
      // What the bus told libnotify's proxy since the last one (a new owner
      // of the service, a closed notification) is taken in first.
      while (g_main_context_iteration(context, FALSE)) {
      }
      DeliveryQueue::Answer answer = DeliveryQueue::Answer::Given;
      try {
        answer = deliver(*next.identity, next.notification);
      } catch (...) {
      }
      std::lock_guard lock(m_mutex);
      m_queue.finished(answer);
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  DeliveryQueue m_queue;
  bool m_started = false;
};

}  // namespace

class LibnotifyNotifier::ServiceWatch {
 public:
  ServiceWatch() : m_cancellable(Ref<GCancellable>::adopt(g_cancellable_new())) {
    // Watching starts nothing: a service the bus could start is found in its
    // list of names it can start, asked once the bus has answered.
    m_watch_id = g_bus_watch_name(G_BUS_TYPE_SESSION, kServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                  on_vanished, this, nullptr);
  }

  ~ServiceWatch() {
    g_cancellable_cancel(m_cancellable.get());
    if (m_watch_id) g_bus_unwatch_name(m_watch_id);
    if (m_activatable_signal && m_connection)
      g_dbus_connection_signal_unsubscribe(m_connection.get(), m_activatable_signal);
  }

  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;

  bool known() const {
    std::lock_guard lock(m_mutex);
    return m_no_bus || m_owned == true || (m_owned == false && m_activatable.has_value());
  }

  void when_known(std::function<void()> fn) {
    m_waiting.push_back(std::move(fn));
    tell_waiting();
  }

  // Why show() refuses now, or none.
  std::optional<std::string> refusal() const {
    std::lock_guard lock(m_mutex);
    if (m_no_bus) return "the notification service is unavailable: " + *m_no_bus;
    if (m_owned == false && m_activatable == false)
      return std::string("the notification service is unavailable: nothing provides ") + kServiceName +
             " on the session bus";
    return std::nullopt;
  }

 private:
  static void on_appeared(GDBusConnection* connection, const char*, const char*, gpointer self) noexcept {
    guarded("notification service watch", [&] {
      auto* watch = static_cast<ServiceWatch*>(self);
      watch->use_connection(connection);
      {
        std::lock_guard lock(watch->m_mutex);
        watch->m_no_bus.reset();
        watch->m_owned = true;
      }
      watch->tell_waiting();
    });
  }

  static void on_vanished(GDBusConnection* connection, const char*, gpointer self) noexcept {
    guarded("notification service watch", [&] {
      auto* watch = static_cast<ServiceWatch*>(self);
      if (connection) watch->use_connection(connection);
      {
        std::lock_guard lock(watch->m_mutex);
        // Without a connection the bus could not be reached, or it went away.
        if (!connection) watch->m_no_bus = "there is no session bus";
        watch->m_owned = false;
      }
      watch->tell_waiting();
    });
  }

  void tell_waiting() {
    if (m_waiting.empty() || !known()) return;
    for (auto& fn : std::exchange(m_waiting, {})) fn();
  }

  // The first answer of the watch brings the connection.
  void use_connection(GDBusConnection* connection) {
    if (m_connection) return;
    m_connection = Ref<GDBusConnection>::retain(connection);
    // The bus announces changes to its list (a service file added or
    // removed); subscribed before the list is asked for, so no change falls
    // in between.
    m_activatable_signal =
        g_dbus_connection_signal_subscribe(connection, kBusName, kBusName, "ActivatableServicesChanged", kBusPath,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_activatable_changed, this, nullptr);
    ask_activatable();
  }

  void ask_activatable() {
    g_dbus_connection_call(m_connection.get(), kBusName, kBusPath, kBusName, "ListActivatableNames", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, m_cancellable.get(),
                           on_activatable_names, this);
  }

  static void on_activatable_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                                     gpointer self) noexcept {
    guarded("notification service list", [&] { static_cast<ServiceWatch*>(self)->ask_activatable(); });
  }

  static void on_activatable_names(GObject* source, GAsyncResult* result, gpointer self) noexcept {
    GErrorHandle error;
    Handle<GVariant, g_variant_unref> reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    // Cancelled: the watch is gone. Another failure: nothing more is known
    // than before, and nothing is refused for it.
    if (!reply) return;
    guarded("notification service list", [&] {
      bool listed = false;
      GVariantIter* names = nullptr;
      g_variant_get(reply.get(), "(as)", &names);
      const char* name = nullptr;
      while (g_variant_iter_next(names, "&s", &name))
        if (std::strcmp(name, kServiceName) == 0) listed = true;
      g_variant_iter_free(names);
      auto* watch = static_cast<ServiceWatch*>(self);
      {
        std::lock_guard lock(watch->m_mutex);
        watch->m_activatable = listed;
      }
      watch->tell_waiting();
    });
  }

  // What the bus said; written on the main thread, read from any.
  mutable std::mutex m_mutex;
  std::optional<std::string> m_no_bus;  // why there is no session bus
  std::optional<bool> m_owned;          // someone owns the name
  std::optional<bool> m_activatable;    // the bus can start the service

  std::vector<std::function<void()>> m_waiting;  // main thread

  Ref<GCancellable> m_cancellable;
  Ref<GDBusConnection> m_connection;
  guint m_watch_id = 0;
  guint m_activatable_signal = 0;
};

LibnotifyNotifier::LibnotifyNotifier(std::string app_name, RgbaImage icon)
    : m_identity(std::make_shared<const Identity>(Identity{std::move(app_name), std::move(icon)})),
      m_watch(std::make_unique<ServiceWatch>()) {}

LibnotifyNotifier::~LibnotifyNotifier() = default;

bool LibnotifyNotifier::knows_service() const { return m_watch->known(); }

void LibnotifyNotifier::when_known(std::function<void()> fn) { m_watch->when_known(std::move(fn)); }

base::Status LibnotifyNotifier::show(const Notification& n) {
  // D-Bus carries only UTF-8 text without NUL characters.
  if (!is_bus_text(n.title) || (n.body && !is_bus_text(*n.body)))
    return base::fail("the notification text is not valid UTF-8 without null characters");
  if (auto refused = m_watch->refusal()) return base::fail(std::move(*refused));
  return DeliveryThread::get().push({m_identity, n});
}

}  // namespace platform::gtk
