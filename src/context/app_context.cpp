/*
 * Builds the application context entirely from compiled-in constants. The release version is
 * parsed and the permission set compiled first, and either failure returns at once as its error.
 * Otherwise the configuration, default icon, package information and the one core page-API script
 * are put into a single AppContext. The deep-link component settings are built as JSON, and
 * deep_link_schemes reads them back through string_array.
 */
#include "context/app_context.h"

#include "context/values.h"

namespace context {

namespace {

// The nesting deep-link, desktop, schemes must match the keys deep_link_schemes looks up; if a key
// differs, the scheme list comes back empty.
nlohmann::ordered_json component_configuration() {
  return {
      {"deep-link", {{"desktop", {{"schemes", nlohmann::ordered_json::array({kDeepLinkScheme})}}}}},
  };
}

std::vector<std::string> string_array(const nlohmann::ordered_json& value) {
  std::vector<std::string> out;
  // A value that is not an array gives an empty list, and items that are not strings are skipped
  // instead of failing.
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<std::string> Configuration::deep_link_schemes() const {
  // A missing key at either level falls back to an empty object, so an absent section yields an
  // empty vector.
  const auto desktop = components.value("deep-link", nlohmann::ordered_json::object())
                           .value("desktop", nlohmann::ordered_json::object());
  return string_array(desktop.value("schemes", nlohmann::ordered_json::array()));
}

base::Result<AppContext> build_app_context(LauncherAssets launcher_assets,
                                           std::span<const std::string_view> desktop_commands) {
  auto version = Version::parse_release(kAppVersion);
  if (!version) return base::fail(version.error());
  auto permissions = PermissionSet::create(kProductWebOrigin, desktop_commands);
  if (!permissions) return base::fail(permissions.error());

  Configuration configuration{
      .product_name = kProductName,
      .identifier = kAppIdentifier,
      .components = component_configuration(),
  };

  // Dereferencing version is valid here only because the early return above has already handled
  // its error.
  return AppContext{
      .configuration = std::move(configuration),
      .launcher_assets = std::move(launcher_assets),
      .default_window_icon = default_window_icon(),
      .application_icon = std::nullopt,
      .tray_icon = std::nullopt,
      .package_info =
          PackageInfo{
              .name = kProductName,
              .version = *version,
              .authors = kPackageAuthors,
              .description = kPackageDescription,
              .package_name = kPackageName,
          },
      .permissions = std::move(*permissions),
      .page_api_scripts = {PageApiScript{.global = kPageApiGlobal, .name_space = "core"}},
  };
}

}  // namespace context
