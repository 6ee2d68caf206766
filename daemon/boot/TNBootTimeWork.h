// The work the daemon does at start-up between opening its log and listening:
// the migration of old content, the wipe of the staging root, the first-boot
// work after a device boot, and the handler of platform events. Start-up calls
// these at their places in its sequence.
#pragma once

#include <memory>
#include <string>

#include "platform/plist/PlistValue.h"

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

// The first-boot semaphore's name as opened (device-root specific unless the root is "/").
std::string TNFirstBootSemaphorePath();
// Whether the OS was updated since "LastBuildInfo.plist" was written.
bool is_build_upgrade();
// Writes the running system's version dictionary to "LastBuildInfo.plist".
void record_current_build_info();
// Creates the first-boot semaphore: the first-boot work of this boot is done.
void set_first_boot_work_completed();
// The first start since boot: OS-update work when the build changed, the
// uninstalled-app list's preflight, then the semaphore.
void TNRunFirstBootWork();
// One platform event from the event stream.
void TNHandlePlatformEvent(const PlistValue& event);
