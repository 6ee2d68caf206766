// Signature-agnostic hashing of a large signed fat executable (arm64 and
// armv7k slices of 64 MiB each), against `openssl dgst -sha1` of the same
// file as the reference throughput, in one run. Both read the file from the
// page cache; the ratio of the two medians is printed at the end.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchRatio.h"
#include "library/macho/TNSignatureAgnosticHasher.h"
#include "platform/log/Syslane.h"

namespace {
constexpr int kSliceMB = 64;

struct BigExecutable {
  std::string path;
  int64_t size = 0;

  BigExecutable() {
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tn-macho-bench";
    std::string file = dir + "/big-fat-" + std::to_string(kSliceMB);
    std::string command = "mkdir -p '" + dir + "' && " TN_SOURCE_DIR "/tools/make-macho-fixtures.sh --big-fat '" +
                          file + "' " + std::to_string(kSliceMB);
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
    if (hasher->hashes().size() != 2) return state.SkipWithError("expected two slices");
    benchmark::DoNotOptimize(hasher->hashes());
  }
  state.SetBytesProcessed(state.iterations() * big().size);
}
BENCHMARK(BM_SignatureAgnosticHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: OpenSSL's SHA-1 of the same bytes (process start included).
void BM_OpensslSha1Reference(benchmark::State& state) {
  if (big().path.empty()) return state.SkipWithError("could not build the executable");
  std::string command = "openssl dgst -sha1 '" + big().path + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("openssl dgst failed");
  }
  state.SetBytesProcessed(state.iterations() * big().size);
}
BENCHMARK(BM_OpensslSha1Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tn_bench::RunWithRatios(argc, argv, [](const tn_bench::MedianReporter& reporter) {
    double ours = reporter.median("BM_SignatureAgnosticHash");
    double reference = reporter.median("BM_OpensslSha1Reference");
    if (ours <= 0 || reference <= 0) return;
    printf("\nFrom the medians of this run: signature-agnostic hash %.1f ms, openssl dgst -sha1 %.1f ms: "
           "throughput %.2fx the reference's\n",
           ours, reference, reference / ours);
  });
}
