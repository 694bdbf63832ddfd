#include "context/launcher_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/crypto/crypto.h"

namespace {

using context::LauncherAssets;

std::string read_source(std::string_view name) {
  std::ifstream in(std::string(QEL_LAUNCHER_SOURCE_DIR) + "/" + std::string(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LauncherAssets, serves_both_files_plain_by_their_request_paths) {
  const LauncherAssets assets = LauncherAssets::embedded();
  ASSERT_EQ(assets.assets().size(), 2u);

  const auto* page = assets.find("/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_EQ(page->bytes, read_source("index.html"));
  EXPECT_NE(page->bytes.find("<main>Opening Qelora...</main>"), std::string_view::npos);
  EXPECT_NE(page->bytes.find(R"(<script type="module" src="./main.js"></script>)"), std::string_view::npos);

  const auto* script = assets.find("/main.js");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_EQ(script->bytes, read_source("main.js"));

  for (std::string_view path : {"index.html", "/", "", "/INDEX.HTML", "/main.js?x", "/missing.js"}) {
    EXPECT_EQ(assets.find(path), nullptr) << path;
  }
}

TEST(LauncherAssets, stored_script_hash_is_the_sha256_of_the_served_script) {
  const LauncherAssets assets = LauncherAssets::embedded();
  ASSERT_EQ(assets.global_script_hashes().size(), 1u);
  const std::string& hash = assets.global_script_hashes()[0];
  EXPECT_EQ(hash.size(), 53u);
  const std::string served = std::string(assets.find("/main.js")->bytes);
  EXPECT_EQ(hash, "'sha256-" + base::crypto::base64_encode(base::crypto::sha256(served)) + "'");
  EXPECT_TRUE(hash.ends_with("='"));
}

}  // namespace
