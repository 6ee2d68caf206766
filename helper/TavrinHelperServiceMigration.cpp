// Moving the daemon's old data and logs from the mobile user's home into the
// daemon's own, handing them to the daemon's user, and the migration marker.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "helper/TNHFileSupport.h"
#include "helper/TavrinHelperService.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/sysversion/SystemVersion.h"

namespace {

// The error number's text for a POSIX error, else the error's message.
std::string failureText(const TNErrorRef& error) {
  if (!error) return "unknown error";
  if (error->domain() == kPOSIXErrorDomain) return strerror(static_cast<int>(error->code()));
  const std::string* message = error->localizedDescription();
  return message ? *message : error->descriptionText();
}

}  // namespace

uint64_t TavrinHelperService::_changeOwnerTo(uint32_t id, const URL& url) {
  static const char* kFunction = "-[TavrinHelperService _changeOwnerTo:atURL:]";
  uint64_t failures = 0;
  // The tree comes from a directory its old owner can still change. The walk
  // holds every item by descriptor and gives each directory its new owner
  // before reading it; what cannot be re-owned is counted and the walk goes on.
  TNWalkOptions options;
  options.refuseSpecialFiles = false;
  options.stopAtErrors = false;
  std::optional<uid_t> sourceOwner;
  TNErrorRef walkError;
  bool walked = TNFileManager::defaultManager()->_traverseDirectory(
      url, options, &walkError, [&](const TNWalkEntry& entry, TNErrorRef*) {
        if (entry.kind == TNWalkEntry::Kind::DirectoryPostorder) return true;
        if (entry.kind == TNWalkEntry::Kind::Error) {
          TNLog(kSyslaneLevelError, kFunction, "FTS returned error for %s : %s", entry.path.c_str(),
                failureText(entry.failure).c_str());
          ++failures;
          return true;
        }
        // The root comes first: its owner is the one the content came from.
        if (!sourceOwner) sourceOwner = entry.status.st_uid;
        // Another user's file, or one with a name elsewhere, would be handed
        // to the daemon's user along with the old owner's content.
        if (entry.status.st_uid != *sourceOwner && entry.status.st_uid != 0) {
          TNLog(kSyslaneLevelError, kFunction, "Not changing the owner of %s: it belongs to uid %u, not to uid %u",
                entry.path.c_str(), static_cast<unsigned>(entry.status.st_uid), static_cast<unsigned>(*sourceOwner));
          ++failures;
          return true;
        }
        if (!S_ISDIR(entry.status.st_mode) && entry.status.st_nlink > 1) {
          TNLog(kSyslaneLevelError, kFunction, "Not changing the owner of %s: it has %llu hard links",
                entry.path.c_str(), static_cast<unsigned long long>(entry.status.st_nlink));
          ++failures;
          return true;
        }
        if (fchownat(entry.fd, "", id, id, AT_EMPTY_PATH) != 0) {
          TNLog(kSyslaneLevelError, kFunction, "Failed to lchown %s : %s", entry.path.c_str(), strerror(errno));
          ++failures;
        }
        return true;
      });
  if (!walked) {
    TNLog(kSyslaneLevelError, kFunction, "fts_open failed for %@ : %s", url.path(), failureText(walkError).c_str());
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
