// URL parsing throughput on the kinds of URLs the host handles.
#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "base/url/url.h"

namespace {

using base::url::Url;

// Absolute URLs, parsed with no base.
const std::vector<std::string_view> k_app_urls = {
    "https://qelora.trade/trade?x=1",
    "https://qelora.trade/markets/BTC-USD?interval=1h&view=depth#orderbook",
    "https://qelora.trade/portfolio",
};
const std::vector<std::string_view> k_api_urls = {
    "https://api.qelora.trade/auth/desktop-login/start",
    "https://api.qelora.trade/auth/desktop-login/poll?session=7f3c9a1e-55b2-4c1d-9e0a-2b8d6f4e1c33",
    "https://api.qelora.trade/v1/updates/linux/x86_64/0.1.0",
};
const std::vector<std::string_view> k_deep_links = {
    "qelora://desktop-login?code=abc&completion=xyz",
    "qelora://open?route=%2Ftrade%3Fx%3D1",
};
// Relative references: a leading path, a bare segment, a dot-dot path with a fragment and a query
// alone. These are parsed only against a base.
const std::vector<std::string_view> k_routes = {
    "/trade?x=1", "settings/general", "../markets/BTC-USD#chart", "?tab=orders",
};
const std::vector<std::string_view> k_loopback = {
    "http://127.0.0.1:1420/",
    "http://localhost:1420/index.html?dev=1",
    "http://[::1]:8080/health",
};
// The first two hosts are raw UTF-8 bytes. The third is already in ASCII xn-- form.
const std::vector<std::string_view> k_idna = {
    "https://b\xC3\xBC" "cher.example/katalog",
    "https://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/",
    "https://xn--bcher-kva.example/",
};

// Parses every URL in the list once per iteration. The byte total grows by the summed lengths each
// iteration, and items are iterations times the list size, so three URLs over 1,000 iterations
// give 3,000 items.
void parse_all(benchmark::State& state, const std::vector<std::string_view>& urls, const Url* base) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::string_view url : urls) {
      // DoNotOptimize keeps the compiler from dropping a parse whose result is unused.
      auto parsed = Url::parse(url, base);
      benchmark::DoNotOptimize(parsed);
      bytes += url.size();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_app_urls(benchmark::State& state) { parse_all(state, k_app_urls, nullptr); }
void BM_api_urls(benchmark::State& state) { parse_all(state, k_api_urls, nullptr); }
void BM_deep_links(benchmark::State& state) { parse_all(state, k_deep_links, nullptr); }
void BM_loopback_urls(benchmark::State& state) { parse_all(state, k_loopback, nullptr); }
void BM_idna_hosts(benchmark::State& state) { parse_all(state, k_idna, nullptr); }

void BM_relative_routes(benchmark::State& state) {
  // The base is parsed once, outside the timed loop. &*base assumes that parse succeeded.
  const auto base = Url::parse("https://route.invalid");
  parse_all(state, k_routes, &*base);
}

// The routes layer's usual call: parse the base string every time.
void BM_relative_routes_with_base_string(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view route : k_routes) {
      // Here the base comes as a string and is parsed on every call. The gap to BM_relative_routes
      // is the cost of that base parse.
      auto parsed = Url::parse(route, std::string_view("https://route.invalid"));
      benchmark::DoNotOptimize(parsed);
    }
  }
  // Only items are reported here, no bytes.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_routes.size()));
}

void BM_origin_of_app_url(benchmark::State& state) {
  // Parsed once, so only origin() is timed.
  const auto url = Url::parse("https://qelora.trade/trade?x=1");
  for (auto _ : state) benchmark::DoNotOptimize(url->origin());
}

void BM_form_round_trip(benchmark::State& state) {
  for (auto _ : state) {
    // A form string with a percent-encoded redirect value, parsed into pairs and serialized again
    // each iteration.
    auto pairs = base::url::parse_form_urlencoded("code=abc&completion=xyz&redirect=%2Ftrade%3Fx%3D1");
    benchmark::DoNotOptimize(base::url::serialize_form_urlencoded(pairs));
  }
}

// The benchmarks run in the order they are registered here.
BENCHMARK(BM_app_urls);
BENCHMARK(BM_api_urls);
BENCHMARK(BM_deep_links);
BENCHMARK(BM_relative_routes);
BENCHMARK(BM_relative_routes_with_base_string);
BENCHMARK(BM_loopback_urls);
BENCHMARK(BM_idna_hosts);
BENCHMARK(BM_origin_of_app_url);
BENCHMARK(BM_form_round_trip);

}  // namespace

BENCHMARK_MAIN();
