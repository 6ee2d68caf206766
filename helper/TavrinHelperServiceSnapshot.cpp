// Building a wearable-app snapshot for the daemon, as the mobile user.
#include "helper/TNHGlimmetAppSnapshot.h"
#include "helper/TavrinHelperService.h"
#include "library/base/TNErrors.h"
#include "platform/log/Syslane.h"

// Builds the snapshot in a block run as the mobile user and replies with its result dictionary or
// an error. The block hands the dictionary out through a captured local, which is read only after
// _asMobileUser has returned.
void TavrinHelperService::createAppSnapshotWithBundleID(const PlistValue& bundleID, const URL& snapshotToURL,
                                                        bool onlyV1AppIfPresent, bool placeholderOnly,
                                                        TNHelperDictionaryReply completion) {
  static const char* kFunction =
      "-[TavrinHelperService createAppSnapshotWithBundleID:snapshotToURL:onlyV1AppIfPresent:placeholderOnly:"
      "completion:]";
  TNLog(kSyslaneLevelNotice, kFunction, "Snapshot requested for %@ to %@. V1: %d, placeholder: %d", bundleID,
        snapshotToURL.path(), onlyV1AppIfPresent ? 1 : 0, placeholderOnly ? 1 : 0);
  PlistValue result;
  TNErrorRef error = _asMobileUser(kFunction, [&]() -> TNErrorRef {
    const std::string* identifier = bundleID.string();
    if (!identifier)
      return _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                "Bundle identifier was not a string: %@", bundleID);
    TNHGlimmetAppSnapshot snapshot(*identifier, snapshotToURL, onlyV1AppIfPresent, placeholderOnly);
    TNErrorRef snapshotError;
    // A failure that left no error gets a code 4 error here, since returning null would make the
    // reply look like a success.
    if (!snapshot.createSnapshotWithError(&snapshotError))
      return snapshotError ? snapshotError
                           : _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                                "Snapshot of %@ failed without a reason", *identifier);
    // Copied out while the snapshot object still exists; it is destroyed when the block ends.
    result = PlistValue(*snapshot.resultDict());
    return nullptr;
  });
  // An error goes out with an empty value, so the caller does not get a dictionary and an error
  // together.
  completion(error ? PlistValue() : result, error);
}
