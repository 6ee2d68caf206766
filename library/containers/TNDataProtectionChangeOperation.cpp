// The tree walk that sets protection classes: one walk over all roots, no
// links followed, never onto another volume.
#include "library/containers/TNDataProtectionChangeOperation.h"

#include <fts.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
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

// Closes the walk on every path out.
struct FtsCloser {
  // May be null, when fts_open failed; fts_close must not be given a null pointer.
  FTS* fts;
  ~FtsCloser() {
    if (fts) fts_close(fts);
  }
};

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

// *wasLocked is written on the successful returns and *error on the failing one, so a caller
// should initialize both.
bool TNDataProtectionChangeOperation::_runChangeOperationWasLocked(bool* wasLocked, TNErrorRef* error) {
  auto fm = TNFileManager::defaultManager();
  std::vector<std::string> paths;
  for (const URL& url : urls_) {
    // Roots that do not exist are left out, so a missing one is not an error. With none left there
    // is nothing to walk, and the operation succeeds.
    if (fm->itemExistsAtURL(url)) paths.push_back(url.path());
  }
  if (paths.empty()) {
    if (wasLocked) *wasLocked = false;
    return true;
  }
  std::vector<char*> argv;
  // A second loop is needed because argv points into the strings. Taking the pointers while paths
  // still grows could leave them dangling when the vector reallocates.
  for (std::string& p : paths) argv.push_back(p.data());
  argv.push_back(nullptr);

  TNErrorRef failure;
  // FTS_PHYSICAL reports links instead of following them, FTS_NOCHDIR leaves the process's working
  // directory alone, and FTS_XDEV stays on each root's volume.
  FTS* fts = fts_open(argv.data(), FTS_PHYSICAL | FTS_NOCHDIR | FTS_XDEV, nullptr);
  FtsCloser closer{fts};
  if (!fts) {
    // Saved at once, since building the message may change errno.
    int err = errno;
    failure = _CreateError(kRunFunction, __LINE__, kPOSIXErrorDomain, err, nullptr, nullptr,
                           "fts_open failed for %@ : %s", describeURLs(urls_), strerror(err));
  }

  // The type is a bit set: 3 covers directories and files, and 6 covers files alone without
  // weakening them.
  const bool directories = operationType_ & TNDataProtectionChangeTypeDirectories;
  const bool files = operationType_ & TNDataProtectionChangeTypeFiles;
  const bool neverWeaken = operationType_ & TNDataProtectionChangeTypeNeverWeaken;
  // Class 0 is not given to files. With newClass_ 0 directories get 0 and files get 3; other
  // classes go to both unchanged.
  const TNDataProtectionClass fileClass =
      newClass_ == TNDataProtectionClassNone ? TNDataProtectionClassCompleteUntilFirstUserAuthentication : newClass_;

  while (fts && !failure) {
    FTSENT* entry = fts_read(fts);
    if (!entry) {
      // fts_read returns null at the end of the walk as well as on error; errno is 0 at the end.
      if (errno != 0) {
        int err = errno;
        failure = _CreateError(kRunFunction, __LINE__, kPOSIXErrorDomain, err, nullptr, nullptr,
                               "fts_read failed for %@ : %s", describeURLs(urls_), strerror(err));
      }
      break;
    }
    // Points into memory owned by the walk and valid until the next fts_read. The predicates
    // capture this pointer, so they must not be kept beyond this entry.
    const char* path = entry->fts_path;
    TNDataProtectionClass target;
    TNFileManager::ClassPredicate predicate;
    switch (entry->fts_info) {
      // Directories are reported twice and skipped on the way in; their class is set at FTS_DP,
      // after their contents. Links, sockets, devices and the like are passed over.
      case FTS_D:
      case FTS_DEFAULT:
      case FTS_SL:
      case FTS_SLNONE:
        continue;
      case FTS_DP:
        if (!directories) continue;
        target = newClass_;
        // Returning false leaves the item alone. A directory of class 2 keeps it; any other is
        // set, even if it already has the target class. The never-weaken bit is not consulted for
        // directories.
        predicate = [path, target](int32_t current) {
          if (current == TNDataProtectionClassCompleteUnlessOpen) return false;
          TNLog(kSyslaneLevelDebug, kPredicateFunction, "Setting protection class of %s to %d", path, target);
          return true;
        };
        break;
      case FTS_F:
        if (!files) continue;
        target = fileClass;
        // With target 3, a file of class 1 is kept when the never-weaken bit is set, since 1 is
        // below 3, and changed to 3 when it is not. A file of class 4 becomes 3 either way.
        predicate = [path, target, neverWeaken](int32_t current) {
          if (current == target || current == TNDataProtectionClassCompleteUnlessOpen) return false;
          // Never weaken: a file keeps a class with a lower number (stronger
          // protection) than the target.
          if (neverWeaken && current < target) return false;
          TNLog(kSyslaneLevelDebug, kPredicateFunction, "Setting protection class of %s to %d", path, target);
          return true;
        };
        break;
      default:
        // An entry that cannot be read or examined is logged and skipped; the rest of the tree is
        // still walked.
        TNLog(kSyslaneLevelError, kRunFunction, "FTS returned error for %s : %s", path, strerror(entry->fts_errno));
        continue;
    }
    TNErrorRef setError;
    if (fm->setDataProtectionClassOfItemAtURL(URL::fileURL(path, entry->fts_info == FTS_DP), target, predicate,
                                              &setError)) {
      continue;
    }
    // EBADF concerns this item alone and does not end the walk.
    if (isPOSIXError(setError, EBADF)) {
      TNLog(kSyslaneLevelError, kRunFunction, "Ignoring failure to set protection class to %d on %@ (mode 0%o): %@",
            target, URL::fileURL(path), unsigned(entry->fts_statp ? entry->fts_statp->st_mode : 0), setError);
      continue;
    }
    // Any other error ends the walk through the loop condition. Items already handled keep their
    // new class, as nothing is rolled back.
    failure = setError;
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
