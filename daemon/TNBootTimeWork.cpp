// Boot-time work of the daemon: the helper-backed steps, and the seam where
// the rest of the first-boot work goes.
#include "daemon/TNBootTimeWork.h"

#include <fcntl.h>
#include <semaphore.h>

#include "daemon/TNFileManager.h"
#include "daemon/TNGlobalConfiguration.h"
#include "daemon/TNHelperServiceClient.h"
#include "platform/log/Syslane.h"

// Without O_CREAT, sem_open can only find an existing semaphore and never makes one. Any failure
// to open it, not just a missing name, counts as a first start.
bool TNIsFirstStartSinceBoot() {
  sem_t* semaphore = sem_open(kTNFirstBootSemaphoreName, O_RDONLY);
  if (semaphore == SEM_FAILED) return true;
  sem_close(semaphore);
  return false;
}

void TNMigrateOldContentIfNeeded() {
  URL marker = TNGlobalConfiguration::sharedInstance()->roleUserMigrationMarkerFilePath();
  // The double negative means that work goes on only while the marker is absent.
  if (!TNFileManager::defaultManager()->itemDoesNotExistAtURL(marker)) return;
  TNLog(kSyslaneLevelNotice, "main", "Upgrade to the new home directory structure, but still some old data to move");
  TNErrorRef error;
  std::shared_ptr<TNHelperServiceClient> client = TNHelperServiceClient::init();
  // A null client counts as a failed migration. Nothing is returned to the caller, so start-up
  // carries on either way.
  if (!client || !client->migrateMobileContentWithError(&error))
    TNLog(kSyslaneLevelError, "main", "Error migrating the library directory for tavrind: %@", error);
}

void TNWipeStagingRoot() {
  TNErrorRef error;
  std::shared_ptr<TNHelperServiceClient> client = TNHelperServiceClient::init();
  if (!client || !client->wipeStagingRootWithError(&error))
    TNLog(kSyslaneLevelError, "main", "Failed to remove staging directory at %@ : %@",
          TNGlobalConfiguration::sharedInstance()->stagingRoot(), error);
}

// The probe comes first, so later starts in the same boot do not even look at the marker.
void TNBootTimeWorkBeforeLog() {
  if (TNIsFirstStartSinceBoot()) TNMigrateOldContentIfNeeded();
}

void TNBootTimeWorkAfterLog() { TNWipeStagingRoot(); }

void TNRegisterPlatformEventHandler(const std::shared_ptr<WorkQueue>&) {}
