// Stands in for the kernel's per-process CPU-usage monitor control (switch off, restore the defaults).
// It does not do: any monitoring; it only records the state and counts the calls, for tests.
// Failure: none; both calls always succeed.
#pragma once

#include <sys/types.h>

// Switches the monitor off for the process pid.
int CpuUsageMonitorDisable(pid_t pid);
// Restores the default monitor limits of the process pid.
int CpuUsageMonitorRestoreDefaults(pid_t pid);

struct CpuUsageMonitorCounts {
  long disables = 0;
  long restores = 0;
  bool disabled = false;
};
CpuUsageMonitorCounts CpuUsageMonitorCountsForTesting();
void CpuUsageMonitorResetForTesting();
