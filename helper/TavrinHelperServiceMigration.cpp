// Moving the daemon's old data and logs from the mobile user's home into the
// daemon's own, handing them to the daemon's user, and the migration marker.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "helper/TNHFileSupport.h"
#include "helper/TavrinHelperService.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/sysversion/SystemVersion.h"

uint64_t TavrinHelperService::_changeOwnerTo(uint32_t id, const URL& url) {
  static const char* kFunction = "-[TavrinHelperService _changeOwnerTo:atURL:]";
  uint64_t failures = 0;
  // By descriptor: the tree came from a directory another user could change,
  // and a path resolved twice could lead a root chown elsewhere.
  TNErrorRef walkError;
  bool walked = TNFileManager::defaultManager()->_traverseDirectory(
      url, &walkError, [&](const TNWalkEntry& entry, TNErrorRef*) {
        if (entry.kind == TNWalkEntry::Kind::DirectoryPostorder) return true;
        if (fchownat(entry.fd, "", id, id, AT_EMPTY_PATH) != 0) {
          TNLog(kSyslaneLevelError, kFunction, "Failed to lchown %s : %s", entry.path.c_str(), strerror(errno));
          ++failures;
        }
        return true;
      });
  if (!walked) {
    TNLog(kSyslaneLevelError, kFunction, "FTS returned error for %s : %s", url.path().c_str(),
          walkError ? walkError->descriptionText().c_str() : "unknown error");
    ++failures;
  }
  return failures;
}

bool TavrinHelperService::_moveAndUpdateOwnershipFromURL(const URL& from, const URL& to, TNErrorRef* error) {
  static const char* kFunction = "-[TavrinHelperService _moveAndUpdateOwnershipFromURL:toURL:withError:]";
  std::shared_ptr<TNFileManager> fm = TNFileManager::defaultManager();
  if (!fm->itemDoesNotExistAtURL(to)) return true;
  // Nothing to move is not an ownership failure.
  if (fm->itemDoesNotExistAtURL(from)) return true;
  TNLog(kSyslaneLevelNotice, kFunction,
        "Probably the first upgrade to the new home directory structure. Moving %@ to %@", from.path(), to.path());
  TNErrorRef moveError;
  if (!TNHMoveItemNoFollow(from, to, TNHMissingSource::IsFine, &moveError)) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, moveError, nullptr,
                                         "Failed to move data directory into tavrind's home directory"));
    return false;
  }
  uint64_t failures = _changeOwnerTo(TNGlobalConfiguration::sharedInstance()->uid(), to);
  if (failures > 0) {
    // The data is in place; only its owner is wrong, which the log shows.
    (void)_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 109, nullptr, nullptr,
                             "%llu errors changing ownership for tavrind at %@",
                             static_cast<unsigned long long>(failures), to.path());
  }
  return true;
}

void TavrinHelperService::_writeMigrationFileToDiskAtURL(const URL& url) {
  static const char* kFunction = "-[TavrinHelperService _writeMigrationFileToDiskAtURL:]";
  std::string build = "Unknown";
  if (std::optional<PlistDictionary> version = SystemVersionCopyDictionary()) {
    if (const std::string* b = version->string(kSystemVersionBuildVersionKey)) build = *b;
  }
  PlistDictionary marker;
  marker.set("TNHMigrationVersionNumber", build);
  marker.set("TNHMigrationTime", TNFormat("%@", PlistValue(PlistDate::now())));
  if (PlistWriteFile(PlistValue(marker), url.path(), PlistFormat::XML, nullptr)) {
    TNLog(kSyslaneLevelNotice, kFunction, "Migration successfully completed. Writing file at %@", url);
  } else {
    TNLog(kSyslaneLevelError, kFunction, "Failed to write migration file at %@ : %@", url.path(), nullptr);
  }
}

void TavrinHelperService::migrateMobileContentWithCompletion(TNHelperErrorReply completion) {
  static const char* kFunction = "-[TavrinHelperService migrateMobileContentWithCompletion:]";
  std::shared_ptr<TNGlobalConfiguration> config = TNGlobalConfiguration::sharedInstance();
  std::shared_ptr<TNFileManager> fm = TNFileManager::defaultManager();

  // A data directory left behind must be tried again: no marker then.
  TNErrorRef replyError;
  bool dataMoved = _moveAndUpdateOwnershipFromURL(config->oldDataDirectoryPath(), config->dataDirectoryPath(),
                                                  &replyError);

  bool logsDone = false;
  TNErrorRef listError;
  URL oldLogs = config->oldLoggingPath();
  std::optional<std::vector<URL>> items = fm->urlsForItemsInDirectoryAtURL(oldLogs, true, &listError);
  if (items) {
    URL logDirectory = config->logDirectory();
    for (const URL& item : *items) {
      TNErrorRef itemError;  // logged where it was made; the next item goes on
      (void)_moveAndUpdateOwnershipFromURL(
          item, logDirectory.URLByAppendingPathComponent(item.lastPathComponent(), item.hasDirectoryPath()),
          &itemError);
    }
    logsDone = true;
  } else if (listError && listError->domain() == kPOSIXErrorDomain && listError->code() == ENOENT) {
    logsDone = true;
  } else {
    TNErrorRef error = _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 109, listError, nullptr,
                                          "Failed to get items for deletion: %@ : %@", oldLogs.path(), listError);
    if (!replyError) replyError = error;
  }

  TNErrorRef ignored;  // a leftover old directory does no harm
  if (logsDone) (void)TNHRemoveItemNoFollow(oldLogs, &ignored);
  (void)TNHRemoveItemNoFollow(config->oldArchiveDirectory(), &ignored);

  if (logsDone && dataMoved) {
    // The daemon's user must be able to write its own data directory.
    TNHEnsureDirectoryOwnedBy(config->dataDirectoryPath(), config->uid(), config->gid(), kFunction);
    _writeMigrationFileToDiskAtURL(config->roleUserMigrationMarkerFilePath());
  }
  completion(replyError);
}
