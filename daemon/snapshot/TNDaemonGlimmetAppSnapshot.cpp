// Forwarding a wearable-app snapshot to the helper under the reading lock.
#include "daemon/snapshot/TNDaemonGlimmetAppSnapshot.h"

#include "library/base/TNErrors.h"
#include "library/base/installation_locks.h"
#include "library/helperclient/TNHelperServiceClient.h"
#include "platform/log/Syslane.h"

// Asks the helper for the snapshot under the app's reading lock and releases the lock before
// looking at the answer, so success and failure share one unlock. The identifierLocked flag
// follows the lock, and the destructor unlocks only when an exception skipped the normal release.
TNDaemonGlimmetAppSnapshot::~TNDaemonGlimmetAppSnapshot() {
  if (identifierLocked()) unlock_identifier(bundleID());
}

bool TNDaemonGlimmetAppSnapshot::createSnapshotWithError(TNErrorRef* error) {
  static const char* kFunction = "-[TNGlimmetAppSnapshot createSnapshotWithError:]";
  lock_identifier_for_reading(bundleID());
  setIdentifierLocked(true);
  TNErrorRef helperError;
  std::optional<PlistDictionary> result;
  // A missing client only sets an error here; returning at once would skip the unlock below.
  if (std::shared_ptr<TNHelperServiceClient> client = TNHelperServiceClient::init()) {
    result = client->createAppSnapshotWithBundleID(bundleID(), destURL(), onlyV1(), placeholderOnly(), &helperError);
  } else {
    helperError = _CreateError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                               "Failed to connect to the helper service");
  }
  unlock_identifier(bundleID());
  // Cleared after the unlock, or the destructor would release the same lock a second time.
  setIdentifierLocked(false);
  if (result) {
    setResultDict(std::move(result));
    return true;
  }
  // The client must never get a reply with neither a result nor an error.
  if (!helperError)
    helperError = _CreateError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                               "The helper service gave no answer");
  TNLog(kSyslaneLevelError, kFunction, "Error from helper service creating app snapshot: %@", helperError);
  TNSetError(error, helperError);
  return false;
}
