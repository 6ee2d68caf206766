// The tick clock over CLOCK_MONOTONIC.
#include "platform/timebase/Timebase.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace {
// Reads CLOCK_MONOTONIC as a nanosecond count and reports its ratio as 1/1; the test switch
// affects only the ratio query.
std::atomic<bool> gFail{false};
}

int TimebaseInfo(TimebaseInfoData* info) {
  if (gFail.load() || !info) return EINVAL;
  info->numer = 1;
  info->denom = 1;
  return 0;
}

uint64_t TimebaseAbsoluteTime() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void TimebaseSetFailForTesting(bool fail) { gFail.store(fail); }
