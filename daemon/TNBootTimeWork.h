// The work the daemon does at start-up between opening its log and listening:
// the migration of old content, the wipe of the staging root, the first-boot
// work after a device boot, and the handler of platform events. Start-up calls
// these at their places in its sequence. The helper-backed steps (migration on
// the first start, the wipe on every start) are here; the rest of the
// first-boot work is still a seam that does nothing.
#pragma once

#include <memory>

#include "platform/queue/WorkQueue.h"

inline constexpr const char* kTNFirstBootSemaphoreName = "tavrind.firstboot_check";

// Before the log handle exists: the first-boot probe and, on the first start
// since boot, the migration of old content.
void TNBootTimeWorkBeforeLog();
// After the log is open: the staging-root wipe (every start) and the
// first-boot work (first start since boot only).
void TNBootTimeWorkAfterLog();
// Registers the handler of platform events on the daemon's event queue.
void TNRegisterPlatformEventHandler(const std::shared_ptr<WorkQueue>& eventQueue);

// True while the first-boot semaphore does not exist: the first start since boot.
bool TNIsFirstStartSinceBoot();
// Has the helper move the daemon's old content unless the migration marker
// exists; a failure is logged.
void TNMigrateOldContentIfNeeded();
// Has the helper wipe the staging root; a failure is logged.
void TNWipeStagingRoot();
