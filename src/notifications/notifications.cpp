/*
 * Reads a notification's title and body from JSON, trims each and cuts it to its limit, refuses
 * one whose title ends up empty, and hands the result to the platform notifier. Each failure, from
 * reading, from checking or from the notifier, comes back as an error text rather than an
 * exception.
 */
#include "notifications/notifications.h"

#include <utility>

#include "base/text.h"

namespace notifications {

namespace {

// Trims before cutting, so leading and trailing whitespace never uses up part of the limit.
std::string kept(std::string_view text, std::size_t max_chars) {
  return std::string(base::text::cut_to_scalars(base::text::trim(text), max_chars));
}

}  // namespace

base::Result<DesktopNotification> read_desktop_notification(const base::json::Value& value) {
  DesktopNotification notification;
  const auto read = base::json::Record("struct DesktopNotification")
                        .required("title", notification.title)
                        .required("body", notification.body)
                        .read(value);
  if (!read) return base::fail(read.error());
  return notification;
}

base::Result<platform::Notification> kept_notification(const DesktopNotification& notification) {
  std::string title = kept(notification.title, kNotificationTitleMaxChars);
  // The check runs after trimming, so a title of only spaces fails too; an empty body is allowed.
  if (title.empty()) return base::fail("A desktop notification needs a title");
  return platform::Notification{.title = std::move(title), .body = kept(notification.body, kNotificationBodyMaxChars)};
}

base::Status desktop_notification_show(platform::App& app, const DesktopNotification& notification) {
  base::Result<platform::Notification> shown = kept_notification(notification);
  if (!shown) return base::fail(std::move(shown.error()));
  if (auto handed = app.notifier().show(*shown); !handed)
    return base::fail("Desktop notification failed: " + handed.error());
  return base::ok();
}

}  // namespace notifications
