// The binary patcher against the bspatch tool: rebuilding a 64 MiB file with
// scattered changes from a patch that bsdiff made, on the same inputs, in
// one run; the ratio of the two medians is printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench/BenchRatio.h"
#include "library/delta/bspatch.h"
#include "platform/log/Syslane.h"

namespace {

constexpr size_t kFileBytes = 64u << 20;

bool sh(const std::string& command) { return system(command.c_str()) == 0; }

// An old file of compressible but varied text, a new one with a change every
// 256 KiB and an inserted block, and the bsdiff patch between them.
struct Setup {
  std::string dir;
  bool ok = false;
  Setup() {
    char tmpl[] = "/tmp/tn-bspatch-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::mt19937_64 random(11);
    std::string oldData(kFileBytes, '\0');
    for (size_t i = 0; i < oldData.size(); i += 8) {
      uint64_t v = random();
      for (int b = 0; b < 8; ++b) oldData[i + b] = static_cast<char>('a' + ((v >> (8 * b)) & 0x0f));
    }
    std::string newData = oldData;
    for (size_t i = 4096; i < newData.size(); i += 256 * 1024) newData[i] ^= 0x20;
    newData.insert(kFileBytes / 2, std::string(10000, 'Z'));
    std::ofstream(dir + "/old", std::ios::binary) << oldData;
    std::ofstream(dir + "/new", std::ios::binary) << newData;
    ok = sh("bsdiff " + dir + "/old " + dir + "/new " + dir + "/patch");
  }
  ~Setup() {
    if (!dir.empty()) sh("rm -rf " + dir);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Both write the new file afresh in each iteration (the tool truncates it as
// it opens it), so both pay for dropping the previous one.
void BM_patch_file(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("bsdiff failed");
  gLogHandle = SyslaneHandle::open("bench", 0);
  for (auto _ : state) {
    int fd = open((s.dir + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (patch_file((s.dir + "/old").c_str(), (s.dir + "/patch").c_str(), fd) != 0) state.SkipWithError("patch failed");
    close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}
BENCHMARK(BM_patch_file)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_bspatch_tool(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("bsdiff failed");
  for (auto _ : state) {
    if (!sh("bspatch " + s.dir + "/old " + s.dir + "/out " + s.dir + "/patch")) state.SkipWithError("bspatch failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}
BENCHMARK(BM_bspatch_tool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tn_bench::RunWithRatios(argc, argv, [](const tn_bench::MedianReporter& reporter) {
    double ours = reporter.median("BM_patch_file");
    double reference = reporter.median("BM_bspatch_tool");
    if (ours <= 0 || reference <= 0) return;
    printf("\nFrom the medians of this run: patch_file %.1f ms, bspatch %.1f ms: %.2fx the reference's time\n", ours,
           reference, ours / reference);
  });
}
