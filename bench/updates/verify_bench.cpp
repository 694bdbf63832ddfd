// Verifies a 100 MB package signed by the minisign tool, with our verifier and
// with `minisign -V`, and prints both times (median of 5) and their ratio.
// The ratio is tool time / our time: 1.0 means as fast as the tool.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "updates/minisign.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the whole file in binary mode into one string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Output is discarded. The result is true only for a zero status from system, which means the
// command ran and exited with 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Takes a copy, sorts it and returns the middle element. With 5 rounds that is index 2, the
// third-smallest time.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's name.
  std::string pattern = (fs::temp_directory_path() / "qel-bench-verify-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  const auto pub = dir / "key.pub", key = dir / "key.sec", package = dir / "package.tar.gz";
  {
    // 100u << 20 is 104,857,600 bytes, filled from seed 42 as in the other benchmarks.
    std::string bytes(100u << 20, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      auto word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    std::ofstream(package, std::ios::binary) << bytes;
  }
  // -W creates the key pair without a password, so the run needs no input. -S writes
  // package.tar.gz.minisig next to the package.
  if (!run("minisign -G -W -p " + pub.string() + " -s " + key.string()) ||
      !run("minisign -S -s " + key.string() + " -m " + package.string())) {
    std::fprintf(stderr, "qel-bench-update-verify: the minisign tool is missing or failed\n");
    fs::remove_all(dir);
    return 1;
  }
  // The verifier takes the whole public-key and signature files, base64-encoded.
  const std::string key_b64 = base::crypto::base64_encode(read_file(pub));
  const std::string sig_b64 = base::crypto::base64_encode(read_file(package.string() + ".minisig"));

  std::vector<double> ours, tool;
  for (int round = 0; round < 5; ++round) {
    // Read before the clock starts, so only the verification is timed.
    const std::string bytes = read_file(package);  // held in memory, as the download leaves it
    auto start = Clock::now();
    auto verified = updates::minisign::verify_encoded(key_b64, sig_b64, bytes);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!verified) {
      std::fprintf(stderr, "qel-bench-update-verify: %s\n", verified.error().c_str());
      return 1;
    }
    start = Clock::now();
    // The tool's time includes starting the process and reading the 100 MB file itself.
    if (!run("minisign -V -q -p " + pub.string() + " -m " + package.string())) return 1;
    tool.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // The ratio is tool time over our time. A median of 200 ms for ours and 180 ms for the tool
  // gives 0.90.
  const double a = median(ours), b = median(tool);
  std::printf("verify 100 MB prehashed package: ours %.1f ms, minisign -V %.1f ms, ratio %.2f (target >= 0.9)\n", a, b,
              b / a);
  fs::remove_all(dir);
  return 0;
}
