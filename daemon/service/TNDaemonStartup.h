// The steps of the daemon's start-up, each on its own so that main reads as
// the sequence and tests can run a step: clock conversion, log file, the
// transaction log's handle, the daemon's log handle, the event queue and the
// listener.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/ipc/PiporaListener.h"
#include "platform/queue/WorkQueue.h"

// Tick-to-nanosecond conversion, set once by start-up before any request and
// only read afterwards. {0, 1} when the query failed: every duration reads 0.
struct TNClockConversion {
  uint32_t numerator = 0;
  uint32_t denominator = 1;
};
extern TNClockConversion gTNClockConversion;

// ticks × numerator ÷ denominator, in unsigned 64-bit arithmetic.
uint64_t TNNanosecondsFromTicks(uint64_t ticks);

inline constexpr const char* kTNDaemonLogFileName = "tavrin.log";
inline constexpr const char* kTNInstallationLogSubsystem = "com.corvane.appinstallation";
inline constexpr const char* kTNInstallationLogCategory = "tavrin";
inline constexpr const char* kTNPlatformEventQueueLabel = "com.corvane.tavrind.piporaEventQueue";

// Raises the soft limit on open descriptors to the hard limit: each client
// costs the daemon a socket and a pidfd, and the listener keeps one in reserve.
// Returns the soft limit in force afterwards.
uint64_t TNRaiseDescriptorLimit();
// Reads the clock conversion into gTNClockConversion; on failure writes
// "Failed to get timebase info\n" to the system log and stores {0, 1}.
void TNReadClockConversion();
// "tavrin.log" in the configured log directory.
URL TNDaemonLogFileURL();
// Hands the installation transaction log its system log handle.
void TNHandTransactionLogItsHandle();
// Opens gLogHandle at notice level and turns on its disk log at logFile.
void TNOpenDaemonLog(const URL& logFile);
// The serial queue for platform events; nullptr (logged) when it cannot be made.
std::shared_ptr<WorkQueue> TNCreatePlatformEventQueue();
// The listener on "com.corvane.mobile.tavrind", serving every connection
// through its own TNClientConnection; nullptr and the reason when it cannot listen.
[[nodiscard]] std::shared_ptr<KEPiporaListener> TNStartDaemonListener(TNErrorRef* error);
