// Route normalisation on any bytes. A route it keeps must start with one '/',
// pass the same rules itself (not the root, the launcher page or a sign-in
// route, no "//" start) and normalise to itself.
#include "desktop/routes.h"

#include <optional>
#include <string>

#include "base/text.h"
#include "check.h"
#include "context/values.h"

namespace {

bool passes_route_rules(std::string_view route) {
  if (!route.starts_with('/') || route.starts_with("//")) return false;
  const std::string_view path = base::text::trim_trailing_slashes(route.substr(0, route.find_first_of("?#")));
  if (path.empty() || path == "/") return false;
  if (desktop::first_route_segment(path) == context::kLauncherPage) return false;
  return !desktop::is_sign_in_route(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  (void)desktop::strip_desktop_transient_route_params(input);
  const std::optional<std::string> route = desktop::normalize_desktop_route(input);
  if (!route) return 0;
  FUZZ_CHECK(route->starts_with('/'));
  FUZZ_CHECK(passes_route_rules(*route));
  // A route longer than the cut is cut again, so only a short one must be a fixed point.
  if (base::text::cut_to_scalars(*route, desktop::kRouteLengthLimit).size() == route->size())
    FUZZ_CHECK(desktop::normalize_desktop_route(*route) == route);
  return 0;
}
