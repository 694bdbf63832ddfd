#pragma once
// Every method name of the line protocol, in one place: those the engine may
// ask the desktop for, and those the host asks the engine.
#include <array>
#include <optional>
#include <string_view>

namespace engine {

// What the engine may ask of the desktop.
enum class EngineRequest { SettingsGet, SettingsSet, UpdatesCheck, UpdatesInstall };

struct EngineRequestName {
  EngineRequest request;
  std::string_view name;
};

inline constexpr std::array<EngineRequestName, 4> kEngineRequests{{
    {EngineRequest::SettingsGet, "desktop.settings.get"},
    {EngineRequest::SettingsSet, "desktop.settings.set"},
    {EngineRequest::UpdatesCheck, "desktop.updates.check"},
    {EngineRequest::UpdatesInstall, "desktop.updates.install"},
}};

// The request a method names; none for any other name (names are matched
// byte for byte, case included).
constexpr std::optional<EngineRequest> engine_request(std::string_view method) {
  for (const auto& entry : kEngineRequests)
    if (entry.name == method) return entry.request;
  return std::nullopt;
}

constexpr std::string_view method_name(EngineRequest request) {
  for (const auto& entry : kEngineRequests)
    if (entry.request == request) return entry.name;
  return {};
}

// What the host asks of the engine.
namespace host_method {
inline constexpr std::string_view kIdentity = "host.identity";
inline constexpr std::string_view kWake = "runtime.wake";
}  // namespace host_method

}  // namespace engine
