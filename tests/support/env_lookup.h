#pragma once
// An environment of just the given variables, for the functions that take a
// lookup in place of the process environment.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "context/web_address.h"

namespace test_support {

inline context::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace test_support
