// Installing signed packages whose tree is deep: a chain of nested
// directories, and a chain with many files at its bottom, next to the same
// files in the top directory. Each round installs over a small old version,
// or over the package itself, put back untimed before the round.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "helpers.h"
#include "updates/package.h"

namespace {

using namespace update_test;

// What every installable package holds besides its own entries.
std::vector<Entry> program() {
  return {folder("qelora-desktop/"), file("qelora-desktop/qelora-desktop", "program", 0755),
          file("qelora-desktop/libqelora-desktop-app.so", "library"), file("qelora-desktop/qel-node", "node", 0755)};
}

// `depth` directories, each inside the one before, then `files` files in the
// deepest (in the top directory when depth is 0).
std::string deep_package(std::size_t depth, std::size_t files) {
  std::vector<Entry> entries = program();
  std::string at = "qelora-desktop";
  for (std::size_t n = 0; n < depth; ++n) {
    at += "/d";
    entries.push_back(folder(at + "/"));
  }
  for (std::size_t n = 0; n < files; ++n) entries.push_back(file(at + "/f" + std::to_string(n), "x"));
  return tar_gz(entries);
}

// What each round installs over.
enum class Old { Small, Same };

void install_rounds(benchmark::State& bench, std::size_t depth, std::size_t files, Old old = Old::Small) {
  TempDir dir, keys_dir;
  Minisign keys(keys_dir.path());
  const std::string package = deep_package(depth, files);
  const fs::path package_file = keys_dir / "package.tar.gz";
  write_text(package_file, package);
  const std::string signature = keys.sign_base64(package, "0.2.0");
  const fs::path install = dir / "qelora-desktop";
  const updates::InstallOptions options{keys.public_key_base64(), nullptr, {}};
  const auto put_back_old_version = [&] {
    std::error_code ignored;
    fs::remove_all(install, ignored);
    write_text(install / "qelora-desktop", "old program");
    write_text(install / "qel-node", "old node");
  };
  for (auto _ : bench) {
    bench.PauseTiming();
    put_back_old_version();
    if (old == Old::Same) (void)updates::install_package(package_file, signature, install, options);
    bench.ResumeTiming();
    if (auto installed = updates::install_package(package_file, signature, install, options); !installed) {
      bench.SkipWithError(installed.error().c_str());
      break;
    }
  }
  bench.counters["entries"] = static_cast<double>(depth + files + 4);
  bench.counters["package_bytes"] = static_cast<double>(package.size());
  // The time of one round shared out over its directories and files.
  bench.counters["per_entry"] =
      benchmark::Counter(static_cast<double>(depth + files + 4),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A chain of directories: the cost of one more directory as the tree deepens.
void BM_install_chain(benchmark::State& bench) { install_rounds(bench, static_cast<std::size_t>(bench.range(0)), 0); }
BENCHMARK(BM_install_chain)->Arg(1)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same chain installed over itself: the old version's tree is removed
// within the round.
void BM_install_chain_over_itself(benchmark::State& bench) {
  install_rounds(bench, static_cast<std::size_t>(bench.range(0)), 0, Old::Same);
}
BENCHMARK(BM_install_chain_over_itself)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// About 20,000 entries: 18,000 files under a chain of 2,000 directories,
// against the same files in the top directory.
void BM_install_files(benchmark::State& bench) {
  install_rounds(bench, static_cast<std::size_t>(bench.range(0)), 18000);
}
BENCHMARK(BM_install_files)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
