#include "context/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/values.h"

namespace {

using base::url::Url;
using context::Capability;
using context::PermissionSet;

// The commands the shell's table hands over, in its order.
const std::vector<std::string_view> kCommands = {
    "desktop_bootstrap",
    "desktop_info",
    "desktop_settings_get",
    "desktop_settings_set",
    "desktop_tray_menu_state",
    "desktop_tray_menu_toggle",
    "desktop_tray_set_tooltip",
    "desktop_window_open",
    "desktop_window_hide_to_tray",
    "desktop_window_quit",
    "desktop_browser_open_url",
    "desktop_update_check",
    "desktop_update_install",
    "desktop_login_start_browser_login",
    "desktop_runtime_watchdog_ping",
    "desktop_navigation_update",
    "desktop_notification_show",
    "desktop_engine_identity",
    "desktop_engine_seed",
    "desktop_engine_wake",
    "desktop_engine_power",
    "desktop_engine_session_changed",
};

PermissionSet product_set() {
  auto set = PermissionSet::create(context::kProductWebOrigin, kCommands);
  EXPECT_TRUE(set.has_value()) << set.error();
  return std::move(*set);
}

Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : *Url::parse("about:blank");
}

Capability loopback(std::string origin) {
  return Capability{std::string(context::kLoopbackCapabilityIdentifier), {"main"}, std::move(origin),
                    "desktop-commands"};
}

const std::vector<std::string_view> kShellComponentCommands = {
    "plugin:notification|notify",          "plugin:notification|request_permission",
    "plugin:updater|check",                "plugin:updater|download_and_install",
    "plugin:opener|open_url",              "plugin:window-state|save_window_state",
    "plugin:deep-link|get_current",        "plugin:autostart|enable",
    "plugin:window|close",                 "plugin:event|listen",
    "desktop_nope",                        "Desktop_bootstrap",
    "desktop_bootstrap ",                  "",
};

TEST(PermissionSet, any_page_of_the_product_web_origin_is_admitted_in_main) {
  const PermissionSet set = product_set();
  for (std::string_view page : {
           "https://qelora.trade",
           "https://qelora.trade/",
           "https://qelora.trade/trade?symbol=BTC-USD#book",
           "https://qelora.trade/a/b/c/index.html?",
           "https://qelora.trade:443/portfolio",      // the default port, written out
           "https://QELORA.Trade/markets",            // hosts compare canonicalised
           "https://user:secret@qelora.trade/trade",  // credentials are a wildcard
       }) {
    EXPECT_TRUE(set.admits("desktop_bootstrap", "main", url(page))) << page;
    EXPECT_TRUE(set.admits("desktop_engine_session_changed", "main", url(page))) << page;
  }
}

TEST(PermissionSet, other_schemes_ports_hosts_and_origins_are_refused) {
  const PermissionSet set = product_set();
  for (std::string_view page : {
           "http://qelora.trade/",
           "wss://qelora.trade/",
           "https://qelora.trade:8443/",
           "https://qelora.trade:80/",
           "https://app.qelora.trade/",
           "https://www.qelora.trade/",
           "https://api.qelora.trade/",
           "https://qelora.trade.evil.example/",
           "https://evilqelora.trade/",
           "https://qelora.trade./",
           "https://checkout.qelora-pay.com/pay/cs_test_123",
           "https://staging.example.com/trade",
           "http://localhost:1420/",
           "qelora://desktop-login?code=abc",
           "qelora-app://evil/index.html",
           "file:///index.html",
           "data:text/html,<p>hi</p>",
           "about:blank",
       }) {
    for (std::string_view command : kCommands) {
      EXPECT_FALSE(set.admits(command, "main", url(page))) << page << " " << command;
    }
  }
}

TEST(PermissionSet, checkout_origin_is_refused_for_every_desktop_command) {
  const PermissionSet set = product_set();
  const Url checkout = url(std::string(context::kCheckoutOrigin) + "/c/pay?session=1");
  for (std::string_view command : kCommands) {
    EXPECT_FALSE(set.admits(command, "main", checkout)) << command;
  }
}

TEST(PermissionSet, launcher_page_is_admitted_through_the_local_grant) {
  const PermissionSet set = product_set();
  EXPECT_TRUE(set.admits("desktop_bootstrap", "main", url(context::kLauncherUrl)));
  for (std::string_view page : {
           "qelora-app://localhost/",
           "qelora-app://localhost:9/other/page.html?x#y",
       }) {
    EXPECT_TRUE(set.admits("desktop_settings_get", "main", url(page))) << page;
  }
  for (std::string_view page : {
           "qelora-app://localhost.evil/index.html",
           "qelora-app://127.0.0.1/index.html",
           "other-app://localhost/index.html",
           // Any loopback listener answers for these names.
           "http://qelora-app.localhost/index.html",
           "https://qelora-app.localhost:8443/index.html",
           "http://qelora-app.localhost:1420/index.html",
           "http://sub.qelora-app.localhost/index.html",
           "http://qelora-app.localhost.evil.example/index.html",
           "http://localhost/index.html",
       }) {
    EXPECT_FALSE(set.admits("desktop_bootstrap", "main", url(page))) << page;
  }
}

TEST(PermissionSet, only_the_window_labelled_main_is_admitted) {
  const PermissionSet set = product_set();
  for (std::string_view page : {"https://qelora.trade/trade", "qelora-app://localhost/index.html"}) {
    EXPECT_TRUE(set.admits("desktop_info", "main", url(page)));
    for (std::string_view label : {"", "Main", "main2", "mai", " main", "settings", "*"}) {
      EXPECT_FALSE(set.admits("desktop_info", label, url(page))) << page << " [" << label << "]";
    }
  }
}

TEST(PermissionSet, shell_component_commands_are_refused_for_every_page) {
  PermissionSet set = product_set();
  ASSERT_TRUE(set.add_capability(loopback("http://localhost:1420")).has_value());
  for (std::string_view command : kShellComponentCommands) {
    for (std::string_view page : {"qelora-app://localhost/index.html", "https://qelora.trade/",
                                  "http://localhost:1420/"}) {
      EXPECT_FALSE(set.admits(command, "main", url(page))) << command << " " << page;
    }
    EXPECT_TRUE(set.grants(command).empty()) << command;
  }
}

TEST(PermissionSet, loopback_capability_admits_its_own_origin_only) {
  PermissionSet set = product_set();
  EXPECT_FALSE(set.admits("desktop_bootstrap", "main", url("http://localhost:1420/trade")));

  ASSERT_TRUE(set.add_capability(loopback("http://localhost:1420")).has_value());
  for (std::string_view command : kCommands) {
    EXPECT_TRUE(set.admits(command, "main", url("http://localhost:1420/trade?x=1#y"))) << command;
  }
  for (std::string_view page : {
           "http://localhost:1421/trade",
           "http://localhost/trade",
           "https://localhost:1420/trade",
           "http://127.0.0.1:1420/trade",
           "http://sub.localhost:1420/trade",
       }) {
    EXPECT_FALSE(set.admits("desktop_bootstrap", "main", url(page))) << page;
  }
  EXPECT_FALSE(set.admits("desktop_bootstrap", "other", url("http://localhost:1420/")));
  // The compiled grants are unchanged beside it.
  EXPECT_TRUE(set.admits("desktop_bootstrap", "main", url("https://qelora.trade/")));
  EXPECT_EQ(set.grants("desktop_bootstrap").size(), 3u);
}

TEST(PermissionSet, a_capability_that_cannot_be_added_changes_nothing) {
  PermissionSet set = product_set();
  const std::vector<Capability> bad = {
      {"loopback-web-app", {"main"}, "http://localhost:1420", "notification:default"},
      // An opaque origin would otherwise match every data:, file: or sandboxed page.
      {"loopback-web-app", {"main"}, "null", "desktop-commands"},
      {"loopback-web-app", {"main"}, "http://localhost:1420/", "desktop-commands"},
      {"loopback-web-app", {"main"}, "HTTP://LOCALHOST:1420", "desktop-commands"},
      {"loopback-web-app", {"main"}, "not a url", "desktop-commands"},
      {"loopback-web-app", {"[main]"}, "http://localhost:1420", "desktop-commands"},
  };
  for (const Capability& capability : bad) {
    auto added = set.add_capability(capability);
    EXPECT_FALSE(added.has_value()) << capability.origin << " " << capability.permission;
  }
  EXPECT_FALSE(set.admits("desktop_bootstrap", "main", url("http://localhost:1420/")));
  EXPECT_FALSE(set.admits("desktop_bootstrap", "main", url("data:text/html,x")));
  EXPECT_EQ(set.grants("desktop_bootstrap").size(), 2u);
}

TEST(PermissionSet, desktop_commands_lists_the_commands_handed_over_in_order_each_with_both_grants) {
  const std::vector<std::string> expected(kCommands.begin(), kCommands.end());
  const PermissionSet set = product_set();
  const auto permissions = set.permissions();
  ASSERT_EQ(permissions.size(), 1u);
  EXPECT_EQ(permissions[0].identifier, "desktop-commands");
  EXPECT_EQ(permissions[0].commands, expected);

  for (const std::string& command : expected) {
    const auto grants = set.grants(command);
    ASSERT_EQ(grants.size(), 2u) << command;
    EXPECT_TRUE(std::holds_alternative<context::LocalPages>(grants[0].pages)) << command;
    const auto* remote = std::get_if<context::UrlPattern>(&grants[1].pages);
    ASSERT_NE(remote, nullptr) << command;
    EXPECT_EQ(remote->source(), "https://qelora.trade");
    for (const auto& grant : grants) {
      ASSERT_EQ(grant.windows.size(), 1u);
      EXPECT_EQ(grant.windows[0].source(), "main");
    }
  }
}

}  // namespace
