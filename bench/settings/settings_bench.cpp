// Figures for the two paths the page drives most: a settings change (login
// item, file write with flush and rename, tray menu, page event) and the
// route normalisation that every in-app navigation report runs.
#include <benchmark/benchmark.h>

#include <string>

#include "desktop/desktop_state.h"
#include "desktop/routes.h"
#include "desktop/settings.h"
#include "fake_app.h"
#include "shell/settings_service.h"

namespace {

void BM_apply_settings_patch(benchmark::State& bench) {
  fake::App app;
  app.add_window("main");
  app.add_tray("main");
  desktop::DesktopState state;
  bool flag = false;
  for (auto _ : bench) {
    flag = !flag;
    auto r = shell::apply_desktop_settings_patch(app, state, {.close_to_tray = flag});
    if (!r) bench.SkipWithError(r.error().c_str());
    bench.PauseTiming();
    app.recorder().clear();  // keep the fake's log from growing into the figure
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_apply_settings_patch)->Unit(benchmark::kMicrosecond);

void BM_save_settings(benchmark::State& bench) {
  fake::App app;
  const desktop::DesktopSettings settings{true, false, true, "/trade/BTC-USD?tab=open+orders"};
  for (auto _ : bench) {
    auto r = shell::save_settings(app, settings);
    if (!r) bench.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_save_settings)->Unit(benchmark::kMicrosecond);

void BM_normalize_route(benchmark::State& bench, std::string route) {
  for (auto _ : bench) benchmark::DoNotOptimize(desktop::normalize_desktop_route(route));
}
BENCHMARK_CAPTURE(BM_normalize_route, plain, std::string("/trade/BTC-USD"));
BENCHMARK_CAPTURE(BM_normalize_route, query_with_marker,
                  std::string("/trade/BTC-USD?desktop_watchdog=reloaded&tab=open%20orders#chart"));
BENCHMARK_CAPTURE(BM_normalize_route, sign_in_rejected, std::string("/login?next=/trade"));
BENCHMARK_CAPTURE(BM_normalize_route, long_multibyte, "/" + [] {
  std::string s;
  for (int i = 0; i < 400; ++i) s += "\u00e9";
  return s;
}());

}  // namespace
