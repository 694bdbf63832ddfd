#pragma once
// Desktop notifications through libnotify (org.freedesktop.Notifications):
// the title, the body, the application's name and its icon, nothing else.
//
// show() never waits for the notification service. It refuses at once only
// what is already known to fail: no session bus, or nobody owns the service's
// name and the bus cannot start anything for it. What it knows comes from a
// watch of the name and the bus's list of names it can start, both asked in
// the background and kept current. Everything else goes to one delivery
// thread, which hands the notifications to libnotify one at a time; what
// happens to them there is not reported. What waits for that thread, and
// what it refuses or drops behind a service that does not answer, is
// NotificationQueue's (platform/notification_queue.h).
#include <functional>
#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/gtk/gtk_app.h"

namespace platform::gtk {

class LibnotifyNotifier final : public Notifier {
 public:
  // Main thread: the watch on the session bus starts here, and its answers
  // arrive on the main loop.
  LibnotifyNotifier(std::string app_name, RgbaImage icon);
  ~LibnotifyNotifier() override;
  LibnotifyNotifier(const LibnotifyNotifier&) = delete;
  LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

  // Any thread; returns at once.
  base::Status show(const Notification& n) override;

  // Whether the bus has said all it has to say about the service: whether
  // someone owns it and, when nobody does, whether it can be started. Until
  // then show() hands everything to the delivery thread. Any thread.
  bool knows_service() const;
  // Runs fn on the main thread once knows_service() holds; at once when it
  // already does. Main thread.
  void when_known(std::function<void()> fn);

  // Who the notifications come from; shared with the delivery thread.
  struct Identity;
  // What the bus says about the service (main thread), and what show() reads of it.
  class ServiceWatch;

 private:
  std::shared_ptr<const Identity> m_identity;
  std::unique_ptr<ServiceWatch> m_watch;
};

}  // namespace platform::gtk
