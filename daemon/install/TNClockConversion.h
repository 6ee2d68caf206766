// The tick-to-nanosecond conversion of the install timings: read once by the
// daemon's start-up, before any request, and only read afterwards.
#pragma once

#include <cstdint>

// {0, 1} when the query failed: every duration reads 0.
struct TNClockConversion {
  uint32_t numerator = 0;
  uint32_t denominator = 1;
};
extern TNClockConversion gTNClockConversion;

// ticks × numerator ÷ denominator, in unsigned 64-bit arithmetic.
uint64_t TNNanosecondsFromTicks(uint64_t ticks);
// Reads the clock conversion into gTNClockConversion; on failure writes
// "Failed to get timebase info\n" to the system log and stores {0, 1}.
void TNReadClockConversion();
