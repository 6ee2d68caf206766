// Stands in for the platform's monotonic tick clock and its query for the
// tick-to-nanosecond conversion; here a tick is one nanosecond of
// CLOCK_MONOTONIC, so the conversion is 1/1.
// It does not do: sleep-aware clocks or per-CPU tick rates.
// Failure: TimebaseInfo answers a non-zero status (and leaves *info alone)
// only when made to fail for tests.
#pragma once

#include <cstdint>

struct TimebaseInfoData {
  uint32_t numer = 0;
  uint32_t denom = 0;
};

// 0 on success.
[[nodiscard]] int TimebaseInfo(TimebaseInfoData* info);
// Ticks since an arbitrary point, never going backwards.
uint64_t TimebaseAbsoluteTime();

void TimebaseSetFailForTesting(bool fail);
