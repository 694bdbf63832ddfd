#pragma once
// Small fixtures shared by the shell's application tests.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/slot.h"
#include "context/run_config.h"
#include "desktop/routes.h"
#include "env_lookup.h"
#include "platform/command.h"
#include "poison.h"

namespace shell_test {

// The run's configuration for a web address and an API address (the one the
// web address gives when none is named), as a test builds it.
inline context::RunConfig run_for(std::string_view web, std::optional<std::string_view> api = {}) {
  return context::run_config_for(web, api).value();
}

using test_support::env_of;

// The error text of a result, or "" for success.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

using fake::poison;

class RecordingResponder final : public platform::Responder {
 public:
  void resolve(std::string json_text) override {
    std::lock_guard lock(m_mutex);
    if (m_settled++ == 0) m_resolved = std::move(json_text);
  }
  void reject(std::string message) override {
    std::lock_guard lock(m_mutex);
    if (m_settled++ == 0) m_rejected = std::move(message);
  }
  std::optional<std::string> resolved() const {
    std::lock_guard lock(m_mutex);
    return m_resolved;
  }
  std::optional<std::string> rejected() const {
    std::lock_guard lock(m_mutex);
    return m_rejected;
  }
  int settled() const {
    std::lock_guard lock(m_mutex);
    return m_settled;
  }

 private:
  mutable std::mutex m_mutex;
  int m_settled = 0;
  std::optional<std::string> m_resolved;
  std::optional<std::string> m_rejected;
};

}  // namespace shell_test
