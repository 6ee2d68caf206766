// The tree walk that sets protection classes: the roots one after the other,
// no links followed, never onto another volume, without recursion and with a
// bounded number of descriptors however deep a tree is.
#include "library/containers/TNDataProtectionChangeOperation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "platform/fileops/FileTreeWalk.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistValue.h"

namespace {

constexpr const char* kRunFunction = "-[TNDataProtectionChangeOperation _runChangeOperationWasLocked:withError:]";
constexpr const char* kPredicateFunction = "__74-[TNDataProtectionChangeOperation _runChangeOperationWasLocked:withError:]_block_invoke";

// "%@" of the root list, as the URL array prints.
PlistArray describeURLs(const std::vector<URL>& urls) {
  PlistArray list;
  for (const URL& url : urls) list.push_back(url.absoluteString());
  return list;
}

// A null error matches no code, so callers need not check for one first.
bool isPOSIXError(const TNErrorRef& error, int code) {
  return error && error->domain() == kPOSIXErrorDomain && error->code() == code;
}

}  // namespace

std::shared_ptr<TNDataProtectionChangeOperation> TNDataProtectionChangeOperation::dataProtectionChangeOperationForURLs(
    std::vector<URL> urls, TNDataProtectionClass newClass, TNDataProtectionChangeType changeType) {
  return std::make_shared<TNDataProtectionChangeOperation>(std::move(urls), newClass, changeType);
}

std::shared_ptr<TNDataProtectionChangeOperation> TNDataProtectionChangeOperation::dataProtectionChangeOperationForURL(
    const URL& url, TNDataProtectionClass newClass, TNDataProtectionChangeType changeType) {
  return dataProtectionChangeOperationForURLs({url}, newClass, changeType);
}

TNDataProtectionChangeOperation::TNDataProtectionChangeOperation(std::vector<URL> urls, TNDataProtectionClass newClass,
                                                                 TNDataProtectionChangeType changeType)
    : urls_(std::move(urls)), newClass_(newClass), operationType_(changeType) {}

bool TNDataProtectionChangeOperation::_runChangeOperationWasLocked(bool* wasLocked, TNErrorRef* error) {
  auto fm = TNFileManager::defaultManager();
  std::vector<std::string> paths;
  for (const URL& url : urls_) {
    if (fm->itemExistsAtURL(url)) paths.push_back(url.path());
  }
  if (paths.empty()) {
    if (wasLocked) *wasLocked = false;
    return true;
  }
  TNErrorRef failure;
  const bool directories = operationType_ & TNDataProtectionChangeTypeDirectories;
  const bool files = operationType_ & TNDataProtectionChangeTypeFiles;
  const bool neverWeaken = operationType_ & TNDataProtectionChangeTypeNeverWeaken;
  const TNDataProtectionClass fileClass =
      newClass_ == TNDataProtectionClassNone ? TNDataProtectionClassCompleteUntilFirstUserAuthentication : newClass_;

  FileTreeWalkOptions options;
  options.sameDevice = true;
  auto visit = [&](const FileTreeEntry& entry) {
    const std::string path = entry.path;
    TNDataProtectionClass target;
    TNFileManager::ClassPredicate predicate;
    switch (entry.kind) {
      case FileTreeEntry::Kind::DirectoryPreorder:
        return FileTreeAction::Continue;
      case FileTreeEntry::Kind::DirectoryPostorder:
        if (!directories) return FileTreeAction::Continue;
        target = newClass_;
        predicate = [path, target](int32_t current) {
          if (current == TNDataProtectionClassCompleteUnlessOpen) return false;
          TNLog(kSyslaneLevelDebug, kPredicateFunction, "Setting protection class of %s to %d", path.c_str(), target);
          return true;
        };
        break;
      case FileTreeEntry::Kind::NonDirectory:
        if (!S_ISREG(entry.status.st_mode) || !files) return FileTreeAction::Continue;
        target = fileClass;
        predicate = [path, target, neverWeaken](int32_t current) {
          if (current == target || current == TNDataProtectionClassCompleteUnlessOpen) return false;
          // Never weaken: a file keeps a class with a lower number (stronger
          // protection) than the target.
          if (neverWeaken && current < target) return false;
          TNLog(kSyslaneLevelDebug, kPredicateFunction, "Setting protection class of %s to %d", path.c_str(), target);
          return true;
        };
        break;
      default:
        TNLog(kSyslaneLevelError, kRunFunction, "FTS returned error for %s : %s", path.c_str(), strerror(entry.error));
        return FileTreeAction::Continue;
    }
    TNErrorRef setError;
    // Reached from the held directory: a path of any length, and no link on the way.
    if (fm->setDataProtectionClassOfItemNamed(entry.parentFD, entry.name, path, target, predicate, &setError))
      return FileTreeAction::Continue;
    if (isPOSIXError(setError, EBADF)) {
      TNLog(kSyslaneLevelError, kRunFunction, "Ignoring failure to set protection class to %d on %@ (mode 0%o): %@",
            target, URL::fileURL(path), unsigned(entry.status.st_mode), setError);
      return FileTreeAction::Continue;
    }
    failure = setError;
    return FileTreeAction::Stop;
  };
  for (const std::string& root : paths) {
    if (FileTreeWalk(root, options, visit) != 0) {
      int err = errno;
      if (err == ESTALE) {
        failure = _CreateError(kRunFunction, __LINE__, kPOSIXErrorDomain, err, nullptr, nullptr,
                               "fts_read failed for %@ : %s", describeURLs(urls_), strerror(err));
      } else {
        // A root that went away since it was seen, as a walk reports it.
        TNLog(kSyslaneLevelError, kRunFunction, "FTS returned error for %s : %s", root.c_str(), strerror(err));
      }
    }
    if (failure) break;
  }

  if (!failure) {
    if (wasLocked) *wasLocked = false;
    return true;
  }
  // A locked device refuses class changes: the rest of the tree stays as it
  // is and the caller is told, but nothing failed.
  if (isPOSIXError(failure, EPERM)) {
    if (wasLocked) *wasLocked = true;
    return true;
  }
  TNSetError(error, failure);
  return false;
}

void TNDataProtectionChangeOperation::performChangeOperation() {
  bool wasLocked = false;
  TNErrorRef error;
  if (!_runChangeOperationWasLocked(&wasLocked, &error)) {
    TNLog(kSyslaneLevelNotice, "-[TNDataProtectionChangeOperation performChangeOperation]",
          "Operation to update protection classes for %@ to class %d failed with error %@", describeURLs(urls_),
          newClass_, error);
  }
  // Runs after success and failure alike, when the walk is already closed. A locked device arrives
  // as true with a null error, a real failure as false with the error.
  if (completionBlock_) completionBlock_(wasLocked, error);
}
