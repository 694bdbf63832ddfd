// url_probe: one JSON request per stdin line, {"input": "...", "base": "..." | null},
// one compact JSON line back per request with the URL's API components in a
// fixed key order, or {"failure":true} when the URL does not parse. A line
// that is not such a request gets {"error":"..."} so that it cannot be
// mistaken for a parse result.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/url/url.h"

namespace {

using nlohmann::ordered_json;

ordered_json describe(const base::url::Url& url) {
  ordered_json out;
  out["href"] = url.href();
  out["origin"] = url.origin();
  out["protocol"] = url.protocol();
  out["username"] = url.username();
  out["password"] = url.password();
  out["host"] = url.host();
  out["hostname"] = url.hostname();
  out["port"] = url.port();
  out["pathname"] = url.pathname();
  out["search"] = url.search();
  out["hash"] = url.hash();
  return out;
}

ordered_json answer(const std::string& line) {
  auto request = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) return {{"error", "line is not a JSON object"}};
  auto input = request.find("input");
  if (input == request.end() || !input->is_string()) return {{"error", "\"input\" must be a string"}};
  auto base = request.find("base");
  if (base != request.end() && !base->is_null() && !base->is_string())
    return {{"error", "\"base\" must be a string or null"}};
  const base::url::ParseResult url =
      base == request.end() || base->is_null()
          ? base::url::Url::parse(input->get<std::string>())
          : base::url::Url::parse(input->get<std::string>(), std::string_view(base->get<std::string>()));
  if (!url) return {{"failure", true}};
  return describe(*url);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Strings are dumped with replacement characters for any ill-formed
    // UTF-8 so that one odd request cannot end the stream.
    std::cout << answer(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
