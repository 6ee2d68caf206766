// Validating the signature of a large signed executable (16 and 64 MiB of sealed code, SHA-1
// and SHA-256 code directories, CMS signer), against `openssl dgst -sha256` of the same file as
// the reference, both timed in wall-clock time in the same run (run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true to mix them). Each also
// reports its peak memory (peak_MiB): one validation in a process of its own (this program
// started again with --validate-once) and one openssl run, both as /usr/bin/time measures them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/ksv/libksv.h"
#include "platform/root/DeviceRoot.h"

extern char** environ;

namespace {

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

// Makes the fixtures once: certificates from the fixture script, then big
// executables linked by the toolchain and signed by the platform leaf.
struct Setup {
  std::string dir;
  std::map<int, std::string> executables;  // by MiB of sealed code
  bool ok = false;

  Setup() {
    char tmpl[] = "/tmp/tn-ksv-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::string signer = buildDirectory() + "/tools/tn-sign";
    if (!sh("bash " TN_SOURCE_DIR "/tools/make-ksv-fixtures.sh " + dir + "/fx " + signer + " >/dev/null 2>&1")) return;
    ok = true;
    for (int mib : {16, 64}) {
      std::string name = "big" + std::to_string(mib);
      {
        std::ofstream out(dir + "/" + name + ".bin", std::ios::binary);
        std::mt19937_64 random(42);
        std::vector<uint64_t> block(1 << 17);  // 1 MiB at a time: the set-up stays small too
        for (int m = 0; m < mib; m++) {
          for (uint64_t& v : block) v = random();
          out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
        }
      }
      std::ofstream(dir + "/" + name + ".c") << "__asm__(\".section __TEXT,__blob\\n.incbin \\\"" << dir << "/"
                                             << name << ".bin\\\"\\n\");\nint main(void) { return 0; }\n";
      std::string executable = dir + "/" + name;
      ok = ok && sh("cd " + dir + " && clang -target arm64-none-macho -c " + name + ".c -o " + name + ".o && " +
                    "ld64.lld-14 -arch arm64 -platform_version 2 14.0 14.0 -adhoc_codesign -e _main " + name +
                    ".o -o " + name + " && rm " + name + ".o " + name + ".bin && " + signer +
                    " --identifier com.example.big --cert fx/certs/platform-leaf.pem --key fx/certs/platform-leaf.key " +
                    name);
      executables[mib] = executable;
    }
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

// Peak resident memory (MiB) of a command as /usr/bin/time reports it, or -1.
double peakMiB(const std::vector<std::string>& command) {
  if (access("/usr/bin/time", X_OK) != 0) return -1;
  std::string line = "/usr/bin/time -f %M";
  for (const std::string& word : command) line += " '" + word + "'";
  FILE* out = popen((line + " 2>&1 >/dev/null").c_str(), "r");
  if (!out) return -1;
  long kib = -1;
  char text[256];
  while (fgets(text, sizeof(text), out)) kib = atol(text);  // the last line is time's
  return pclose(out) == 0 && kib > 0 ? double(kib) / 1024 : -1;
}

std::string self() { return buildDirectory() + "/bench/bench_ksv_validate"; }

void BM_KSVValidateSignedExecutable(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("fixtures could not be made");
  const std::string& path = s.executables[int(state.range(0))];
  PlistDictionary options;
  for (auto _ : state) {
    std::optional<PlistDictionary> info;
    uint32_t err = KSVValidateSignatureAndCopyInfo(path, &options, &info);
    if (err != 0) return state.SkipWithError(KSVCopyErrorStringForErrorCode(err).c_str());
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * fileSize(path));
  double peak = peakMiB({self(), "--validate-once", path, s.dir + "/root"});
  if (peak > 0) state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_KSVValidateSignedExecutable)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the strongest hashing tool on the machine over the same file,
// started without a shell; its peak memory is that of its own process.
void BM_OpenSSLDgstReference(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("fixtures could not be made");
  const std::string& path = s.executables[int(state.range(0))];
  const char* argv[] = {"openssl", "dgst", "-sha256", path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      return state.SkipWithError("openssl could not be started");
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return state.SkipWithError("openssl dgst failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(int64_t(state.iterations()) * fileSize(path));
  double peak = peakMiB({"openssl", "dgst", "-sha256", path});
  if (peak > 0) state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_OpenSSLDgstReference)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // One validation in a fresh process, for its peak memory: --validate-once FILE DEVICE-ROOT.
  if (argc == 4 && strcmp(argv[1], "--validate-once") == 0) {
    TNSetDeviceRoot(argv[3]);
    PlistDictionary options;
    std::optional<PlistDictionary> info;
    return KSVValidateSignatureAndCopyInfo(argv[2], &options, &info) == 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
