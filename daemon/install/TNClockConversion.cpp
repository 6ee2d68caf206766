// The clock conversion of the install timings.
#include "daemon/install/TNClockConversion.h"

#include "platform/log/Syslane.h"
#include "platform/timebase/Timebase.h"

TNClockConversion gTNClockConversion;

uint64_t TNNanosecondsFromTicks(uint64_t ticks) {
  return ticks * gTNClockConversion.numerator / gTNClockConversion.denominator;
}

void TNReadClockConversion() {
  TimebaseInfoData info;
  if (TimebaseInfo(&info) != 0 || info.denom == 0) {
    SyslaneSystemLog(kSyslaneLevelError, "tavrind", "Failed to get timebase info\n");
    gTNClockConversion = TNClockConversion{0, 1};
    return;
  }
  gTNClockConversion = TNClockConversion{info.numer, info.denom};
}
