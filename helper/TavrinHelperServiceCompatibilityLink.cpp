// The link from a user app's data container to its bundle, made or removed
// as the mobile user.
#include "helper/TavrinHelperService.h"
#include "library/base/TNErrors.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"

// Replies with the outcome of one block run as the mobile user: it checks the identifier, looks up
// the app's data container, then its bundle container, and asks the data container for the link. A
// failed check or lookup ends the block with code 25 or 26, and the lookup's own error is kept as
// the cause.
void TavrinHelperService::makeSymlinkFromAppDataContainerToBundleForIdentifier(const PlistValue& identifierValue,
                                                                               TNHelperErrorReply completion) {
  static const char* kFunction =
      "-[TavrinHelperService makeSymlinkFromAppDataContainerToBundleForIdentifier:completion:]";
  // The argument is evaluated first, so completion runs on the calling thread once the work is
  // over; if the work throws, completion is not called here and the request frame can still send
  // the one reply.
  completion(_asMobileUser(kFunction, [&]() -> TNErrorRef {
    const std::string* identifier = identifierValue.string();
    if (!identifier)
      return _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                "Bundle identifier was not a string: %@", identifierValue);
    TNErrorRef lookupError;
    std::shared_ptr<TNDataContainer> dataContainer = TNDataContainer::containerWithIdentifier(
        *identifier, TNContainerContentClassAppData, false, nullptr, &lookupError);
    if (!dataContainer)
      return _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 26, lookupError, nullptr,
                                "Failed to get app data container with identifier %@", *identifier);
    // Cleared so that an error left by the first lookup cannot appear as the cause of a failed
    // second one.
    lookupError = nullptr;
    std::shared_ptr<TNBundleContainer> bundleContainer =
        TNBundleContainer::appBundleContainerWithIdentifier(*identifier, false, nullptr, &lookupError);
    if (!bundleContainer)
      return _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 26, lookupError, nullptr,
                                "Failed to find app bundle container with identifier %@", *identifier);
    // May be null; a missing bundle, a placeholder or another bundle type gets no link, and the
    // request still succeeds.
    const std::shared_ptr<TNExecutableBundle>& bundle = bundleContainer->bundle();
    // Link failures are only logged: the daemon has nothing to do about them.
    if (bundle && bundle->bundleType() == TNBundleTypeUserApp && !bundle->isPlaceholder())
      dataContainer->makeSymlinkToBundleInContainerIfNeeded(bundleContainer);
    return nullptr;
  }));
}
