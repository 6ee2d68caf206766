// A full rescan of the registry map over 1,000 installed apps (each signed by
// the fixture platform certificate, in a live bundle container with its data
// container, the code-signing cache warm), against `find` listing every
// Info.plist of the same device tree; prints the ratio from the same run. The
// helper is a stand-in in this process that makes no links: the walk asks it
// for them as it asks the real one. Also the walk with no helper to ask.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/BenchRatio.h"
#include "bench/daemon/InstalledAppsDevice.h"
#include "bench/daemon/registry/FindReference.h"
#include "daemon/registry/TNLanvoraDatabaseGatherer.h"
#include "library/helperclient/TavrinHelperServiceProtocol.h"
#include "platform/ipc/PiporaListener.h"

namespace {

using benchdevice::Device;
using benchdevice::kApps;

Device& device() { return benchdevice::SharedDevice(); }

// Answers every compatibility link with success and refuses nothing else.
class LinkingHelper : public TavrinHelperServiceProtocol {
 public:
  void migrateMobileContentWithCompletion(TNHelperErrorReply c) override { c(nullptr); }
  void migrateSystemAppDataWithCompletion(TNHelperErrorReply c) override { c(nullptr); }
  void wipeStagingRootWithCompletion(TNHelperErrorReply c) override { c(nullptr); }
  void stageItemAtURL(const URL&, const PlistValue&, TNHelperURLReply c) override { c(URL(), nullptr); }
  void makeSymlinkFromAppDataContainerToBundleForIdentifier(const PlistValue&, TNHelperErrorReply c) override {
    c(nullptr);
  }
  void createSafeHarborWithIdentifier(const PlistValue&, int32_t, const URL&, TNHelperErrorReply c) override {
    c(nullptr);
  }
  void createAppSnapshotWithBundleID(const PlistValue&, const URL&, bool, bool, TNHelperDictionaryReply c) override {
    c(PlistValue(), nullptr);
  }
  void makeSymlinksFromAppDataContainersToBundlesForIdentifiers(const PlistValue& identifiers,
                                                                TNHelperItemsReply c) override {
    PlistArray results(identifiers.array() ? identifiers.array()->size() : 0, PlistValue(PlistDictionary()));
    c(PlistValue(std::move(results)), nullptr);
  }
};

class LinkingHelperDelegate : public KEPiporaListenerDelegate {
 public:
  bool shouldAcceptNewConnection(KEPiporaListener&, const std::shared_ptr<KEPiporaConnection>& c) override {
    c->setExportedInterface(TavrinHelperServiceProtocol::table().interface());
    c->setExportedObject(std::make_shared<PiporaTableExport<TavrinHelperServiceProtocol>>(
        TavrinHelperServiceProtocol::table(), std::make_shared<LinkingHelper>()));
    c->resume();
    return true;
  }
};

// The stand-in, serving in the device root while it is set.
std::shared_ptr<KEPiporaListener> gHelper;

bool serveHelper(bool serve) {
  if (!serve) {
    if (gHelper) gHelper->invalidate();
    gHelper.reset();
    return true;
  }
  if (gHelper) return true;
  auto listener = KEPiporaListener::initWithMachServiceName(kTavrinHelperServiceName);
  listener->setDelegate(std::make_shared<LinkingHelperDelegate>());
  TNErrorRef error;
  if (!listener->resume(&error)) {
    fprintf(stderr, "the helper stand-in does not serve: %s\n", error ? error->description().c_str() : "");
    return false;
  }
  gHelper = listener;
  return true;
}

// One walk after another; with the stand-in serving, or with no helper at
// all (as a device whose helper cannot be started: each app's link is logged
// as failed).
void rescan(benchmark::State& state, bool withHelper) {
  Device& d = device();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  if (!serveHelper(withHelper)) return state.SkipWithError("no helper stand-in");
  for (auto _ : state) {
    auto gatherer = TNLanvoraDatabaseGatherer::init();
    if (!gatherer->performGatherWithError(nullptr)) return state.SkipWithError("the walk failed");
    std::optional<TNRegistryMap> map = gatherer->receipt();
    if (!map || map->dictionary("User")->size() != size_t(kApps)) return state.SkipWithError("apps missing");
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kApps);
}

void BM_FullRescanOf1000InstalledApps(benchmark::State& state) { rescan(state, true); }
BENCHMARK(BM_FullRescanOf1000InstalledApps)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

void BM_FullRescanOf1000InstalledAppsWithoutHelper(benchmark::State& state) { rescan(state, false); }
BENCHMARK(BM_FullRescanOf1000InstalledAppsWithoutHelper)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

// The reference: find over the same device tree, listing every Info.plist.
void BM_FindInfoPlistsReference(benchmark::State& state) { benchfind::FindInfoPlists(state, device()); }
BENCHMARK(BM_FindInfoPlistsReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  int status = tn_bench::RunWithRatios(
      argc, argv,
      [](const tn_bench::MedianReporter& r) {
        printf("\nRatios, from the medians of this run (real time per iteration):\n");
        r.printRatio("rescan in process, 1,000 apps", "BM_FullRescanOf1000InstalledApps",
                     "find", "BM_FindInfoPlistsReference", 2.0);
        r.printRatio("the same without a helper", "BM_FullRescanOf1000InstalledAppsWithoutHelper",
                     "find", "BM_FindInfoPlistsReference");
      },
      5);
  (void)serveHelper(false);
  return status;
}
