// Creating a safe harbor for the daemon, as the mobile user.
#include "helper/TNHSafeHarborManager.h"
#include "helper/TavrinHelperService.h"
#include "library/base/TNErrors.h"
#include "platform/log/Syslane.h"

// Creates the safe harbor through the shared manager in a block run as the mobile user, then
// replies with that block's error, or with null on success. The identifier arrives as an untyped
// plist value, so it is checked before it is dereferenced.
void TavrinHelperService::createSafeHarborWithIdentifier(const PlistValue& identifier, int32_t containerType,
                                                         const URL& migrateDataFrom, TNHelperErrorReply completion) {
  static const char* kFunction =
      "-[TavrinHelperService createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:completion:]";
  completion(_asMobileUser(kFunction, [&]() -> TNErrorRef {
    TNErrorRef error;
    if (!identifier.string()) {
      error = _CreateError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                           "Safe harbor identifier was not a string: %@", identifier);
    } else if (TNHSafeHarborManager::defaultManager()->fromTNH_createSafeHarborWithIdentifier(
                   *identifier.string(), containerType, migrateDataFrom, &error)) {
      return nullptr;
    }
    // Reached by both the bad identifier and the manager's failure, so one line logs either;
    // success has already returned above.
    TNLog(kSyslaneLevelError, kFunction, "Register Safe Harbor failed: %@", error);
    return error;
  }));
}
