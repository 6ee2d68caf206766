// The counting CPU-usage monitor control.
#include "platform/cpumon/CpuUsageMonitor.h"

#include <mutex>

namespace {
// One mutex guards a single record for the whole process: the pid is ignored, so calls for
// different pids change the same counts and flag.
std::mutex gMutex;
CpuUsageMonitorCounts gCounts;
}  // namespace

int CpuUsageMonitorDisable(pid_t) {
  std::lock_guard<std::mutex> lock(gMutex);
  ++gCounts.disables;
  gCounts.disabled = true;
  return 0;
}

int CpuUsageMonitorRestoreDefaults(pid_t) {
  std::lock_guard<std::mutex> lock(gMutex);
  ++gCounts.restores;
  gCounts.disabled = false;
  return 0;
}

CpuUsageMonitorCounts CpuUsageMonitorCountsForTesting() {
  // The copy is made under the lock, so its three fields belong together.
  std::lock_guard<std::mutex> lock(gMutex);
  return gCounts;
}

void CpuUsageMonitorResetForTesting() {
  std::lock_guard<std::mutex> lock(gMutex);
  gCounts = {};
}
