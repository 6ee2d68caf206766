// The parallel placeholder's installation stage.
#include "daemon/install/TNInstallableParallelPlaceholder.h"

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "platform/log/Syslane.h"

namespace {

constexpr const char* kInstallationFunction = "-[TNInstallableParallelPlaceholder performInstallationWithError:]";
// Beside the placeholder directory in the bundle container, for the length
// of one replacement: the new placeholder before it takes the place, and the
// earlier one after it left it.
constexpr const char* kIncomingSuffix = ".incoming";
constexpr const char* kOutgoingSuffix = ".outgoing";

// The caller passes its own __LINE__, so the error records where the move failed, not this helper.
// Every error built here has code 20 and carries the file manager's error as its underlying cause.
TNErrorRef moveFailure(int32_t line, const TNErrorRef& underlying, const URL& from, const URL& to) {
  PlistDictionary legacy = TNLegacyInfo("ApplicationMoveFailed");
  return _CreateAndLogError(kInstallationFunction, line, TNInstallerErrorDomain, 20, underlying, &legacy,
                            "Could not move %@ to %@", from, to);
}

}  // namespace

bool TNInstallableParallelPlaceholder::performInstallationWithError(TNErrorRef* error) {
  TNLog(kSyslaneLevelNotice, kInstallationFunction, "Installing parallel placeholder");
  _reportProgress("InstallingApplication", 60);
  const URL placeholderURL = bundle()->bundleURL();
  const std::shared_ptr<TNBundleContainer>& existing = existingBundleContainer();
  const URL containerURL = existing ? existing->containerURL() : URL();
  if (containerURL.empty()) {
    PlistDictionary legacy = TNLegacyInfo("ApplicationMoveFailed");
    TNSetError(error, _CreateAndLogError(kInstallationFunction, __LINE__, TNInstallerErrorDomain, 20, nullptr, &legacy,
                                         "Could not create placeholder URL for %@", placeholderURL));
    return false;
  }
  const std::shared_ptr<TNExecutableBundle> installed = existing->bundle();
  if (!installed) {
    TNSetError(error, _CreateAndLogError(kInstallationFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "No installed app in %@ to install a parallel placeholder beside",
                                         containerURL.path()));
    return false;
  }

  const URL destination = containerURL.URLByAppendingPathComponent(kTNParallelPlaceholderDirectoryName, true);
  const URL incoming = URL::fileURL(destination.path() + kIncomingSuffix, true);
  const URL outgoing = URL::fileURL(destination.path() + kOutgoingSuffix, true);
  auto fileManager = TNFileManager::defaultManager();
  // What an interrupted replacement left behind.
  (void)fileManager->removeItemAtURL(incoming, nullptr);
  (void)fileManager->removeItemAtURL(outgoing, nullptr);

  // The new placeholder is in the container before the earlier one goes: a
  // failure on the way leaves the earlier one where it was.
  TNErrorRef moveError;
  if (!_moveItemAtURL(placeholderURL, incoming, &moveError)) {
    TNSetError(error, moveFailure(__LINE__, moveError, placeholderURL, destination));
    return false;
  }
  const bool hadEarlier = fileManager->itemExistsAtURL(destination);
  if (hadEarlier && !_moveItemAtURL(destination, outgoing, &moveError)) {
    (void)fileManager->removeItemAtURL(incoming, nullptr);
    TNSetError(error, moveFailure(__LINE__, moveError, placeholderURL, destination));
    return false;
  }
  if (!_moveItemAtURL(incoming, destination, &moveError)) {
    TNErrorRef restoreError;
    if (hadEarlier && !_moveItemAtURL(outgoing, destination, &restoreError))
      TNLog(kSyslaneLevelError, kInstallationFunction, "Could not put the earlier parallel placeholder back at %@ : %@",
            destination.path(), restoreError);
    (void)fileManager->removeItemAtURL(incoming, nullptr);
    TNSetError(error, moveFailure(__LINE__, moveError, placeholderURL, destination));
    return false;
  }
  TNErrorRef removeError;
  if (hadEarlier && !fileManager->removeItemAtURL(outgoing, &removeError))
    TNLog(kSyslaneLevelError, kInstallationFunction, "Failed to remove the earlier parallel placeholder at %@ : %@",
          outgoing.path(), removeError);

  // From here on the installable describes the installed app.
  setBundle(installed);
  setBundleContainer(existing);
  return _setChildBundlesOfBundle(*installed, error);
}

bool TNInstallableParallelPlaceholder::_moveItemAtURL(const URL& from, const URL& to, TNErrorRef* error) {
  return TNFileManager::defaultManager()->moveItemAtURL(from, to, error);
}
