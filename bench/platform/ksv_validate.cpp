// Validating the signature of a large signed executable (64 MiB of sealed code, SHA-1 and
// SHA-256 code directories, CMS signer), against `sha256sum` of the same file as the reference.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/ksv/libksv.h"
#include "platform/root/DeviceRoot.h"

namespace {

constexpr size_t kBlobBytes = 64u << 20;

std::string buildDirectory() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  self[n] = 0;
  std::string path = self;
  path = path.substr(0, path.rfind('/'));  // .../bench
  return path.substr(0, path.rfind('/'));
}

bool sh(const std::string& command) { return system(command.c_str()) == 0; }

// Makes the fixtures once: certificates from the fixture script, then a big
// executable linked by the toolchain and signed by the platform leaf.
struct Setup {
  std::string dir;
  std::string executable;
  bool ok = false;

  Setup() {
    char tmpl[] = "/tmp/tn-ksv-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::string build = buildDirectory();
    std::string signer = build + "/tools/tn-sign";
    if (!sh("bash " TN_SOURCE_DIR "/tools/make-ksv-fixtures.sh " + dir + "/fx " + signer + " >/dev/null 2>&1")) return;
    std::vector<char> blob(kBlobBytes);
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= blob.size(); i += 8) {
      uint64_t v = random();
      memcpy(&blob[i], &v, 8);
    }
    std::ofstream(dir + "/blob.bin", std::ios::binary).write(blob.data(), std::streamsize(blob.size()));
    std::ofstream(dir + "/big.c") << "__asm__(\".section __TEXT,__blob\\n.incbin \\\"" << dir
                                  << "/blob.bin\\\"\\n\");\nint main(void) { return 0; }\n";
    executable = dir + "/big";
    ok = sh("cd " + dir + " && clang -target arm64-none-macho -c big.c -o big.o && "
            "ld64.lld-14 -arch arm64 -platform_version 2 14.0 14.0 -adhoc_codesign -e _main big.o -o big && " +
            signer + " --identifier com.example.big --cert fx/certs/platform-leaf.pem --key fx/certs/platform-leaf.key big");
    std::string anchors = dir + "/root/private/var/db/ksv/TrustAnchors/Platform";
    ok = ok && sh("mkdir -p " + anchors + " && chmod -R 755 " + dir + "/root && cp " + dir + "/fx/certs/platform-ca.pem " + anchors);
    TNSetDeviceRoot(dir + "/root");
  }
  ~Setup() {
    if (!dir.empty()) sh("rm -rf " + dir);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

off_t fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void BM_KSVValidateSignedExecutable(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("fixtures could not be made");
  PlistDictionary options;
  for (auto _ : state) {
    std::optional<PlistDictionary> info;
    uint32_t err = KSVValidateSignatureAndCopyInfo(s.executable, &options, &info);
    if (err != 0) return state.SkipWithError(KSVCopyErrorStringForErrorCode(err).c_str());
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * fileSize(s.executable));
}
BENCHMARK(BM_KSVValidateSignedExecutable)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the system's sha256sum over the same file.
void BM_Sha256sumReference(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("fixtures could not be made");
  std::string command = "sha256sum " + s.executable + " >/dev/null";
  for (auto _ : state) {
    if (!sh(command)) return state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * fileSize(s.executable));
}
BENCHMARK(BM_Sha256sumReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
