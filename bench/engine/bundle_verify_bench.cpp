// Bundle verification: the SHA-256 check of a 50 MB stored bundle
// (engine::file_matches, which reads the whole file and hashes it) against
// the system's sha256sum on the same file, the floor.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engine/manifest.h"

namespace {

namespace fs = std::filesystem;

// 50 MB in decimal units, 50,000,000 bytes. That is a multiple of 8, so the eight-byte fill loop
// in BundleFile writes every byte.
constexpr std::size_t kBundleBytes = 50 * 1000 * 1000;

struct BundleFile {
  fs::path path;
  std::string sha256;

  // Fills the bundle with mt19937_64 output from the fixed seed 42, so the content is the same on
  // every run. It then writes the file and takes the expected digest from the bytes in memory, so
  // the digest does not depend on reading the file back. The pid in the name keeps concurrent runs
  // apart.
  BundleFile() {
    path = fs::temp_directory_path() / ("qel-bench-bundle-" + std::to_string(::getpid()) + ".mjs");
    std::string bytes(kBundleBytes, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    sha256 = engine::sha256_hex(bytes);
  }
  // Runs at static destruction, after every benchmark has finished.
  ~BundleFile() { fs::remove(path); }
};

// A function-local static, so the 50 MB file is built once, on the first benchmark that asks for
// it, and both benchmarks share it.
const BundleFile& bundle() {
  static const BundleFile file;
  return file;
}

void BM_file_matches(benchmark::State& state) {
  const BundleFile& file = bundle();
  for (auto _ : state) {
    if (!engine::file_matches(file.path, file.sha256)) state.SkipWithError("digest mismatch");
  }
  // Throughput is iterations times the file size: 10 iterations report 500,000,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}
BENCHMARK(BM_file_matches)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_sha256sum(benchmark::State& state) {
  const BundleFile& file = bundle();
  // The path is single-quoted so the shell passes it to sha256sum as one word.
  const std::string command = "sha256sum '" + file.path.string() + "'";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[256] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe) != nullptr;
    if (pipe) ::pclose(pipe);
    // sha256sum prints 64 hex characters before the file name, so only that prefix is compared
    // with the stored digest.
    if (!read || std::string_view(line).substr(0, 64) != file.sha256)
      state.SkipWithError("sha256sum disagrees");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
