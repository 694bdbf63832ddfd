#pragma once
// The values this build fixes, each in one place. Other layers include this
// header rather than repeating a literal.
#include <string_view>

namespace context {

// Product identity.
inline constexpr std::string_view kProductName = "Qelora";
inline constexpr std::string_view kAppIdentifier = "trade.qelora.desktop";
// A release build names its version (cmake -DQEL_APP_VERSION=1.2.3, as
// scripts/make-release does), so that the program it installs reports what it
// was published as.
#ifdef QEL_APP_VERSION
inline constexpr std::string_view kAppVersion = QEL_APP_VERSION;
#else
inline constexpr std::string_view kAppVersion = "0.1.0";
#endif
inline constexpr std::string_view kPackageName = "qelora-desktop";
inline constexpr std::string_view kPackageAuthors = "Qelora";
inline constexpr std::string_view kPackageDescription = "Qelora Desktop";

// The product's web application and API.
inline constexpr std::string_view kProductWebOrigin = "https://qelora.trade";
inline constexpr std::string_view kProductWebDomain = "qelora.trade";
inline constexpr std::string_view kProductApiUrl = "https://api.qelora.trade";
// The payment provider's hosted checkout: shown in the main window, never granted commands.
inline constexpr std::string_view kCheckoutOrigin = "https://checkout.qelora-pay.com";
// Base for parsing routes; a reserved name that is never contacted.
inline constexpr std::string_view kRouteParseBase = "https://route.invalid";

// Deep links.
inline constexpr std::string_view kDeepLinkScheme = "qelora";

// Pages compiled into the program are served only under qelora-app://localhost/.
// No http/https address stands for them: WebKit resolves every *.localhost
// name to loopback, where any local process could answer in their name.
inline constexpr std::string_view kAppPageScheme = "qelora-app";
inline constexpr std::string_view kAppPageHost = "localhost";
inline constexpr std::string_view kLauncherPage = "index.html";
inline constexpr std::string_view kLauncherUrl = "qelora-app://localhost/index.html";

// The page-side global of the command channel: window.__QEL_HOST__.core.invoke.
inline constexpr std::string_view kPageApiGlobal = "__QEL_HOST__";

// The one window, and the permission that grants it the desktop commands.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDesktopCommandsPermission = "desktop-commands";
inline constexpr std::string_view kLoopbackCapabilityIdentifier = "loopback-web-app";

// Platform values of this Linux build.
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kUpdateBundleType = "tar";
// The engine runtime, installed beside the main executable.
inline constexpr std::string_view kEngineRuntimeName = "qel-node";

// What the crash-recovery supervisor sets for the application it relaunches
// after a crash: "1", and the relaunch's number (1, 2 or 3). The run's
// configuration reads them back (context/run_config.h).
inline constexpr std::string_view kRecoveredFromCrashVariable = "QEL_DESKTOP_RECOVERED_FROM_CRASH";
inline constexpr std::string_view kCrashRecoveryAttemptVariable = "QEL_DESKTOP_CRASH_RECOVERY_ATTEMPT";

// Updater.
inline constexpr std::string_view kUpdateEndpointPath =
    "/api/desktop-updates/{{target}}/{{arch}}/{{current_version}}";
// The updater's public key is a build setting: context/updater_key.h.

// The Ed25519 public key (32 bytes, as 64 hexadecimal digits) that published
// engine manifests are signed against. As with the updater's key, only the
// public half lives here; the private half stays with whoever publishes the
// web application's engine and is never committed.
inline constexpr std::string_view kEngineTrustedPublicKeyHex =
    "414d072fdd2b339408b7632eb9af7273ff2ea91a97fddc4702dc965e1b242bee";

static_assert(kEngineTrustedPublicKeyHex.size() == 64);

}  // namespace context
