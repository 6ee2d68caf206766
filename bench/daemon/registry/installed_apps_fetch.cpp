// The installed-apps fetch through the real programs: tavrin-client asks
// tavrind (with the helper started on demand, as deployed) for the registry
// map of 1,000 installed apps, against `find` listing every Info.plist of the
// same device tree; also the first fetch after the daemon (and so its helper)
// has just started. Prints the ratios from the same run.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/BenchRatio.h"
#include "bench/daemon/InstalledAppsDevice.h"
#include "bench/daemon/registry/FindReference.h"
#include "tests/daemon/install/DaemonInstallSupport.h"

namespace {

using benchdevice::Device;
using benchdevice::kApps;

Device& device() { return benchdevice::SharedDevice(); }

// The benchmark device made ready for the daemon and its helper, tavrind
// running, and a copy of the client tool entitled to fetch.
struct Fetching {
  std::unique_ptr<daemoninstall::InstallDevice> install;
  std::string client;
  std::string error;

  Fetching() {
    Device& d = device();
    if (!d.error.empty()) {
      error = d.error;
      return;
    }
    install = std::make_unique<daemoninstall::InstallDevice>(d.root);
    if (!install->prepare()) {
      error = "the device could not be prepared for the daemon";
      return;
    }
    client = install->client("bench-fetch", {"CopyInstalledAppsForLanvora"});
    if (!start()) error = "tavrind did not start";
  }
  // The helper works as the mobile user: here the user this benchmark runs
  // as, who owns the containers.
  bool start() {
    struct passwd* self = getpwuid(geteuid());
    return self && install->startDaemon({std::string("TAVRIN_MOBILE_USER=") + self->pw_name});
  }
  void restart() {
    install->stopDaemon();
    install->stopHelper();
    if (!start()) error = "tavrind did not start again";
  }
  // One fetch through the client tool; the number of apps it printed, -1 on failure.
  int fetch() {
    std::string command = daemoninstall::Quote(client) + " fetchInstalledAppsWithOptions nil";
    std::string env = "TAVRIN_DEVICE_ROOT=" + daemoninstall::Quote(device().root) + " ";
    FILE* out = popen((env + command).c_str(), "r");
    if (!out) return -1;
    int apps = 0;
    char line[8192];
    while (fgets(line, sizeof line, out))
      if (strstr(line, "com.example.bench.App")) ++apps;
    return pclose(out) == 0 ? apps : -1;
  }
};

Fetching& fetching() {
  static Fetching f;
  return f;
}

void BM_FetchInstalledAppsThroughClient(benchmark::State& state) {
  Fetching& f = fetching();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    int apps = f.fetch();
    if (apps < kApps) return state.SkipWithError(("the fetch listed " + std::to_string(apps) + " apps").c_str());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kApps);
}
BENCHMARK(BM_FetchInstalledAppsThroughClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

// The first fetch once tavrind has just started: its helper starts with it,
// and the fetch finds both programs without anything cached in memory.
void BM_FirstFetchAfterDaemonStart(benchmark::State& state) {
  Fetching& f = fetching();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    f.restart();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    auto begin = std::chrono::steady_clock::now();
    int apps = f.fetch();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (apps < kApps) return state.SkipWithError(("the fetch listed " + std::to_string(apps) + " apps").c_str());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kApps);
}
BENCHMARK(BM_FirstFetchAfterDaemonStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The reference: find over the same device tree, listing every Info.plist.
void BM_FindInfoPlistsReference(benchmark::State& state) { benchfind::FindInfoPlists(state, device()); }
BENCHMARK(BM_FindInfoPlistsReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  return tn_bench::RunWithRatios(
      argc, argv,
      [](const tn_bench::MedianReporter& r) {
        printf("\nRatios, from the medians of this run (real time per iteration):\n");
        r.printRatio("fetch through tavrin-client, 1,000 apps", "BM_FetchInstalledAppsThroughClient",
                     "find", "BM_FindInfoPlistsReference", 2.0);
        r.printRatio("first fetch after start", "BM_FirstFetchAfterDaemonStart",
                     "find", "BM_FindInfoPlistsReference");
      },
      5);
}
