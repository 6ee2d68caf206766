// The resident size of the tavrind program under large valid requests, each
// repeated 100 times on one connection after another: the installed-apps
// fetch on a root with 1,000 installed apps, and the capability check (open
// to every client) with a dictionary of about 2.6 MB. Each benchmark reports
// the daemon's resident size after the first 5 requests and after all 100,
// and their ratio, which the allocator's bounds keep within 1.5. The
// figures mean something in a Release build only: a sanitizer's allocator
// keeps freed memory in its own quarantine.
#include <benchmark/benchmark.h>

#include <fstream>
#include <functional>

#include "bench/daemon/InstalledAppsDevice.h"
#include "daemon/service/TavrinProtocol.h"
#include "library/base/TNEntitlements.h"
#include "platform/ipc/PiporaPeer.h"
#include "tests/ProcessSupport.h"

namespace {

using benchdevice::Device;

Device& device() {
  static Device d;
  return d;
}

// The daemon's resident size in KiB, or -1.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

// One request on a connection of its own; true when it was answered.
bool ask(const std::function<void(KEPiporaProxy&, bool*)>& call) {
  TNErrorRef error;
  auto connection = KEPiporaConnection::initWithServiceName(kTavrinServiceName, &error);
  if (!connection) return false;
  connection->setRemoteObjectInterface(TavrinProtocol::table().interface());
  connection->resume();
  bool answered = false;
  auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler([](TNErrorRef) {});
  call(*proxy, &answered);
  connection->invalidate();
  return answered;
}

// The daemon over the benchmark device, this program entitled to fetch.
struct Daemon {
  ServiceProcess process;
  std::string error;
  Daemon() {
    Device& d = device();
    if (!d.error.empty()) {
      error = d.error;
      return;
    }
    std::string self;
    if (!PiporaCopyExecutablePath(getpid(), &self, nullptr)) {
      error = "no path of this program";
      return;
    }
    PlistDictionary entry{{kPiporaRegistryUsersKey, PlistArray{PlistValue(static_cast<unsigned long long>(geteuid()))}},
                          {kPiporaRegistryEntitlementsKey,
                           PlistDictionary{{kTavrinAllowedSPIEntitlement, PlistArray{"CopyInstalledAppsForLanvora"}}}}};
    std::string registry = PiporaEntitlementRegistryDirectory();
    std::filesystem::create_directories(registry);
    if (!PlistWriteFile(PlistValue(PlistDictionary{{self, PlistValue(entry)}}), registry + "/bench.plist",
                        PlistFormat::Binary, nullptr)) {
      error = "the entitlement could not be registered";
      return;
    }
    if (!process.start(benchdevice::buildDirectory() + "/daemon/tavrind", d.root, kTavrinServiceName,
                       d.dir + "/tavrind.output"))
      error = "tavrind did not start";
  }
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

// Runs request 100 times and reports the resident size after 5 and after 100.
void measure(benchmark::State& state, const std::function<bool()>& request) {
  Daemon& d = daemon();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  for (auto _ : state) {
    long afterFew = 0;
    for (int i = 1; i <= 100; ++i) {
      if (!request()) return state.SkipWithError("a request was not answered");
      if (i == 5) afterFew = residentKiB(d.process.pid());
    }
    long afterAll = residentKiB(d.process.pid());
    state.counters["rss_after_5_MiB"] = double(afterFew) / 1024;
    state.counters["rss_after_100_MiB"] = double(afterAll) / 1024;
    state.counters["ratio"] = afterFew > 0 ? double(afterAll) / double(afterFew) : 0;
  }
}

void BM_DaemonResidentSizeOver100InstalledAppsFetches(benchmark::State& state) {
  measure(state, [] {
    return ask([](KEPiporaProxy& proxy, bool* answered) {
      PiporaCall<&TavrinProtocol::fetchInstalledAppsWithOptions>(
          proxy, PiporaValue(), [answered](PlistValue map, TNErrorRef error) { *answered = !error && map.dictionary(); });
    });
  });
}
BENCHMARK(BM_DaemonResidentSizeOver100InstalledAppsFetches)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DaemonResidentSizeOver100LargeCapabilityChecks(benchmark::State& state) {
  // About 2.6 MB: capability names of 40 bytes, each asked to be present.
  static const PlistDictionary capabilities = [] {
    PlistDictionary d;
    char name[64];
    for (int i = 0; i < 52000; ++i) {
      snprintf(name, sizeof name, "capability-that-no-device-has-%010d", i);
      d.set(name, true);
    }
    return d;
  }();
  measure(state, [] {
    return ask([](KEPiporaProxy& proxy, bool* answered) {
      PiporaCall<&TavrinProtocol::checkCapabilities>(proxy, PiporaValue(capabilities), PiporaValue(),
                                                     [answered](PlistValue, TNErrorRef) { *answered = true; });
    });
  });
}
BENCHMARK(BM_DaemonResidentSizeOver100LargeCapabilityChecks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
