// A full rescan of the registry map over 1,000 installed apps (each signed by
// the fixture platform certificate, in a live bundle container with its data
// container, the code-signing cache warm), against `find` listing every
// Info.plist of the same device tree.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/daemon/InstalledAppsDevice.h"
#include "daemon/registry/TNLanvoraDatabaseGatherer.h"
#include "daemon/service/TNDaemonStartup.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"
#include "platform/holdara/Holdara.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"

namespace {

using benchdevice::Device;
using benchdevice::kApps;

Device& device() {
  static Device d;
  return d;
}

void BM_FullRescanOf1000InstalledApps(benchmark::State& state) {
  Device& d = device();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  for (auto _ : state) {
    auto gatherer = TNLanvoraDatabaseGatherer::init();
    if (!gatherer->performGatherWithError(nullptr)) return state.SkipWithError("the walk failed");
    std::optional<TNRegistryMap> map = gatherer->receipt();
    if (!map || map->dictionary("User")->size() != size_t(kApps)) return state.SkipWithError("apps missing");
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kApps);
}
BENCHMARK(BM_FullRescanOf1000InstalledApps)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: find over the same device tree, listing every Info.plist.
void BM_FindInfoPlistsReference(benchmark::State& state) {
  Device& d = device();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  std::string command = "find " + d.root + " -name Info.plist";
  for (auto _ : state) {
    FILE* out = popen(command.c_str(), "r");
    if (!out) return state.SkipWithError("popen failed");
    int lines = 0;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, out)) ++lines;
    if (pclose(out) != 0 || lines < kApps) return state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kApps);
}
BENCHMARK(BM_FindInfoPlistsReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
