// Installs end to end through the real programs (tavrind in a temporary
// device root, the helper started on demand, tools/tavrin-client as the
// client), against references in the same run:
// - a 50 MB package (the sample app with 50 MiB of random resource data,
//   zipped; tools/make-sample-package.sh) against `cp -r` of the unpacked
//   tree plus `openssl dgst -sha256` of every file in it, and against
//   `bsdtar -xf` of the same zip plus `sha256sum` of its executable;
// - installs per second of small packages (the sample app alone), one at a
//   time and four at a time (the limiter's default count).
// Repetitions are interleaved (bench/BenchRatio.h) and the ratios of the
// medians are printed at the end.
// Times are wall-clock. Each iteration installs a fresh copy of the package
// (the install takes the client's file); the copy and the uninstall that
// makes the next install a new one are outside the timed part.
// Must run as root: the signature library trusts the fixture anchors only in
// root-owned folders.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/root/DeviceRoot.h"
#include "tests/daemon/install/DaemonInstallSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace daemoninstall;

constexpr int kSmallPackages = 8;

bool sh(const std::string& command) { return system(command.c_str()) == 0; }

struct Setup {
  std::unique_ptr<ksvtest::DeviceRootWithAnchors> root;
  std::unique_ptr<InstallDevice> device;
  std::string client, packages, large, unpacked;
  std::vector<std::string> small;
  std::string failure;

  Setup() {
    if (geteuid() != 0) {
      failure = "must run as root";
      return;
    }
    std::string why;
    if (ksvtest::fixtures(&why).empty()) {
      failure = why;
      return;
    }
    root = std::make_unique<ksvtest::DeviceRootWithAnchors>();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    device = std::make_unique<InstallDevice>(root->path());
    packages = root->path() + "/packages";
    client = device->client("bench-client", {"InstallForLanvora", "UninstallForLanvora"});
    large = packages + "/Large.zip";
    if (!device->prepare() || !MakePackage(large, "com.example.bench.large", "1.0", PackageForm::Zip, 50)) {
      failure = "the large package could not be made";
      return;
    }
    // The tree the copy reference copies: the large package unpacked once.
    unpacked = packages + "/unpacked";
    if (!sh("mkdir -p " + unpacked + " && bsdtar -xf " + large + " -C " + unpacked)) {
      failure = "the large package could not be unpacked";
      return;
    }
    for (int i = 0; i < kSmallPackages; ++i) {
      std::string path = packages + "/Small" + std::to_string(i) + ".zip";
      if (!MakePackage(path, identifier(i), "1.0")) {
        failure = "a small package could not be made";
        return;
      }
      small.push_back(path);
    }
    if (!device->startDaemon()) failure = "tavrind did not start";
  }
  ~Setup() {
    device.reset();
    root.reset();
  }
  static std::string identifier(int i) { return "com.example.bench.small" + std::to_string(i); }

  // A copy of the package for one install.
  std::string copyOf(const std::string& package) {
    std::string copy = packages + "/copy-" + std::to_string(++copies) + "-" + fs::path(package).filename().string();
    std::error_code ec;
    fs::copy_file(package, copy, ec);
    return ec ? std::string() : copy;
  }
  bool uninstall(const std::vector<std::string>& identifiers) {
    std::string array = "<array>";
    for (const std::string& id : identifiers) array += "<string>" + id + "</string>";
    return device->run(client, {"uninstallIdentifiers", array + "</array>", "nil"}).exitCode == 0;
  }
  int copies = 0;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_install_50MB_package(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = s.copyOf(s.large);
    state.ResumeTiming();
    // --move: the bench made its own copy, untimed; the client need not make another.
    if (s.device->run(s.client, {"--move", "installURL", copy, "nil"}).exitCode != 0)
      state.SkipWithError("install failed");
    state.PauseTiming();
    if (!s.uninstall({"com.example.bench.large"})) state.SkipWithError("uninstall failed");
    state.ResumeTiming();
  }
}

// The reference: unpack the same zip with bsdtar and hash its executable.
void BM_bsdtar_and_sha256sum_50MB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
  const std::string destination = s.packages + "/bsdtar-out";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(destination, ec);
    fs::create_directories(destination, ec);
    state.ResumeTiming();
    if (!sh("bsdtar -xf " + s.large + " -C " + destination + " && sha256sum " + destination +
            "/Payload/Sample.app/Sample >/dev/null"))
      state.SkipWithError("bsdtar or sha256sum failed");
  }
  std::error_code ec;
  fs::remove_all(destination, ec);
}

// The other reference: copy the unpacked tree and hash every file in it.
void BM_cp_and_openssl_50MB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
  const std::string destination = s.packages + "/cp-out";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(destination, ec);
    state.ResumeTiming();
    if (!sh("cp -r " + s.unpacked + " " + destination + " && find " + destination +
            " -type f -exec openssl dgst -sha256 {} + >/dev/null"))
      state.SkipWithError("cp or openssl failed");
  }
  std::error_code ec;
  fs::remove_all(destination, ec);
}

// Installs every small package, atOnce clients at a time.
void installSmallPackages(benchmark::State& state, size_t atOnce) {
  Setup& s = setup();
  if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
  std::vector<std::string> identifiers;
  for (int i = 0; i < kSmallPackages; ++i) identifiers.push_back(Setup::identifier(i));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> copies;
    for (const std::string& package : s.small) copies.push_back(s.copyOf(package));
    state.ResumeTiming();
    for (size_t next = 0; next < copies.size();) {
      std::vector<std::unique_ptr<ChildProcess>> running;
      for (; running.size() < atOnce && next < copies.size(); ++next)
        running.push_back(s.device->start(s.client, {"--move", "installURL", copies[next], "nil"}));
      for (auto& p : running) {
        (void)p->allOutput();
        int status = p->exitStatus();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("install failed");
      }
    }
    state.PauseTiming();
    if (!s.uninstall(identifiers)) state.SkipWithError("uninstall failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kSmallPackages);
}
void BM_install_small_packages_one_at_a_time(benchmark::State& state) { installSmallPackages(state, 1); }
void BM_install_small_packages_four_at_a_time(benchmark::State& state) { installSmallPackages(state, 4); }

BENCHMARK(BM_install_50MB_package)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cp_and_openssl_50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bsdtar_and_sha256sum_50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_install_small_packages_one_at_a_time)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_install_small_packages_four_at_a_time)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tn_bench::RunWithRatios(argc, argv, [](const tn_bench::MedianReporter& reporter) {
    double install = reporter.median("BM_install_50MB_package");
    double copy = reporter.median("BM_cp_and_openssl_50MB");
    double bsdtar = reporter.median("BM_bsdtar_and_sha256sum_50MB");
    double one = reporter.median("BM_install_small_packages_one_at_a_time");
    double four = reporter.median("BM_install_small_packages_four_at_a_time");
    printf("\nFrom the medians of this run:\n");
    if (install > 0 && copy > 0)
      printf("50 MB install %.1f ms, cp -r + openssl dgst -sha256 %.1f ms: %.2fx the reference's time\n", install,
             copy, install / copy);
    if (install > 0 && bsdtar > 0)
      printf("50 MB install %.1f ms, bsdtar -xf + sha256sum %.1f ms: %.2fx the reference's time\n", install, bsdtar,
             install / bsdtar);
    // Each iteration installs the same packages: the throughput ratio is the
    // inverse of the time ratio.
    if (one > 0 && four > 0)
      printf("%d small installs: one at a time %.1f ms, four at a time %.1f ms: %.2fx the throughput\n",
             kSmallPackages, one, four, one / four);
  });
}
