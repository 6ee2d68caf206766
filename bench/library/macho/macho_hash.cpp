// Signature-agnostic hashing of a large (128 MiB) signed executable, against
// `sha1sum` of the same file as the reference throughput. Both read the file
// from the page cache; compare the two bytes_per_second figures.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "library/macho/TNSignatureAgnosticHasher.h"
#include "platform/log/Syslane.h"

namespace {
constexpr int kSizeMB = 128;

struct BigExecutable {
  std::string path;
  int64_t size = 0;

  BigExecutable() {
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tn-macho-bench";
    std::string file = dir + "/big-" + std::to_string(kSizeMB);
    std::string command = "mkdir -p '" + dir + "' && " TN_SOURCE_DIR "/tools/make-macho-fixtures.sh --big '" + file +
                          "' " + std::to_string(kSizeMB);
    struct stat st {};
    if (std::system(command.c_str()) == 0 && stat(file.c_str(), &st) == 0) {
      path = file;
      size = st.st_size;
    }
  }
};

const BigExecutable& big() {
  static BigExecutable executable;
  return executable;
}

void BM_SignatureAgnosticHash(benchmark::State& state) {
  if (big().path.empty()) return state.SkipWithError("could not build the executable");
  gLogHandle = SyslaneHandle::open("bench", kSyslaneLevelError);
  for (auto _ : state) {
    auto hasher = TNSignatureAgnosticHasher::initWithExecutable(URL::fileURL(big().path), std::nullopt);
    TNErrorRef error;
    if (!hasher->performHashWithError(&error)) return state.SkipWithError("hashing failed");
    benchmark::DoNotOptimize(hasher->hashes());
  }
  state.SetBytesProcessed(state.iterations() * big().size);
}
BENCHMARK(BM_SignatureAgnosticHash)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The reference: the system's sha1sum over the same bytes (process start included).
void BM_Sha1sumReference(benchmark::State& state) {
  if (big().path.empty()) return state.SkipWithError("could not build the executable");
  std::string command = "sha1sum '" + big().path + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("sha1sum failed");
  }
  state.SetBytesProcessed(state.iterations() * big().size);
}
BENCHMARK(BM_Sha1sumReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
}  // namespace

BENCHMARK_MAIN();
