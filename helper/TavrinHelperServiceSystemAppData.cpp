// Moving the old data of built-in apps into their data containers, as the
// mobile user.
#include "helper/TNSystemAppDataContainerMigrator.h"
#include "helper/TavrinHelperService.h"
#include "library/base/TNErrors.h"

// Runs the migrator inside _asMobileUser and passes the error that call returns straight to the
// completion, so the reply follows the work. The block yields null on success, otherwise error 109
// with the migrator's own error as its underlying cause.
void TavrinHelperService::migrateSystemAppDataWithCompletion(TNHelperErrorReply completion) {
  static const char* kFunction = "-[TavrinHelperService migrateSystemAppDataWithCompletion:]";
  completion(_asMobileUser(kFunction, [&]() -> TNErrorRef {
    TNSystemAppDataContainerMigrator migrator;
    TNErrorRef error;
    if (migrator.performMigrationWithError(&error)) return nullptr;
    return _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 109, error, nullptr,
                              "Failed to migrate data from old system app containers into container manager: %@",
                              error);
  }));
}
