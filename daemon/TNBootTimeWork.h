// The work the daemon does at start-up between opening its log and listening:
// the migration of old content, the wipe of the staging root, the first-boot
// work after a device boot, and the handler of platform events. Start-up calls
// these at their places in its sequence; until that work is built they do
// nothing (it needs the helper service), so the daemon starts straight to its
// listener.
#pragma once

#include <memory>

#include "platform/queue/WorkQueue.h"

// Before the log handle exists: the first-boot probe and, on the first start
// since boot, the migration of old content.
void TNBootTimeWorkBeforeLog();
// After the log is open: the staging-root wipe (every start) and the
// first-boot work (first start since boot only).
void TNBootTimeWorkAfterLog();
// Registers the handler of platform events on the daemon's event queue.
void TNRegisterPlatformEventHandler(const std::shared_ptr<WorkQueue>& eventQueue);
