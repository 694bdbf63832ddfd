#include "context/app_context.h"
#include "context/updater_key.h"

#include <gtest/gtest.h>

#include <charconv>

#include "base/crypto/crypto.h"
#include "context/values.h"

namespace {

using context::AppContext;

AppContext built() {
  const std::string_view commands[] = {"desktop_bootstrap"};
  auto context = context::build_app_context(context::LauncherAssets::embedded(), commands);
  EXPECT_TRUE(context.has_value()) << context.error();
  return std::move(*context);
}

TEST(AppContext, builds_from_the_compiled_constants) {
  const AppContext context = built();
  const auto& configuration = context.configuration;
  EXPECT_EQ(configuration.product_name, "Qelora");
  EXPECT_EQ(configuration.identifier, "trade.qelora.desktop");

  const auto& package = context.package_info;
  EXPECT_EQ(package.name, "Qelora");
  EXPECT_EQ(package.version, (context::Version{0, 1, 0}));
  EXPECT_EQ(package.version.to_string(), context::kAppVersion);
  EXPECT_EQ(package.authors, "Qelora");
  EXPECT_EQ(package.description, "Qelora Desktop");
  EXPECT_EQ(package.package_name, "qelora-desktop");

  EXPECT_FALSE(context.application_icon.has_value());
  EXPECT_FALSE(context.tray_icon.has_value());
  ASSERT_EQ(context.page_api_scripts.size(), 1u);
  EXPECT_EQ(context.page_api_scripts[0].global, "__QEL_HOST__");
  EXPECT_EQ(context.page_api_scripts[0].name_space, "core");

  // The context owns the launcher table and admits its page.
  EXPECT_NE(context.launcher_assets.find("/main.js"), nullptr);
  EXPECT_TRUE(context.permissions.admits("desktop_bootstrap", "main",
                                         *base::url::Url::parse(context::kLauncherUrl)));
}

TEST(AppContext, component_configuration_names_the_deep_link_scheme) {
  const AppContext context = built();
  const auto& configuration = context.configuration;
  EXPECT_EQ(configuration.components.dump(), R"({"deep-link":{"desktop":{"schemes":["qelora"]}}})");
  EXPECT_EQ(configuration.deep_link_schemes(), std::vector<std::string>{"qelora"});
}

TEST(UpdaterKey, is_the_base64_of_a_minisign_public_key_file) {
  const std::string pubkey = context::updater_public_key();
  ASSERT_EQ(pubkey.size(), 152u);
  const auto file = base::crypto::base64_decode(pubkey);
  ASSERT_TRUE(file.has_value()) << file.error();

  // "untrusted comment: minisign public key <KEY ID>\n<Base64 of Ed, key id, key>\n"
  constexpr std::string_view kComment = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file->starts_with(kComment)) << *file;
  const std::size_t newline = file->find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string key_id_hex = file->substr(kComment.size(), newline - kComment.size());
  ASSERT_EQ(key_id_hex.size(), 16u);
  ASSERT_TRUE(file->ends_with("\n"));
  const std::string key_line = file->substr(newline + 1, file->size() - newline - 2);

  const auto key = base::crypto::base64_decode(key_line);
  ASSERT_TRUE(key.has_value()) << key.error();
  ASSERT_EQ(key->size(), 42u);  // algorithm, key id, Ed25519 public key
  EXPECT_EQ(key->substr(0, 2), "Ed");
  // The comment prints the key id as a little-endian number in hexadecimal.
  std::uint64_t key_id = 0;
  ASSERT_EQ(std::from_chars(key_id_hex.data(), key_id_hex.data() + 16, key_id, 16).ec, std::errc());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(static_cast<unsigned char>((*key)[2 + i]), (key_id >> (8 * i)) & 0xff) << i;
  }
}

TEST(AppContext, default_window_icon_is_a_32_by_32_rgba_image) {
  const auto icon = built().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.pixels.size(), 4096u);
  auto alpha = [&](int x, int y) { return icon.pixels[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);  // rounded corners are transparent
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 2), 255);
  EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace
