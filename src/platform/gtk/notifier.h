#pragma once
// Desktop notifications through libnotify (org.freedesktop.Notifications).
#include <string>

#include "platform/app.h"
#include "platform/gtk/gtk_app.h"

namespace platform::gtk {

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier(std::string app_name, RgbaImage icon);
  ~LibnotifyNotifier() override;
  // Any thread; libnotify's calls are serialised here.
  base::Status show(const Notification& n) override;

 private:
  std::string m_app_name;
  RgbaImage m_icon;
};

}  // namespace platform::gtk
