// The registry benchmarks' reference: `find ROOT -name Info.plist` over the
// benchmark device, its output read to the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/daemon/InstalledAppsDevice.h"

namespace benchfind {

inline void FindInfoPlists(benchmark::State& state, const benchdevice::Device& d) {
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  std::string command = "find " + d.root + " -name Info.plist";
  for (auto _ : state) {
    FILE* out = popen(command.c_str(), "r");
    if (!out) return state.SkipWithError("popen failed");
    int lines = 0;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, out)) ++lines;
    if (pclose(out) != 0 || lines < benchdevice::kApps) return state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * benchdevice::kApps);
}

}  // namespace benchfind
