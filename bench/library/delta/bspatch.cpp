// The binary patcher against the bspatch tool: rebuilding a 64 MiB file with
// scattered changes from a patch that bsdiff made, on the same inputs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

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
BENCHMARK(BM_patch_file)->Unit(benchmark::kMillisecond);

void BM_bspatch_tool(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("bsdiff failed");
  for (auto _ : state) {
    if (!sh("bspatch " + s.dir + "/old " + s.dir + "/out " + s.dir + "/patch")) state.SkipWithError("bspatch failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}
BENCHMARK(BM_bspatch_tool)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
