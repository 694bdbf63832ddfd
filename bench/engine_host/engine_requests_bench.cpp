// Engine requests per second through the real host (reader thread, one
// request thread each, settings lookup, sorted reply) and the host.identity
// round trip, against the floor: the same engine module answered by a raw
// echo over pipes, with no JSON on our side.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/process/process.h"
#include "desktop/desktop_state.h"
#include "engine/engine.h"
#include "engine_probe.h"
#include "fake_app.h"

namespace {

namespace fs = std::filesystem;
// Requests sent per timed iteration. Both throughput benchmarks report iterations times 500 items.
constexpr int kRequestsPerRun = 500;

// A write can accept fewer bytes than asked, so this loops until everything is written. It retries
// on EINTR and returns false on an error or a zero-byte write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A line reader over a pipe.
class Lines {
 public:
  explicit Lines(int fd) : m_fd(fd) {}
  // Returns one line with its trailing '\n'. Bytes read past that line stay in m_buffer for the
  // next call. It returns false on end of file or a read error, and any unterminated tail is never
  // returned.
  bool next(std::string& line) {
    for (;;) {
      if (auto end = m_buffer.find('\n'); end != std::string::npos) {
        line.assign(m_buffer, 0, end + 1);
        m_buffer.erase(0, end + 1);
        return true;
      }
      char chunk[8192];
      ssize_t n = ::read(m_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int m_fd;
  // Bytes read from the pipe but not yet returned as a line.
  std::string m_buffer;
};

// The host with the benchmark module as its engine.
struct Host {
  // The fake app's root gets bin/qel-node pointing at the benchmark's node, and the program's
  // first argument names bin/qelora-desktop in that directory. The constructor returns only after
  // an identity probe succeeds, polling every 20 ms.
  Host() {
    ::signal(SIGPIPE, SIG_IGN);  // as the program does
    fs::create_directories(app.root() / "bin");
    fs::create_symlink(QEL_BENCH_NODE, app.root() / "bin" / "qel-node");
    app.set_args({(app.root() / "bin" / "qelora-desktop").string()});
    engine::Options options;
    // 120,000 ms, so a slow engine start does not end the identity wait early.
    options.delays.identity_wait = engine::Millis(120'000);
    // Always picks the benchmark module, with a fixed bundle file name.
    options.choose_bundle = []() -> base::Result<engine::ChosenBundle> {
      return engine::ChosenBundle{QEL_BENCH_MODULE, "qel-desktop-host-0000000000000000.mjs"};
    };
    host = std::make_unique<engine::Engine>(
        std::move(*engine::Engine::create(app, "http://127.0.0.1:9", "http://127.0.0.1:9", options)));
    host->start();
    while (!engine::testing::Probe(*host).identity()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stops the engine when the benchmark function returns.
  ~Host() { host->stop(); }

  fake::App app;
  std::unique_ptr<engine::Engine> host;
};

void BM_EngineRequestsThroughTheHost(benchmark::State& state) {
  // Each benchmark builds its own host before the timed loop, so the engine start is not counted.
  Host host;
  engine::testing::Probe engine_host(*host.host);
  for (auto _ : state) {
    (void)engine_host.write(std::nullopt, {{"n", kRequestsPerRun}, {"type", "bench"}});
    // Each iteration's time covers the write and this identity round trip. A failed identity marks
    // the benchmark as errored.
    if (!engine_host.identity()) state.SkipWithError("the engine did not finish its run");
  }
  state.SetItemsProcessed(state.iterations() * kRequestsPerRun);
}
BENCHMARK(BM_EngineRequestsThroughTheHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostIdentityRoundTrip(benchmark::State& state) {
  Host host;
  engine::testing::Probe engine_host(*host.host);
  for (auto _ : state)
    if (!engine_host.identity()) state.SkipWithError("no identity");
  // One item per identity round trip.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostIdentityRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawEchoFloor(benchmark::State& state) {
  // The floor runs the same module in its "echo" mode straight under node, with both pipes held
  // here and no host in between.
  auto child = base::process::spawn({.program = QEL_BENCH_NODE,
                                     .args = {QEL_BENCH_MODULE, "echo"},
                                     .stdin_mode = base::process::Stdio::Pipe,
                                     .stdout_mode = base::process::Stdio::Pipe});
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return;
  }
  base::Fd input = child->take_stdin();
  base::Fd output = child->take_stdout();
  Lines lines(output.get());
  std::string line;
  // For kRequestsPerRun of 500 this is "go 500\n".
  const std::string go = "go " + std::to_string(kRequestsPerRun) + "\n";
  for (auto _ : state) {
    // Each iteration sends the go line, then writes back every line the module prints until it
    // prints "done\n".
    write_all(input.get(), go);
    while (lines.next(line) && line != "done\n") write_all(input.get(), line);
  }
  state.SetItemsProcessed(state.iterations() * kRequestsPerRun);
  // Closing the child's stdin lets the module see end of input, so the wait below can return.
  input.reset();
  (void)child->wait();
}
BENCHMARK(BM_RawEchoFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
