// The steps of the daemon's start-up, each on its own so that main reads as
// the sequence and tests can run a step: clock conversion, log file, the
// transaction log's handle, the daemon's log handle, the event queue and the
// listener.
#pragma once

#include <cstdint>
#include <memory>

#include "daemon/install/TNClockConversion.h"  // the clock conversion, read by start-up
#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/ipc/PiporaListener.h"
#include "platform/queue/WorkQueue.h"

inline constexpr const char* kTNDaemonLogFileName = "tavrin.log";
inline constexpr const char* kTNInstallationLogSubsystem = "com.corvane.appinstallation";
inline constexpr const char* kTNInstallationLogCategory = "tavrin";
inline constexpr const char* kTNPlatformEventQueueLabel = "com.corvane.tavrind.piporaEventQueue";

// Raises the soft limit on open descriptors to the hard limit: each client
// costs the daemon a socket and a pidfd, and the listener keeps one in reserve.
// Returns the soft limit in force afterwards.
uint64_t TNRaiseDescriptorLimit();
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
