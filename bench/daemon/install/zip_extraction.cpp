// Zip extraction against bsdtar -xf of the same archive, in the same run: a
// 50 MB archive of a few large files, and an archive of 10,000 small files in
// 100 folders, both made by zip. Times are wall-clock (bsdtar runs as its own
// process); each run unpacks into a fresh destination on the same file system.
// The copier runs as the installer runs it: hashing every file it writes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "daemon/install/TNKopraWrapper.h"
#include "platform/fileops/RemoveFile.h"
#include "platform/ksv/libksv.h"
#include "platform/log/Syslane.h"

namespace {

// system() returns the shell's wait status, so a command that exits non-zero and a shell that
// could not be started (-1) both count as failure here.
bool sh(const std::string& command) { return system(command.c_str()) == 0; }

void writeRandom(const std::string& path, size_t bytes, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string data(bytes, '\0');
  // Fills whole 8-byte words; a remainder of bytes % 8 would stay zero, but both callers pass
  // multiples of 1 MiB. The fixed seed gives the same bytes on every run, and random data leaves
  // zip almost nothing to compress.
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = random();
    memcpy(&data[i], &v, 8);
  }
  std::ofstream(path, std::ios::binary) << data;
}

// Text that compresses about four to one, as code and property lists do.
void writeText(const std::string& path, size_t bytes, uint64_t seed) {
  static const char* words[] = {"bundle", "identifier", "<key>", "</string>", "install", "container", "0x1f", "\n"};
  std::mt19937_64 random(seed);
  std::string data;
  // The 16 spare bytes hold the last pass's overshoot: it starts at bytes - 1 at most and adds up
  // to 12 (the 10 letters of "identifier", a space, a letter), so the buffer need not grow.
  // resize() then cuts the text to the exact size.
  data.reserve(bytes + 16);
  while (data.size() < bytes) {
    data += words[random() % 8];
    data += ' ';
    data += static_cast<char>('a' + random() % 26);
  }
  data.resize(bytes);
  std::ofstream(path, std::ios::binary) << data;
}

// ok stays false through every early return and turns true once both zips have succeeded, so the
// extract functions test it before using either path. dir is set as soon as the folder exists, so
// the destructor also clears a half-built tree.
struct Setup {
  std::string dir;
  std::string large, many;
  bool ok = false;
  Setup() {
    char tmpl[] = "/var/tmp/tn-zip-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::string tree = dir + "/large/Payload/Big.app";
    if (!sh("mkdir -p " + tree)) return;
    writeRandom(tree + "/exe", 24u << 20, 1);
    writeRandom(tree + "/Assets.car", 20u << 20, 2);
    writeText(tree + "/strings.txt", 12u << 20, 3);
    for (int d = 0; d < 100; ++d) {
      std::string folder = dir + "/many/Payload/Small.app/d" + std::to_string(d);
      if (!sh("mkdir -p " + folder)) return;
      // Sizes run from 1024 to 1024 + 31 * 99 = 4093 bytes. The seed d * 100 + f runs from 0 to
      // 9999 without repeats, so each file has a seed of its own.
      for (int f = 0; f < 100; ++f) writeText(folder + "/f" + std::to_string(f) + ".txt", 1024 + 31 * f, d * 100 + f);
    }
    large = dir + "/large.zip";
    many = dir + "/many.zip";
    // zip runs from inside each tree so that the entry names start at Payload/ and do not carry
    // the temporary path.
    ok = sh("cd " + dir + "/large && zip -qr " + large + " Payload") &&
         sh("cd " + dir + "/many && zip -qr " + many + " Payload");
  }
  ~Setup() {
    if (!dir.empty()) (void)RemoveFileRecursive(dir, nullptr);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void removeDestination(const std::string& destination) { (void)RemoveFileRecursive(destination, nullptr); }

void extractWithCopier(benchmark::State& state, const std::string& archive) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("the archives could not be made");
  gLogHandle = SyslaneHandle::open("bench", 0);
  const std::string destination = s.dir + "/out";
  for (auto _ : state) {
    state.PauseTiming();
    removeDestination(destination);
    state.ResumeTiming();
    TNErrorRef error;
    KSVKnownFileDigests digests;
    if (!TNKopraWrapper::extractZipArchiveAtURL(URL::fileURL(archive), URL::fileURL(destination, true), &error,
                                                &digests))
      state.SkipWithError("extraction failed");
  }
  removeDestination(destination);
  struct stat st {};
  stat(archive.c_str(), &st);
  state.SetBytesProcessed(int64_t(state.iterations()) * st.st_size);
}

void extractWithBsdtar(benchmark::State& state, const std::string& archive) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("the archives could not be made");
  const std::string destination = s.dir + "/out";
  for (auto _ : state) {
    state.PauseTiming();
    removeDestination(destination);
    mkdir(destination.c_str(), 0755);
    state.ResumeTiming();
    if (!sh("bsdtar -xf " + archive + " -C " + destination)) state.SkipWithError("bsdtar failed");
  }
  removeDestination(destination);
  struct stat st {};
  stat(archive.c_str(), &st);
  state.SetBytesProcessed(int64_t(state.iterations()) * st.st_size);
}

void BM_extract_50MB(benchmark::State& state) { extractWithCopier(state, setup().large); }
void BM_bsdtar_50MB(benchmark::State& state) { extractWithBsdtar(state, setup().large); }
void BM_extract_10000_files(benchmark::State& state) { extractWithCopier(state, setup().many); }
void BM_bsdtar_10000_files(benchmark::State& state) { extractWithBsdtar(state, setup().many); }

BENCHMARK(BM_extract_50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time also decides how many iterations run: measured by CPU time, this process would look
// almost idle while it waits for bsdtar.
BENCHMARK(BM_bsdtar_50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_extract_10000_files)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bsdtar_10000_files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
