#pragma once
// The application context: the constant record built once at start-up and
// kept by the shell for the whole run. Everything in it is compiled in; nothing
// is read from disk, the environment or the network.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "context/icon.h"
#include "context/launcher_assets.h"
#include "context/permissions.h"
#include "context/version.h"

namespace context {

// The shell's configuration: what the shell reads of it. Everything else a
// shell could be configured with keeps its neutral default, and the
// application's version is the package information's. The security settings
// are all at those defaults: no content-security policy is added to served
// pages, no assets are served from disk, no isolation frame; the page API is
// a window global (window.__QEL_HOST__) on every page; packaging settings
// (icons, the engine runtime beside the executable) belong to the build.
struct Configuration {
  // Identity: the product name, and the identifier the per-user directories are named after.
  std::string_view product_name;
  std::string_view identifier;

  // Component configuration: "deep-link", a JSON value as the component reads
  // it. The updater keeps settings of its own.
  nlohmann::ordered_json components;

  // The schemes of the "deep-link" value above.
  std::vector<std::string> deep_link_schemes() const;
};

struct PackageInfo {
  std::string_view name;
  Version version;  // the current version the update check reports
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// A page-API script installed into every page. On this platform the page API
// is our own: the platform layer installs one script, the core command channel
// window.__QEL_HOST__.core.invoke. The shell components (autostart, deep link,
// notification, opener, updater, window state) offer no page API of their own
// here; no page is granted their commands anyway, and a page that calls one
// through core.invoke is refused by the permission check.
struct PageApiScript {
  std::string_view global;      // the object on window: "__QEL_HOST__"
  std::string_view name_space;  // its member: "core", offering invoke(command, args)
};

struct AppContext {
  Configuration configuration;
  LauncherAssets launcher_assets;
  RgbaImage default_window_icon;
  std::optional<RgbaImage> application_icon;  // absent
  std::optional<RgbaImage> tray_icon;         // absent: the tray uses the default window icon
  PackageInfo package_info;
  PermissionSet permissions;
  std::vector<PageApiScript> page_api_scripts;
};

// Builds the context, taking ownership of the launcher assets; the permission
// `desktop-commands` lists `desktop_commands` (the shell's command table). The only
// computed steps are parsing the version and compiling the grants' patterns;
// for the compiled-in constants they succeed. A failure is returned as its
// message and start-up ends with status 101. Called once, on a start-up thread
// of its own.
base::Result<AppContext> build_app_context(LauncherAssets launcher_assets,
                                           std::span<const std::string_view> desktop_commands);

}  // namespace context
