#include "watchdog/reload_route.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  std::string route;
  std::string expected;
};

TEST(ReloadRoute, keeps_the_trading_area_and_sends_everything_else_there) {
  const std::string long_trade = "/trade/" + std::string(300, 'x');
  const Case cases[] = {
      // The trading area keeps its query and fragment; the marker joins the query.
      {"/trade/BTC?tab=1#x", "/trade/BTC?tab=1&desktop_watchdog=reloaded#x"},
      {"/Trade/x/", "/Trade/x/?desktop_watchdog=reloaded"},
      {"/trade", "/trade?desktop_watchdog=reloaded"},
      // A route that already carries the marker gets it once.
      {"/trade?desktop_watchdog=reloaded", "/trade?desktop_watchdog=reloaded"},
      {"/trade?desktop_watchdog=reloaded&tab=open%20orders", "/trade?tab=open+orders&desktop_watchdog=reloaded"},
      // Areas whose second segment the trading area shows; their query and fragment go.
      {"/AI/abc/def", "/trade/abc?desktop_watchdog=reloaded"},
      {"/leaderboard/abc?x=1#f", "/trade/abc?desktop_watchdog=reloaded"},
      {"/screener/a%20b", "/trade/a%20b?desktop_watchdog=reloaded"},
      {"/history//h1/", "/trade/h1?desktop_watchdog=reloaded"},
      // Everything else: the trading area itself.
      {"/ai", "/trade?desktop_watchdog=reloaded"},
      {"/analytics/", "/trade?desktop_watchdog=reloaded"},
      {"/settings/x", "/trade?desktop_watchdog=reloaded"},
      {"/login", "/trade?desktop_watchdog=reloaded"},
      {"/", "/trade?desktop_watchdog=reloaded"},
      {"//x/y", "/trade?desktop_watchdog=reloaded"},
      {"trade", "/trade?desktop_watchdog=reloaded"},
      {"/index.html", "/trade?desktop_watchdog=reloaded"},
      // Routes are cut to 240 scalar values before anything else.
      {long_trade, long_trade.substr(0, 240) + "?desktop_watchdog=reloaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(watchdog::runtime_watchdog_reload_route(c.route), c.expected) << c.route;
}

TEST(ReloadMarker, joins_the_query_once_in_the_parsers_serialisation) {
  const Case cases[] = {
      {"/x", "/x?desktop_watchdog=reloaded"},
      {"/x?", "/x?desktop_watchdog=reloaded"},
      {"/x?a=1", "/x?a=1&desktop_watchdog=reloaded"},
      {"/x?a=1&desktop_watchdog=old&desktop%5Fwatchdog=2", "/x?a=1&desktop_watchdog=reloaded"},
      {"/x#a b", "/x?desktop_watchdog=reloaded#a%20b"},
      {"/a b/./c/../d", "/a%20b/d?desktop_watchdog=reloaded"},
      // Names are compared exactly: another spelling is a pair of its own.
      {"/x?Desktop_Watchdog=1", "/x?Desktop_Watchdog=1&desktop_watchdog=reloaded"},
      // Not a route the parser takes (a port that is no number).
      {":x", "/trade?desktop_watchdog=reloaded"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(watchdog::append_desktop_watchdog_reload_param(c.route), c.expected) << c.route;
}

}  // namespace
