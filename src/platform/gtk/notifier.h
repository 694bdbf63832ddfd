#pragma once
// Desktop notifications through libnotify (org.freedesktop.Notifications):
// the title, the body, the application's name and its icon, nothing else.
#include <chrono>
#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/gtk/gtk_app.h"

namespace platform::gtk {

class LibnotifyNotifier final : public Notifier {
 public:
  // How long show() waits for the notification service's answer. A service
  // that refuses (none on the bus) answers at once; one that does not answer
  // in this time is treated as having taken the notification.
  static constexpr std::chrono::milliseconds kHandOverWait{800};

  LibnotifyNotifier(std::string app_name, RgbaImage icon);
  ~LibnotifyNotifier() override;
  // Any thread. The service is called on a thread of its own, so a hung
  // service never holds up the caller longer than kHandOverWait.
  base::Status show(const Notification& n) override;

  // Who the notifications come from; shared with the threads that deliver them.
  struct Identity;

 private:
  std::shared_ptr<const Identity> m_identity;
};

}  // namespace platform::gtk
