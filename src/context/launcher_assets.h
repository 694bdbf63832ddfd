#pragma once
// The launcher page's files, compiled into the program and served to the main
// window from the app-page origin (qelora-app://localhost/).
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace context {

struct LauncherAsset {
  std::string_view key;        // the request path, e.g. "/index.html"
  std::string_view mime_type;  // for the response
  std::string_view bytes;      // the plain file; lives for the whole run
};

class LauncherAssets {
 public:
  // The compiled-in table: "/index.html" and "/main.js". The files are stored
  // plain, not compressed: together they are under 2 KB, so compression would
  // save nothing worth a decoder on the serving path. Computes the script hash
  // of /main.js. Start-up, any thread.
  static LauncherAssets embedded();

  // Exact lookup by request path ("/index.html", "/main.js"); nullptr for any
  // other path. Any thread.
  const LauncherAsset* find(std::string_view request_path) const;

  std::span<const LauncherAsset> assets() const { return m_assets; }

  // Content-security-policy hashes of the page's external script:
  // "'sha256-<Base64 of the SHA-256 of /main.js>'", 53 characters. No policy
  // uses them yet; they travel with the assets for one that would.
  std::span<const std::string> global_script_hashes() const { return m_script_hashes; }

 private:
  LauncherAssets() = default;
  std::vector<LauncherAsset> m_assets;
  std::vector<std::string> m_script_hashes;
};

// "'sha256-<Base64 digest>'" of a script text.
std::string script_hash_source(std::string_view script);

}  // namespace context
