#pragma once
// What one build of the program runs with: its waits and what it trusts. The
// product links build_variant.cpp, which keeps every default; each test build
// of the program links a file of its own (tests/e2e/variants/) that shortens
// a wait or trusts a test's update server. Nothing read at run time changes
// them.
#include <chrono>
#include <functional>
#include <optional>

#include "app/services.h"
#include "base/result.h"
#include "platform/gtk/gtk_app.h"

namespace app {

struct BuildVariant {
  ServiceOptions services;
  std::chrono::milliseconds unanswered_load_limit = platform::gtk::kUnansweredLoadLimit;
  std::optional<platform::gtk::GtkAppConfig::AllowedCertificate> allowed_certificate;
  // Run in the setup step before the services start, for what a build reads
  // then (a test's trust files); its error ends start-up as a setup error.
  std::function<base::Status(ServiceOptions&)> prepare;
};

BuildVariant build_variant();

}  // namespace app
