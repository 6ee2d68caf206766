// The file manager's heavy operations against the tools that do the same:
// copying a bundle-like tree with all metadata against `cp -a`, the SHA-256
// digest of a 64 MiB file against `sha256sum`, and the ownership walk over the
// tree against `chown -R` plus `chmod -R`.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "library/base/TNFileManager.h"
#include "library/base/TNUtilities.h"

namespace {

// Together these give 20 * 50 * 16384 = 16,384,000 bytes per tree, the figure both copy benchmarks
// report for each pass. The symbolic links are not counted in it.
constexpr int kDirectories = 20;
constexpr int kFilesPerDirectory = 50;
constexpr size_t kFileBytes = 16 * 1024;
constexpr size_t kDigestBytes = 64u << 20;

bool sh(const std::string& command) { return system(command.c_str()) == 0; }

// A tree of 1,000 files of 16 KiB in 20 directories, and one 64 MiB file.
struct Setup {
  std::string dir;
  Setup() {
    char tmpl[] = "/tmp/tn-fm-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    // A fixed seed, so every run works on identical content.
    std::mt19937_64 random(7);
    std::vector<char> data(kFileBytes);
    mkdir((dir + "/tree").c_str(), 0755);
    for (int d = 0; d < kDirectories; ++d) {
      std::string sub = dir + "/tree/d" + std::to_string(d);
      mkdir(sub.c_str(), 0755);
      for (int f = 0; f < kFilesPerDirectory; ++f) {
        for (char& c : data) c = static_cast<char>(random());
        std::ofstream(sub + "/f" + std::to_string(f), std::ios::binary).write(data.data(), std::streamsize(data.size()));
      }
      // The target is relative, so in a copied tree the link points to the copy's own f0 and not
      // back into the source.
      symlink("f0", (sub + "/link").c_str());
    }
    std::vector<char> big(kDigestBytes);
    for (char& c : big) c = static_cast<char>(random());
    std::ofstream(dir + "/big.bin", std::ios::binary).write(big.data(), std::streamsize(big.size()));
  }
  ~Setup() {
    if (!dir.empty()) sh("rm -rf " + dir);
  }
};

// Built on the first call. Each benchmark reaches it before its loop or, in the sha256sum case,
// within its first pass; later calls return the same tree, so whatever a benchmark does to the
// tree stays visible to the next one.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_CopyTree(benchmark::State& state) {
  auto fm = TNFileManager::defaultManager();
  std::string dst = setup().dir + "/copy";
  for (auto _ : state) {
    TNErrorRef error;
    if (!fm->copyItemAtURL(URL::fileURL(setup().dir + "/tree", true), URL::fileURL(dst, true), &error)) {
      state.SkipWithError("copy failed");
      break;
    }
    // The copy has to be gone before the next pass, which again expects a free destination. Since
    // this also runs after the last pass, nothing is left to clean up behind the loop.
    state.PauseTiming();
    (void)fm->removeItemAtURL(URL::fileURL(dst, true), nullptr);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kDirectories * kFilesPerDirectory * int64_t(kFileBytes));
}
BENCHMARK(BM_CopyTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyTreeReference_cp(benchmark::State& state) {
  std::string dst = setup().dir + "/copy-cp";
  for (auto _ : state) {
    // With dst absent, cp makes dst itself the copy. If it were still there, cp would put the tree
    // inside it as dst/tree, so the removal below is needed for correct passes and not just for
    // disk space.
    if (!sh("cp -a " + setup().dir + "/tree " + dst)) {
      state.SkipWithError("cp failed");
      break;
    }
    state.PauseTiming();
    sh("rm -rf " + dst);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kDirectories * kFilesPerDirectory * int64_t(kFileBytes));
}
BENCHMARK(BM_CopyTreeReference_cp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RemoveTree(benchmark::State& state) {
  auto fm = TNFileManager::defaultManager();
  std::string dst = setup().dir + "/remove";
  for (auto _ : state) {
    state.PauseTiming();
    // Removal uses up its input, so each pass needs a new tree. Both removal benchmarks make it
    // with the same cp command, with the clock stopped, and so delete equal trees.
    sh("cp -a " + setup().dir + "/tree " + dst);
    state.ResumeTiming();
    if (!fm->removeItemAtURL(URL::fileURL(dst, true), nullptr)) {
      state.SkipWithError("remove failed");
      break;
    }
  }
}
BENCHMARK(BM_RemoveTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RemoveTreeReference_rm(benchmark::State& state) {
  std::string dst = setup().dir + "/remove-rm";
  for (auto _ : state) {
    state.PauseTiming();
    sh("cp -a " + setup().dir + "/tree " + dst);
    state.ResumeTiming();
    // Includes starting the shell and rm, unlike the call into the file manager, which runs in
    // this process.
    sh("rm -rf " + dst);
  }
}
BENCHMARK(BM_RemoveTreeReference_rm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OwnershipWalk(benchmark::State& state) {
  auto fm = TNFileManager::defaultManager();
  URL tree = URL::fileURL(setup().dir + "/tree", true);
  // The walk is given the process's own effective ids, so the files keep their owner and the
  // benchmark does not need root to change it.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  for (auto _ : state) {
    state.PauseTiming();
    // Takes read and execute from group and others, turning 0755 into 0700 and 0644 into 0600.
    // Without this, later passes would start from modes that an earlier pass had already set. The
    // reference does the same.
    sh("chmod -R go-rx " + setup().dir + "/tree");
    state.ResumeTiming();
    if (!fm->standardizeOwnershipAtURL(tree, uid, gid, true, false, nullptr)) {
      state.SkipWithError("walk failed");
      break;
    }
  }
}
BENCHMARK(BM_OwnershipWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OwnershipWalkReference_chown_chmod(benchmark::State& state) {
  std::string tree = setup().dir + "/tree";
  std::string owner = std::to_string(geteuid()) + ":" + std::to_string(getegid());
  for (auto _ : state) {
    state.PauseTiming();
    sh("chmod -R go-rx " + tree);
    state.ResumeTiming();
    // chown -h changes a link itself and not its target, and the two find commands skip links by
    // selecting directories and plain files. Ending -exec with + hands many paths to one chmod, so
    // the time is not dominated by process starts.
    sh("chown -hR " + owner + " " + tree + " && find " + tree + " -type d -exec chmod 0755 {} + && find " + tree +
       " -type f -exec chmod 0644 {} +");
  }
}
BENCHMARK(BM_OwnershipWalkReference_chown_chmod)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SHA256Digest(benchmark::State& state) {
  URL big = URL::fileURL(setup().dir + "/big.bin");
  for (auto _ : state) {
    // Digests the whole file anew on each pass. The result is tested and then handed to
    // DoNotOptimize so that the compiler cannot drop it as unused.
    auto digest = TNCreateSHA256Digest(big);
    if (!digest) {
      state.SkipWithError("digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDigestBytes));
}
BENCHMARK(BM_SHA256Digest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SHA256DigestReference_sha256sum(benchmark::State& state) {
  // Reads the same big.bin as the benchmark above and reports the same byte count, so the two
  // rates compare directly, although this one also pays for starting a shell and the tool.
  for (auto _ : state) sh("sha256sum " + setup().dir + "/big.bin >/dev/null");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDigestBytes));
}
BENCHMARK(BM_SHA256DigestReference_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
