/*
 * Builds the launcher's embedded asset table, holding the page and its script, and looks assets up
 * by request path. The table also stores the script's content-security-policy hash source.
 */
#include "context/launcher_assets.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "qel_context_embedded.h"

namespace context {

std::string script_hash_source(std::string_view script) {
  const auto digest = base::crypto::sha256(script);
  // The result keeps its single quotes, as in 'sha256-<base64 of the digest>'.
  return "'sha256-" + base::crypto::base64_encode(digest) + "'";
}

LauncherAssets LauncherAssets::embedded() {
  LauncherAssets table;
  table.m_assets = {
      {"/index.html", "text/html", launcher_files::index_html()},
      {"/main.js", "text/javascript", launcher_files::main_js()},
  };
  table.m_script_hashes = {script_hash_source(launcher_files::main_js())};
  return table;
}

const LauncherAsset* LauncherAssets::find(std::string_view request_path) const {
  // An exact, case-sensitive match, so "/" or "/index.html?x" finds nothing and returns nullptr.
  const auto found = std::find_if(m_assets.begin(), m_assets.end(),
                                  [&](const LauncherAsset& a) { return a.key == request_path; });
  return found == m_assets.end() ? nullptr : &*found;
}

}  // namespace context
