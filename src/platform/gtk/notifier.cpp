#include "platform/gtk/notifier.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libnotify/notify.h>

#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "platform/gtk/gobject.h"
#include "platform/gtk/markup.h"

namespace platform::gtk {

struct LibnotifyNotifier::Identity {
  std::string app_name;
  RgbaImage icon;
};

namespace {

// libnotify keeps process-wide state (its init flag and a cached bus proxy)
// without locks of its own, so its calls go one at a time.
std::mutex g_notify_mutex;

bool is_bus_text(const std::string& text) {
  return base::text::is_valid_utf8(text) && text.find('\0') == std::string::npos;
}

// Blocks until the service answers (or libnotify's own time-out).
base::Status deliver(const LibnotifyNotifier::Identity& identity, const Notification& n) {
  std::lock_guard lock(g_notify_mutex);
  if (!notify_is_initted() && !notify_init(identity.app_name.c_str()))
    return base::fail("the notification service is unavailable");
  // The server may read the body as markup; the summary it shows as it is.
  const std::string body = n.body ? escape_markup(*n.body) : std::string();
  auto notification = Ref<NotifyNotification>::adopt(notify_notification_new(n.title.c_str(), body.c_str(), nullptr));
  if (!notification) return base::fail("cannot create the notification");
  const auto& icon = identity.icon;
  if (icon.width > 0 && icon.height > 0 &&
      icon.pixels.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    auto bytes = Handle<GBytes, g_bytes_unref>(g_bytes_new(icon.pixels.data(), icon.pixels.size()));
    auto pixbuf = Ref<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    if (pixbuf) notify_notification_set_image_from_pixbuf(notification.get(), pixbuf.get());
  }
  GErrorHandle error;
  if (!notify_notification_show(notification.get(), error.out()))
    return base::fail(error ? error->message : "the notification could not be shown");
  return base::ok();
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier(std::string app_name, RgbaImage icon)
    : m_identity(std::make_shared<const Identity>(Identity{std::move(app_name), std::move(icon)})) {}

LibnotifyNotifier::~LibnotifyNotifier() = default;

base::Status LibnotifyNotifier::show(const Notification& n) {
  // D-Bus carries only UTF-8 text without NUL characters.
  if (!is_bus_text(n.title) || (n.body && !is_bus_text(*n.body)))
    return base::fail("the notification text is not valid UTF-8 without null characters");
  auto answer = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> answered = answer->get_future();
  try {
    // Detached: a service that never answers keeps only this thread waiting,
    // and it holds nothing of ours but its own copies.
    std::thread([identity = m_identity, n, answer] {
      base::Status status = base::ok();
      try {
        status = deliver(*identity, n);
      } catch (const std::exception& e) {
        status = base::fail(e.what());
      }
      answer->set_value(std::move(status));
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail(std::string("cannot hand the notification over: ") + e.what());
  }
  if (answered.wait_for(kHandOverWait) != std::future_status::ready) return base::ok();
  return answered.get();
}

}  // namespace platform::gtk
