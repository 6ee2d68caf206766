// Decode and encode speed of both property-list codecs on an Info.plist-sized
// list (XML and binary) and a 10 MB binary list. The files come from
// tools/plist-fixtures.py, so tools/bench-plistlib.py can time python3's
// plistlib on the very same bytes (TN_PLIST_BENCH_DIR names a folder that
// already holds them; otherwise they are made in a temporary folder).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/plist/PlistSerialization.h"

namespace {

// The fixture folder; one made here is removed when the program ends.
struct BenchFiles {
  std::string dir;
  bool owned = false;
  BenchFiles() {
    // A folder named by the environment counts only if big.bplist is already in it; otherwise a
    // fresh one is made. In the first case owned stays false, so the destructor leaves the
    // caller's files alone.
    if (const char* given = getenv("TN_PLIST_BENCH_DIR"); given && *given &&
        std::filesystem::exists(std::string(given) + "/big.bplist")) {
      dir = given;
      return;
    }
    std::string made = "/tmp/tn-plist-bench-XXXXXX";
    // mkdtemp rewrites the X's in place, so dir is copied from made only afterwards. On failure
    // dir stays empty, which fileBytes reads as no fixtures.
    if (!mkdtemp(made.data())) return;
    owned = true;
    dir = made;
    pid_t pid = fork();
    if (pid == 0) {
      std::string script = std::string(TN_SOURCE_DIR) + "/tools/plist-fixtures.py";
      // Running python3 without a shell means the paths need no quoting. The _exit below is
      // reached only when exec fails, and it keeps the child from running the parent's exit
      // handlers.
      execlp("python3", "python3", script.c_str(), "bench", made.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    // A failure is only reported here; the benchmarks then skip themselves when their file turns
    // out empty.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fprintf(stderr, "bench_plist: could not make the fixtures with python3\n");
  }
  ~BenchFiles() {
    std::error_code ec;
    if (owned) std::filesystem::remove_all(dir, ec);
  }
};

std::string benchDir() {
  static BenchFiles files;
  return files.dir;
}

// The entry is inserted before the read, so a missing file is remembered as empty and not tried
// again. Missing and empty files both give null. The returned pointer stays valid as further names
// are added, because std::map does not move its nodes.
const PlistData* fileBytes(const std::string& name) {
  static std::map<std::string, PlistData> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second.empty() ? nullptr : &it->second;
  PlistData& bytes = cache[name];
  std::string dir = benchDir();
  if (!dir.empty()) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return bytes.empty() ? nullptr : &bytes;
}

void Decode(benchmark::State& state, const char* name) {
  const PlistData* bytes = fileBytes(name);
  if (!bytes) {
    state.SkipWithError("fixtures missing (python3 tools/plist-fixtures.py bench DIR)");
    return;
  }
  for (auto _ : state) {
    TNErrorRef error;
    // The decoded value lives inside the loop body, so the time covers destroying it as well as
    // building it.
    auto value = PlistDecode(bytes->data(), bytes->size(), nullptr, &error);
    if (!value) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes->size()));
}

void Encode(benchmark::State& state, const char* name, PlistFormat format) {
  const PlistData* bytes = fileBytes(name);
  if (!bytes) {
    state.SkipWithError("fixtures missing (python3 tools/plist-fixtures.py bench DIR)");
    return;
  }
  TNErrorRef error;
  // Decoding once before the loop keeps its cost out of the encode time.
  auto value = PlistDecode(bytes->data(), bytes->size(), nullptr, &error);
  if (!value) {
    state.SkipWithError("decode failed");
    return;
  }
  PlistData out;
  for (auto _ : state) {
    if (!PlistEncode(*value, format, &out, &error)) {
      state.SkipWithError("encode failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is counted on the encoded size, not the size of the file read: 100 iterations with
  // a 2,000-byte result count as 200,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

}  // namespace

BENCHMARK_CAPTURE(Decode, info_xml, "info.xml")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Encode, info_xml, "info.xml", PlistFormat::XML)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Decode, info_bplist, "info.bplist")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Encode, info_bplist, "info.bplist", PlistFormat::Binary)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Decode, big_bplist, "big.bplist")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, big_bplist, "big.bplist", PlistFormat::Binary)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
