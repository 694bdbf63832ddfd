#pragma once
// Native notifications for the page: one command that cleans and limits the
// two texts and hands them to the platform's notifier.
#include <cstddef>
#include <string>

#include "base/json/read.h"
#include "base/result.h"
#include "platform/app.h"

namespace notifications {

// Argument `notification`: {"title": "...", "body": "..."} (other keys
// ignored) or ["title", "body"]. Errors name "struct DesktopNotification".
struct DesktopNotification {
  std::string title;
  std::string body;
};
base::Result<DesktopNotification> read_desktop_notification(const base::json::Value& value);

// The longest title and body kept, in Unicode scalar values.
inline constexpr std::size_t kNotificationTitleMaxChars = 120;
inline constexpr std::size_t kNotificationBodyMaxChars = 400;

// The notification as the notifier gets it: both texts trimmed of Unicode
// white space and cut to the limits above, no ellipsis.
// "A desktop notification needs a title" when no title is left.
base::Result<platform::Notification> kept_notification(const DesktopNotification& notification);

// Shows it; the notifier delivers in the background. A refusal gives
// "Desktop notification failed: <the notifier's text>". Main thread.
base::Status desktop_notification_show(platform::App& app, const DesktopNotification& notification);

}  // namespace notifications
