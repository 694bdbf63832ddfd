#include "context/directories.h"

#include <gtest/gtest.h>

namespace {

using context::DirectoryEnvironment;

TEST(Directories, xdg_variables_win_when_absolute_and_home_is_the_fallback) {
  struct Case {
    DirectoryEnvironment env;
    std::string_view configuration, local_data;  // "" means the rule fails
  };
  const Case cases[] = {
      {{"/home/ana", std::nullopt, std::nullopt},
       "/home/ana/.config/trade.qelora.desktop", "/home/ana/.local/share/trade.qelora.desktop"},
      {{"/home/ana", "/xdg/config", "/xdg/data"},
       "/xdg/config/trade.qelora.desktop", "/xdg/data/trade.qelora.desktop"},
      {{"/home/ana", "/xdg/config", std::nullopt},
       "/xdg/config/trade.qelora.desktop", "/home/ana/.local/share/trade.qelora.desktop"},
      // Empty and relative XDG values are ignored, as the base-directory rule says.
      {{"/home/ana", "", "relative/data"},
       "/home/ana/.config/trade.qelora.desktop", "/home/ana/.local/share/trade.qelora.desktop"},
      {{std::nullopt, "/xdg/config", "/xdg/data"},
       "/xdg/config/trade.qelora.desktop", "/xdg/data/trade.qelora.desktop"},
      {{std::nullopt, std::nullopt, std::nullopt}, "", ""},
      {{"", std::nullopt, std::nullopt}, "", ""},
      {{"relative/home", "relative", std::nullopt}, "", ""},
  };
  for (const Case& c : cases) {
    const auto configuration = context::configuration_directory(c.env);
    const auto local_data = context::local_data_directory(c.env);
    const std::string label = c.env.home.value_or("<unset>");
    if (c.configuration.empty()) {
      EXPECT_FALSE(configuration.has_value()) << label;
    } else {
      ASSERT_TRUE(configuration.has_value()) << label << ": " << configuration.error();
      EXPECT_EQ(configuration->string(), c.configuration);
    }
    if (c.local_data.empty()) {
      EXPECT_FALSE(local_data.has_value()) << label;
    } else {
      ASSERT_TRUE(local_data.has_value()) << label << ": " << local_data.error();
      EXPECT_EQ(local_data->string(), c.local_data);
    }
  }
}

}  // namespace
