// Boot-time work of the daemon: the helper-backed steps, the first-boot work
// after a device boot (OS-update detection and its clean-up, the
// uninstalled-app list) and the platform-event handler.
#include "daemon/boot/TNBootTimeWork.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/helperclient/TNHelperServiceClient.h"
#include "daemon/registry/TNDeveloperDiskImageTracker.h"
#include "daemon/repair/TNObsoleteUpgradeCleaner.h"
#include "daemon/uninstall/TNUninstalledAppList.h"
#include "library/base/TNUtilities.h"
#include "platform/holdara/Holdara.h"
#include "platform/ipc/PiporaEvents.h"
#include "platform/log/Syslane.h"
#include "platform/root/DeviceRoot.h"
#include "platform/sysversion/SystemVersion.h"

namespace {
// Decided by the probe before the log opens, acted on after.
bool gFirstStartSinceBoot = false;

// A fresh client whose call is bounded by the start-up's time limit: the
// listener starts after these calls, and a helper that never answers must not
// keep the daemon from serving.
std::shared_ptr<TNHelperServiceClient> startupClient(TNErrorRef* error) {
  return TNHelperServiceClient::initWithTimeLimit(TNStartupHelperTimeLimit(), error);
}

enum class FirstBootMark { Absent, Ours, Foreign, EarlierBoot };

bool onTheDevice() { return TNDeviceRoot() == "/"; }

// The first line of a small file (of its first 63 bytes); "" when it cannot
// be read. Links are not followed.
std::string firstLineOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[64];
  ssize_t n;
  do {
    n = read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  std::string text = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  return text.substr(0, text.find('\n'));
}

// The kernel's identifier of the running boot; "" when it cannot be read.
std::string currentBootIdentifier() { return firstLineOf("/proc/sys/kernel/random/boot_id"); }

// Named semaphores live in a directory that every user may write to, so the
// name alone proves nothing: only one that this process's user made marks the
// boot's work done. A mark below a folder root counts only for the boot it
// names.
FirstBootMark firstBootMark(uid_t* owner) {
  const std::string path = TNFirstBootMarkPath();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return FirstBootMark::Absent;
  *owner = st.st_uid;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return FirstBootMark::Foreign;
  if (onTheDevice()) return FirstBootMark::Ours;
  return firstLineOf(path) == currentBootIdentifier() ? FirstBootMark::Ours : FirstBootMark::EarlierBoot;
}

// Below a folder root: the mark file, made exclusively, naming this boot.
// EEXIST in *err when a mark is there that is not ours.
bool makeMarkFile(int* err) {
  const std::string path = TNFirstBootMarkPath();
  uid_t owner = 0;
  if (firstBootMark(&owner) == FirstBootMark::EarlierBoot) (void)unlink(path.c_str());  // ours, of an earlier boot
  (void)TNGlobalConfiguration::sharedInstance()->dataDirectory();  // made when missing
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  const std::string text = currentBootIdentifier() + "\n";
  ssize_t n;
  do {
    n = write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  *err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  close(fd);
  // A mark without its boot would count as an earlier boot's: the next start
  // does the work again, which is safe.
  return *err == 0;
}
}  // namespace

std::chrono::milliseconds TNStartupHelperTimeLimit() {
  const char* value = getenv("TAVRIN_STARTUP_HELPER_TIME_LIMIT_MS");
  if (!value || !*value) return kTNDefaultStartupHelperTimeLimit;
  char* end = nullptr;
  errno = 0;
  long long ms = strtoll(value, &end, 10);
  if (errno != 0 || *end != '\0' || ms <= 0) return kTNDefaultStartupHelperTimeLimit;
  return std::chrono::milliseconds(ms);
}

std::string TNFirstBootMarkPath() {
  // glibc keeps the named semaphore "/name" as the file /dev/shm/sem.name.
  // Named semaphores are machine-wide: a device root in a folder keeps its
  // mark among its own files instead, so that it neither sees the machine's
  // boot state nor leaves anything behind outside itself.
  if (onTheDevice()) return std::string("/dev/shm/sem.") + kTNFirstBootSemaphoreName;
  return TNGlobalConfiguration::sharedInstance()->dataDirectoryPath().path() + "/" + kTNFirstBootSemaphoreName;
}

bool TNIsFirstStartSinceBoot() {
  uid_t owner = 0;
  switch (firstBootMark(&owner)) {
    case FirstBootMark::Ours: return false;
    case FirstBootMark::Absent: return true;
    case FirstBootMark::Foreign:
      TNLog(kSyslaneLevelWarning, "main", "Semaphore %s belongs to uid %u, not to this daemon; not trusting it",
            kTNFirstBootSemaphoreName, static_cast<unsigned>(owner));
      return true;
    case FirstBootMark::EarlierBoot: return true;
  }
  return true;
}

bool is_build_upgrade() {
  URL recordURL = TNGlobalConfiguration::sharedInstance()->dataDirectory().URLByAppendingPathComponent(
      "LastBuildInfo.plist");
  std::optional<PlistDictionary> last = TNDictionaryWithContentsOfURL(recordURL, kTNPropertyListImmutable, nullptr);
  if (!last) {
    TNLog(kSyslaneLevelNotice, "is_build_upgrade",
          "Did not find last build info; we must be upgrading from pre-8.0 or this is an erase install.");
    return true;
  }
  const PlistValue* lastBuild = last->find(kSystemVersionBuildVersionKey);
  if (!lastBuild) {
    TNLog(kSyslaneLevelError, "is_build_upgrade",
          "Could not get build version from last build info dictionary; assuming this is an upgrade");
    return true;
  }
  std::optional<PlistDictionary> current = SystemVersionCopyDictionary();
  if (!current) {
    TNLog(kSyslaneLevelError, "is_build_upgrade", "Could not get current build info; assuming this is an upgrade");
    return true;
  }
  const PlistValue* currentBuild = current->find(kSystemVersionBuildVersionKey);
  if (!currentBuild) {
    TNLog(kSyslaneLevelError, "is_build_upgrade", "Could not get current build string; assuming this is an upgrade");
    return true;
  }
  const PlistValue* lastRelease = last->find(kSystemVersionReleaseTypeKey);
  const PlistValue* currentRelease = current->find(kSystemVersionReleaseTypeKey);
  PlistValue lastReleaseValue = lastRelease ? *lastRelease : PlistValue();
  PlistValue currentReleaseValue = currentRelease ? *currentRelease : PlistValue();
  if (*lastBuild == *currentBuild) {
    TNLog(kSyslaneLevelNotice, "is_build_upgrade",
          "Current build version (%@ / %@) equal to last version recorded (%@ / %@); skipping upgrade", *currentBuild,
          currentReleaseValue, *lastBuild, lastReleaseValue);
    return false;
  }
  TNLog(kSyslaneLevelNotice, "is_build_upgrade", "Detected upgrade from %@ (%@) to %@ (%@)", *lastBuild,
        lastReleaseValue, *currentBuild, currentReleaseValue);
  return true;
}

void record_current_build_info() {
  URL recordURL = TNGlobalConfiguration::sharedInstance()->dataDirectory().URLByAppendingPathComponent(
      "LastBuildInfo.plist");
  std::optional<PlistDictionary> current = SystemVersionCopyDictionary();
  TNErrorRef error;
  if (current && TNWriteDictionaryToURL(*current, recordURL, kTNPropertyListXMLFormat, kTNDataWritingAtomic, &error)) {
    const PlistValue* build = current->find(kSystemVersionBuildVersionKey);
    TNLog(kSyslaneLevelNotice, "record_current_build_info", "Recorded current system version as %@",
          build ? *build : PlistValue());
    return;
  }
  TNLog(kSyslaneLevelError, "record_current_build_info", "Failed to write current build info to %@", recordURL.path());
}

void set_first_boot_work_completed() {
  int err = 0;
  if (onTheDevice()) {
    // Owner read and write: glibc opens a named semaphore for both, so with
    // read alone the daemon's own user could not open it again (only root
    // could), and every start would count as the first. Made exclusively, so
    // that one made first by someone else is not taken for ours.
    sem_t* semaphore = sem_open((std::string("/") + kTNFirstBootSemaphoreName).c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (semaphore != SEM_FAILED) {
      sem_close(semaphore);
      return;
    }
    err = errno;
  } else if (makeMarkFile(&err)) {
    return;
  }
  uid_t owner = 0;
  // Another start of this daemon may have finished first.
  if (err == EEXIST && firstBootMark(&owner) == FirstBootMark::Ours) return;
  TNLog(kSyslaneLevelError, "set_first_boot_work_completed", "Failed to create semaphore %s: %s",
        kTNFirstBootSemaphoreName, strerror(err));
}

bool TNRunOSUpdateWork() {
  bool succeeded = true;
  uint64_t cacheError = 1;
  if (!container_invalidate_code_signing_cache(&cacheError)) {
    TNLog(kSyslaneLevelError, "main", "Error clearing holdarad's cache: %llu",
          static_cast<unsigned long long>(cacheError));
    succeeded = false;
  }
  URL archived = TNGlobalConfiguration::sharedInstance()->dataDirectory().URLByAppendingPathComponent(
      "ArchivedApplications.plist");
  (void)TNFileManager::defaultManager()->removeItemAtURL(archived, nullptr);  // an old layout's file; failure ignored
  TNErrorRef error;
  std::shared_ptr<TNHelperServiceClient> client = startupClient(&error);
  if (!client || !client->migrateSystemAppDataWithError(&error)) {
    TNLog(kSyslaneLevelError, "main", "Failed migrating old system app containers in the helper service: %@", error);
    succeeded = false;
  }
  TNErrorRef cleanError;
  if (!TNObsoleteUpgradeCleaner().cleanUpgradesWithError(&cleanError)) {
    TNLog(kSyslaneLevelError, "main", "Failed to clean up obsolete upgrades: %@", cleanError);
    succeeded = false;
  }
  if (succeeded) {
    record_current_build_info();
  } else {
    TNLog(kSyslaneLevelNotice, "main", "Not recording the current build: the update work runs again at the next start");
  }
  return succeeded;
}

void TNRunFirstBootWork() {
  TNLog(kSyslaneLevelNotice, "main", "Reboot detected");
  bool updateWorkDone = !is_build_upgrade() || TNRunOSUpdateWork();
  TNUninstalledAppList::sharedList()->preflightUninstalledMap();
  TNCheckDeveloperMount();
  if (updateWorkDone) set_first_boot_work_completed();
}

void TNMigrateOldContentIfNeeded() {
  URL marker = TNGlobalConfiguration::sharedInstance()->roleUserMigrationMarkerFilePath();
  if (!TNFileManager::defaultManager()->itemDoesNotExistAtURL(marker)) return;
  TNLog(kSyslaneLevelNotice, "main", "Upgrade to the new home directory structure, but still some old data to move");
  TNErrorRef error;
  std::shared_ptr<TNHelperServiceClient> client = startupClient(&error);
  if (!client || !client->migrateMobileContentWithError(&error))
    TNLog(kSyslaneLevelError, "main", "Error migrating the library directory for tavrind: %@", error);
}

void TNWipeStagingRoot() {
  TNErrorRef error;
  std::shared_ptr<TNHelperServiceClient> client = startupClient(&error);
  if (!client || !client->wipeStagingRootWithError(&error))
    TNLog(kSyslaneLevelError, "main", "Failed to remove staging directory at %@ : %@",
          TNGlobalConfiguration::sharedInstance()->stagingRoot(), error);
}

void TNBootTimeWorkBeforeLog() {
  gFirstStartSinceBoot = TNIsFirstStartSinceBoot();
  if (gFirstStartSinceBoot) TNMigrateOldContentIfNeeded();
}

void TNBootTimeWorkAfterLog() {
  TNWipeStagingRoot();
  if (gFirstStartSinceBoot) TNRunFirstBootWork();
}

void TNHandlePlatformEvent(const PlistValue& event) {
  TNLog(kSyslaneLevelNotice, "main_block_invoke", "event: %@", event);
  const PlistDictionary* dictionary = event.dictionary();
  if (!dictionary) {
    TNLog(kSyslaneLevelError, "main_block_invoke", "event is not a dictionary");
    return;
  }
  const std::string* name = dictionary->string(kPiporaEventKeyName);
  if (!name) {
    TNLog(kSyslaneLevelError, "main_block_invoke", "event has no name");
    return;
  }
  if (strcmp(name->c_str(), "com.corvane.mobile.disk_image_mounted") != 0) return;
  TNLog(kSyslaneLevelNotice, "main_block_invoke", "Got developer image mounted notification.");
  const PlistDictionary* userInfo = dictionary->dictionary(kPiporaEventKeyUserInfo);
  if (!userInfo) {
    TNLog(kSyslaneLevelError, "main_block_invoke", "userInfo is not a dictionary");
    return;
  }
  const std::string* mountPath = userInfo->string("DiskImageMountPath");
  TNDeveloperDiskImageMounted(mountPath ? mountPath->c_str() : nullptr);
}

// The tracker is missing when its queues got no thread; the start-up and
// the event go on without it (the next use tries to make it again), so that
// the first-boot work still ends and is not redone at every restart.
void TNCheckDeveloperMount() {
  std::shared_ptr<TNDeveloperDiskImageTracker> tracker = TNDeveloperDiskImageTracker::sharedTracker();
  if (!tracker) {
    TNLog(kSyslaneLevelError, "main", "No developer disk image tracker; not checking for a mounted developer disk image");
    return;
  }
  tracker->checkDeveloperMount();
}

void TNDeveloperDiskImageMounted(const char* mountPath) {
  std::shared_ptr<TNDeveloperDiskImageTracker> tracker = TNDeveloperDiskImageTracker::sharedTracker();
  if (!tracker) {
    TNLog(kSyslaneLevelError, "main", "No developer disk image tracker; ignoring the disk image mounted at %s",
          mountPath ? mountPath : "(no path)");
    return;
  }
  tracker->imageMounted(mountPath);
}

void TNRegisterPlatformEventHandler(const std::shared_ptr<WorkQueue>& eventQueue) {
  TNErrorRef error;
  if (!PiporaSetEventStreamHandler("com.corvane.cryerd.matching", eventQueue,
                                   [](const PlistDictionary& event) { TNHandlePlatformEvent(PlistValue(event)); },
                                   &error))
    TNLog(kSyslaneLevelError, "main", "Failed to register for platform events: %@", error);
}
