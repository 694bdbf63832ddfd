#include "platform/gtk/notifier.h"

#include <mutex>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libnotify/notify.h>

#include "platform/gtk/gobject.h"

namespace platform::gtk {

namespace {
// libnotify keeps process-wide state (its init flag and a cached bus proxy)
// without locks of its own.
std::mutex g_notify_mutex;
}  // namespace

LibnotifyNotifier::LibnotifyNotifier(std::string app_name, RgbaImage icon)
    : m_app_name(std::move(app_name)), m_icon(std::move(icon)) {}

LibnotifyNotifier::~LibnotifyNotifier() = default;

base::Status LibnotifyNotifier::show(const Notification& n) {
  std::lock_guard lock(g_notify_mutex);
  if (!notify_is_initted() && !notify_init(m_app_name.c_str()))
    return base::fail("the notification service is unavailable");
  auto notification = Ref<NotifyNotification>::adopt(
      notify_notification_new(n.title.c_str(), n.body ? n.body->c_str() : nullptr, nullptr));
  if (!notification) return base::fail("cannot create the notification");
  const auto& icon = m_icon;
  if (icon.width > 0 && icon.height > 0 &&
      icon.pixels.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    auto bytes = Handle<GBytes, g_bytes_unref>(g_bytes_new(icon.pixels.data(), icon.pixels.size()));
    auto pixbuf = Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                   icon.width, icon.height, icon.width * 4));
    if (pixbuf) notify_notification_set_image_from_pixbuf(notification.get(), pixbuf.get());
  }
  GErrorHandle error;
  if (!notify_notification_show(notification.get(), error.out()))
    return base::fail(error ? error->message : "the notification could not be shown");
  return base::ok();
}

}  // namespace platform::gtk
