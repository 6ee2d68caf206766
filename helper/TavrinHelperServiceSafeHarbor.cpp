// Creating a safe harbor for the daemon, as the mobile user, then handing it
// to the daemon's user.
#include <sys/stat.h>

#include "helper/TNHSafeHarborManager.h"
#include "helper/TNHThreadFunctionParams.h"
#include "helper/TavrinHelperService.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/containers/TNDataContainer.h"
#include "platform/log/Syslane.h"

namespace {

constexpr const char* kFunction =
    "-[TavrinHelperService createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:completion:]";

// A first look, as root, changing nothing: the staged directory's items go
// over to the daemon's user with the new container, so each must be the
// mobile user's own, and a plain file, folder or link. A directory that
// cannot be walked is left to the creation, which refuses it with its reason.
TNErrorRef refusalOfStagedItems(const URL& staged, uint32_t mobileUID) {
  TNWalkOptions options;
  options.refuseSpecialFiles = false;
  options.stopAtErrors = false;
  TNErrorRef refusal;
  TNErrorRef walkError;
  (void)TNFileManager::defaultManager()->_traverseDirectory(
      staged, options, &walkError, [&](const TNWalkEntry& entry, TNErrorRef*) {
        if (entry.kind == TNWalkEntry::Kind::DirectoryPostorder || entry.kind == TNWalkEntry::Kind::Error) return true;
        const char* why = entry.kind == TNWalkEntry::Kind::Special ? "which is no file, folder or link"
                          : entry.status.st_uid != mobileUID          ? "which is not the mobile user's"
                                                                      : nullptr;
        if (!why) return true;
        refusal = _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                     "Safe harbor directory %@ holds %@, %s", staged.path(), entry.path, why);
        return false;
      });
  return refusal;
}

// The new safe harbor, made by the mobile user, becomes the daemon's user's
// like every other data container, so that the daemon, which may not change
// another user's folders, can list, adopt and remove it. Only the mobile
// user's own items go over (a file of the mobile user's with other names
// elsewhere is still only that user's); each folder changes owner before it
// is read, so the mobile user cannot add to it meanwhile.
TNErrorRef handOverSafeHarbor(const std::string& identifier, int32_t type, uint32_t mobileUID) {
  TNErrorRef lookupError;
  std::shared_ptr<TNDataContainer> container =
      TNDataContainer::containerWithIdentifier(identifier, type, false, nullptr, &lookupError);
  if (!container)
    return _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 21, lookupError, nullptr,
                              "Failed to find the new safe harbor with identifier %@ of type %ld: %@", identifier,
                              static_cast<long>(type), lookupError);
  std::shared_ptr<TNGlobalConfiguration> config = TNGlobalConfiguration::sharedInstance();
  TNOwnershipWalkGuard guard;
  guard.changesMustSucceed = true;
  guard.accept = [&](const TNWalkEntry& entry, TNErrorRef* refused) {
    if (entry.status.st_uid == mobileUID || entry.status.st_uid == config->uid()) return true;
    TNSetError(refused, TNError::posix(EPERM, TNFormat("%s is another user's", entry.path.c_str())));
    return false;
  };
  TNErrorRef walkError;
  if (TNFileManager::defaultManager()->standardizeOwnershipAtURL(container->containerURL(), config->uid(),
                                                                  config->gid(), false, true, guard, &walkError))
    return nullptr;
  // Left as it is: what was not handed over is still the mobile user's, and
  // root does not remove a tree that user may still change.
  return _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 21, walkError, nullptr,
                            "Failed to hand safe harbor container %@ to the daemon's user %u: %@",
                            container->containerURL().path(), config->uid(), walkError);
}

}  // namespace

void TavrinHelperService::createSafeHarborWithIdentifier(const PlistValue& identifier, int32_t containerType,
                                                         const URL& migrateDataFrom, TNHelperErrorReply completion) {
  std::optional<uint32_t> mobileUID = getCurrentMobileUserId();
  // Only for a directory the creation would take: the others keep their own refusal.
  if (mobileUID && identifier.string() &&
      TNSafeHarborManager::stagedDirectoryIsInsideStagingDirectory(migrateDataFrom)) {
    if (TNErrorRef refused = refusalOfStagedItems(migrateDataFrom, *mobileUID)) {
      completion(refused);
      return;
    }
  }
  TNErrorRef error = _asMobileUser(kFunction, [&]() -> TNErrorRef {
    TNErrorRef error;
    if (!identifier.string()) {
      error = _CreateError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                           "Safe harbor identifier was not a string: %@", identifier);
    } else if (TNHSafeHarborManager::defaultManager()->fromTNH_createSafeHarborWithIdentifier(
                   *identifier.string(), containerType, migrateDataFrom, &error)) {
      return nullptr;
    }
    TNLog(kSyslaneLevelError, kFunction, "Register Safe Harbor failed: %@", error);
    return error;
  });
  // The work ran only with a known mobile user.
  if (!error) error = handOverSafeHarbor(*identifier.string(), containerType, *mobileUID);
  completion(error);
}
