// The work the daemon does at start-up between opening its log and listening:
// the migration of old content, the wipe of the staging root, the first-boot
// work after a device boot, and the handler of platform events. Start-up calls
// these at their places in its sequence.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/plist/PlistValue.h"

#include "platform/queue/WorkQueue.h"

inline constexpr const char* kTNFirstBootSemaphoreName = "tavrind.firstboot_check";
// How long each helper call of the start-up may take before the daemon goes on
// without its answer. A setting ($TAVRIN_STARTUP_HELPER_TIME_LIMIT_MS) with this default.
inline constexpr std::chrono::milliseconds kTNDefaultStartupHelperTimeLimit{120000};

// Before the log handle exists: the first-boot probe and, on the first start
// since boot, the migration of old content.
void TNBootTimeWorkBeforeLog();
// After the log is open: the staging-root wipe (every start) and the
// first-boot work (first start since boot only).
void TNBootTimeWorkAfterLog();
// Registers the handler of platform events on the daemon's event queue.
void TNRegisterPlatformEventHandler(const std::shared_ptr<WorkQueue>& eventQueue);

// The time limit of each helper call made before the listener starts.
std::chrono::milliseconds TNStartupHelperTimeLimit();
// True unless this user's first-boot mark of this boot exists: the first
// start since boot. A mark of that name made by another user does not count.
bool TNIsFirstStartSinceBoot();
// Has the helper move the daemon's old content unless the migration marker
// exists; a failure is logged.
void TNMigrateOldContentIfNeeded();
// Has the helper wipe the staging root; a failure is logged.
void TNWipeStagingRoot();

// The file that marks this boot's first-boot work done. On the device (root
// "/") it is the named semaphore "/tavrind.firstboot_check", that is
// /dev/shm/sem.tavrind.firstboot_check, which lasts until the machine
// restarts. Below any other device root it is the file
// "tavrind.firstboot_check" in the daemon's data directory, naming the boot
// it was made in: a device root in a folder leaves nothing machine-wide
// behind (also when whoever used it was killed), and a mark of an earlier
// boot counts as none. Either counts only when the daemon's own user made it.
std::string TNFirstBootMarkPath();
// Whether the OS was updated since "LastBuildInfo.plist" was written.
bool is_build_upgrade();
// Writes the running system's version dictionary to "LastBuildInfo.plist".
void record_current_build_info();
// Makes the first-boot mark: the first-boot work of this boot is done.
void set_first_boot_work_completed();
// After an OS update: the code-signing cache clear, the old archive's removal,
// the helper's system-app migration and the obsolete-update clean-up, each
// failure logged; then the running build is recorded, but only when all of
// them succeeded, so that a failed step is tried again at the next start.
// False when a step failed.
bool TNRunOSUpdateWork();
// The first start since boot: OS-update work when the build changed, the
// uninstalled-app list's preflight, the developer-disk-image check, then the
// semaphore, unless the update work failed and must run again.
void TNRunFirstBootWork();
// One platform event from the event stream.
void TNHandlePlatformEvent(const PlistValue& event);

// Where the developer-disk-image tracker takes over: the first-boot check for
// a mounted image, and an image mounted at mountPath (null when the event
// named none). Both only log until the tracker exists.
void TNCheckDeveloperMount();
void TNDeveloperDiskImageMounted(const char* mountPath);
