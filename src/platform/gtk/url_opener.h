#pragma once
// Hands URLs to the system's default application for their scheme (GIO).
#include "platform/app.h"

namespace platform::gtk {

class GioUrlOpener final : public UrlOpener {
 public:
  // Any thread. The error is GIO's own description of the failure.
  base::Status open_url(const std::string& url) override;
};

}  // namespace platform::gtk
