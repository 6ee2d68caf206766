// The file manager: every file-system change of the library goes through here.
#include "library/base/TNFileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "library/base/TNErrors.h"
#include "platform/dataprotection/DataProtection.h"
#include "platform/fileops/CopyFile.h"
#include "platform/fileops/MakePath.h"
#include "platform/fileops/ReadLink.h"
#include "platform/fileops/RemoveFile.h"
#include "platform/log/Syslane.h"

// Carries out the library's file-system work through POSIX calls and platform helpers, turning
// each failing step into an error value. Removal, copying, moving, listing, links and protection
// classes report plain POSIX errors that are not logged; temporary directories, bundle attributes
// and store capture report logged installer errors, usually with the POSIX error beneath. Moving
// falls back on copying and removing, and store capture runs on the "if exists" forms of copy and
// move. Attribute names get the namespace prefix on writing and reading alike, so both sides meet
// at the same name. The methods keep no state between calls.
std::string TNXattrName(const char* name) { return std::string(kTNXattrNamespace) + name; }

namespace {

// The four store metadata items, in the order they are captured, with the
// legacy failure name of each.
struct StoreItem {
  const char* name;
  const char* legacyName;
};
constexpr StoreItem kStoreItems[] = {
    {"Manifest.plist", "ManifestCaptureFailed"},
    {"SorvelArtwork", "SorvelArtworkCaptureFailed"},
    {"SorvelMetadata.plist", "SorvelMetadataCaptureFailed"},
    {"GeoJSON", "GeoJSONCaptureFailed"},
};

// Closes a descriptor on every path out.
struct FdCloser {
  // A negative descriptor is accepted and left alone. A copy of this object would close the same
  // number twice, so it is built in place and not passed around.
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// The error of a failing call: POSIX domain, the call's error number, not logged.
template <typename... Args>
TNErrorRef posixError(const char* function, int line, int err, const char* format, Args&&... args) {
  // The error number comes in as an argument instead of being read from errno here, because
  // building the message can itself change errno. Callers therefore save errno right after the
  // failing call.
  return _CreateError(function, line, kPOSIXErrorDomain, err, nullptr, nullptr, format,
                      std::forward<Args>(args)...);
}

// Opens an item read-only for its class without following a link; a FIFO
// must not block the caller.
int openForClass(int directoryFD, const char* name) {
  return openat(directoryFD, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Writes one bundle attribute on the bundle directory itself (never through a
// link); a failure is installer code 4, logged, with the POSIX error under it.
// messageFormat takes the path and the error text.
bool setBundleAttribute(const char* function, int line, const URL& bundle, const char* attribute, const void* value,
                        size_t size, const char* messageFormat, TNErrorRef* error) {
  std::string name = TNXattrName(attribute);
  // Flags of 0 mean create or replace, so setting the same attribute again succeeds and the last
  // value wins.
  if (lsetxattr(bundle.path().c_str(), name.c_str(), value, size, 0) == 0) return true;
  int err = errno;
  // Both errors carry the function and line handed in by the caller, so a report points at the
  // method that wanted the attribute and not at this helper.
  TNErrorRef underlying = posixError(function, line, err, "lsetxattr: %s", strerror(err));
  TNSetError(error, _CreateAndLogError(function, line, TNInstallerErrorDomain, 4, underlying, nullptr, messageFormat,
                                       bundle.path().c_str(), strerror(err)));
  return false;
}

}  // namespace

std::shared_ptr<TNFileManager> TNFileManager::defaultManager() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static std::shared_ptr<TNFileManager> instance = std::make_shared<TNFileManager>();
  return instance;
}

bool TNFileManager::removeItemAtURL(const URL& url, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager removeItemAtURL:error:]";
  // An empty URL is turned away before its path can reach the recursive removal. The error is
  // EFAULT, and nothing on disk is touched.
  if (url.empty()) {
    TNSetError(error, posixError(kFunction, __LINE__, EFAULT, "nil url passed to -removeItemAtURL:error:"));
    return false;
  }
  // The first real item failure is kept. A "not found" seen first (an item
  // removed by someone else meanwhile) must not hide a later real failure.
  int itemError = 0;
  auto onError = [&](const std::string& path, int err) {
    if (err != ENOENT) {
      TNLog(kSyslaneLevelError, kFunction, "removefile hit error for %s : %s", path.c_str(), strerror(err));
    }
    // The slot is filled while it is empty or holds only ENOENT. With failures ENOENT, EACCES,
    // EBUSY in that order, EACCES replaces ENOENT and then stays, so EACCES is what gets reported.
    if (itemError == 0 || itemError == ENOENT) itemError = err;
    return true;
  };
  // Failure arrives by two ways: the call's own result with errno, and the item errors gathered by
  // the callback. ENOENT from the call falls through to the second check, so a missing root counts
  // as removed unless some item failed for another reason.
  if (RemoveFileRecursive(url.path(), onError) != 0 && errno != ENOENT) {
    int err = errno;
    TNSetError(error, posixError(kFunction, __LINE__, err, "removefile of %@ failed: %s", url, strerror(err)));
    return false;
  }
  if (itemError != 0 && itemError != ENOENT) {
    TNSetError(error,
               posixError(kFunction, __LINE__, itemError, "removefile of %@ failed: %s", url, strerror(itemError)));
    return false;
  }
  return true;
}

bool TNFileManager::createDirectoryAtURL(const URL& url, bool withIntermediateDirectories, uint16_t mode,
                                         int32_t protectionClass, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager createDirectoryAtURL:withIntermediateDirectories:mode:class:error:]";
  const std::string& path = url.path();
  int err = 0;
  if (withIntermediateDirectories) {
    // MakePath hands back the error number itself, while mkdir leaves it in errno. Both end up in
    // err, so the checks below serve either way of creating.
    err = MakePath(path, mode);
  } else if (mkdir(path.c_str(), mode) != 0) {
    err = errno;
  }
  if (err == EEXIST) {
    // Only a directory (or a link to one, as make-path takes it) counts as
    // already made; a file of that name is a failure whatever the class.
    struct stat st {};
    // Clearing err lets an existing directory go on to the class step, so a requested class is
    // applied to it too. No later step sets its mode. If stat itself fails, err stays EEXIST and
    // the call fails.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) err = 0;
  }
  if (err != 0) {
    TNSetError(error, posixError(kFunction, __LINE__, err,
                                 withIntermediateDirectories ? "mkpath_np of %@ failed: %s" : "mkdir of %@ failed: %s",
                                 url, strerror(err)));
    return false;
  }
  if (protectionClass == -1) return true;
  // The class is set through a descriptor, so the directory is opened again by path; O_DIRECTORY
  // makes this fail if the name no longer leads to a directory. A failure from here on does not
  // undo the creation: the caller gets false while the directory remains.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    TNSetError(error, posixError(kFunction, __LINE__, err, "opendir of %@ failed: %s", url, strerror(err)));
    return false;
  }
  FdCloser closer{fd};
  if (DataProtectionSetClass(fd, protectionClass) != 0) {
    err = errno;
    TNSetError(error, posixError(kFunction, __LINE__, err, "Failed to setclass(%d) on directory %@: %s",
                                 protectionClass, url, strerror(err)));
    return false;
  }
  return true;
}

bool TNFileManager::createDirectoryAtURL(const URL& url, bool withIntermediateDirectories, uint16_t mode,
                                         TNErrorRef* error) const {
  return createDirectoryAtURL(url, withIntermediateDirectories, mode, -1, error);
}

namespace {
// For the "if exists" forms: whether src is absent; false (with the error) when
// lstat fails for another reason.
bool sourceIsMissing(const char* function, int line, const URL& src, bool* missing, TNErrorRef* error) {
  // lstat looks at the item itself, so a link whose target is gone still counts as present. The
  // flag is only ever set to true here, which is why callers start it at false.
  struct stat st {};
  if (lstat(src.path().c_str(), &st) == 0) return true;
  int err = errno;
  if (err == ENOENT) {
    *missing = true;
    return true;
  }
  TNSetError(error, posixError(function, line, err, "stat of %@ failed: %s", src, strerror(err)));
  return false;
}
// A store item may be missing; one that is there must be a regular file.
bool storeItemIsRegularFileOrMissing(const char* function, int line, const URL& item, TNErrorRef* error) {
  struct stat st {};
  if (lstat(item.path().c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return true;
    TNSetError(error, posixError(function, line, err, "stat of %@ failed: %s", item, strerror(err)));
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  // A link gets ELOOP, the same number an open with O_NOFOLLOW would give; directories, FIFOs,
  // sockets and devices get EINVAL.
  int err = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
  TNSetError(error, posixError(function, line, err, "%@ is %s, not a regular file", item,
                               S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISDIR(st.st_mode) ? "a directory"
                                                                                             : "a special file"));
  return false;
}
}  // namespace

bool TNFileManager::_copyItemAtURL(const URL& src, const URL& dst, bool failIfSrcMissing, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager _copyItemAtURL:toURL:failIfSrcMissing:error:]";
  // The look beforehand happens only for the "if exists" form. In the strict form a missing source
  // is left for the copy to run into, and comes back as a copy failure.
  if (!failIfSrcMissing) {
    bool missing = false;
    if (!sourceIsMissing(kFunction, __LINE__, src, &missing, error)) return false;
    if (missing) return true;
  }
  if (CopyFileTree(src.path(), dst.path()) != 0) {
    int err = errno;
    TNSetError(error,
               posixError(kFunction, __LINE__, err, "copyfile of %@ to %@ failed: %s", src, dst, strerror(err)));
    return false;
  }
  return true;
}

bool TNFileManager::copyItemAtURL(const URL& src, const URL& dst, TNErrorRef* error) const {
  return _copyItemAtURL(src, dst, true, error);
}

bool TNFileManager::copyItemIfExistsAtURL(const URL& src, const URL& dst, TNErrorRef* error) const {
  return _copyItemAtURL(src, dst, false, error);
}

bool TNFileManager::_moveItemAtURL(const URL& src, const URL& dst, bool failIfSrcMissing, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager _moveItemAtURL:toURL:failIfSrcMissing:error:]";
  if (!failIfSrcMissing) {
    bool missing = false;
    if (!sourceIsMissing(kFunction, __LINE__, src, &missing, error)) return false;
    if (missing) return true;
  }
  // Within one file system rename moves the item in a single step and replaces an existing file at
  // the destination, with no moment at which the name is absent.
  if (rename(src.path().c_str(), dst.path().c_str()) == 0) return true;
  int err = errno;
  // Only EXDEV, a source and destination on different file systems, leads on to copying. Any other
  // failure, such as ENOENT or EACCES, would not be helped by a copy and ends the move.
  if (err != EXDEV) {
    TNSetError(error, posixError(kFunction, __LINE__, err, "rename of %@ to %@ failed: %s", src, dst, strerror(err)));
    return false;
  }
  TNErrorRef copyError;
  // The source is removed only after the whole copy has succeeded, so a failed copy leaves the
  // source in place.
  if (!_copyItemAtURL(src, dst, true, &copyError)) {
    TNSetError(error, copyError);
    return false;
  }
  // By now the destination is complete, so a source that cannot be removed is logged and the move
  // still counts as done; the item may then exist in both places. The separate error variable
  // keeps the caller's slot unfilled on this success.
  TNErrorRef removeError;
  if (!removeItemAtURL(src, &removeError)) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to remove move source after copy at %@ : %@", src.path(),
          removeError);
  }
  return true;
}

bool TNFileManager::breakHardLinkAtURL(const URL& url, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager breakHardLinkAtURL:error:]";
  const std::string path = url.path();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    int err = errno;
    TNSetError(error, posixError(kFunction, __LINE__, err, "stat of %@ failed: %s", url, strerror(err)));
    return false;
  }
  // A link count of 2 means another name shares the inode and the work goes on; a count of 1 means
  // there is nothing to separate. Because of the lstat above, a symbolic link is not a regular
  // file here and returns early, whatever it points to.
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return true;
  // The temporary name is reserved first, so the copy makes no item that
  // was already there; the copy then replaces the empty reservation.
  std::string temporary = path + ".unshared.XXXXXX";
  // mkstemp writes the chosen letters over the X's inside the string, so temporary then holds the
  // real name. Since it lies beside the original, the later rename stays within one directory and
  // cannot meet EXDEV through a change of file system.
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    int err = errno;
    TNSetError(error, posixError(kFunction, __LINE__, err, "mkstemp for %@ failed: %s", url, strerror(err)));
    return false;
  }
  // Only the reserved name is needed; the copy works by path.
  close(fd);
  // The order matters: rename runs only when the copy has succeeded, and until it does, path still
  // names the shared inode. The other names keep the old inode throughout.
  if (CopyFileTree(path, temporary) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    // errno is saved before the cleanup, since unlink may overwrite it and the message would then
    // give the wrong cause.
    int err = errno;
    (void)unlink(temporary.c_str());
    TNSetError(error, posixError(kFunction, __LINE__, err, "Could not give %@ an inode of its own: %s", url,
                                 strerror(err)));
    return false;
  }
  TNLog(kSyslaneLevelDebug, kFunction, "Gave %@ an inode of its own before changing it", url.path());
  return true;
}

bool TNFileManager::moveItemAtURL(const URL& src, const URL& dst, TNErrorRef* error) const {
  return _moveItemAtURL(src, dst, true, error);
}

bool TNFileManager::moveItemIfExistsAtURL(const URL& src, const URL& dst, TNErrorRef* error) const {
  return _moveItemAtURL(src, dst, false, error);
}

URL TNFileManager::createTemporaryDirectoryInDirectoryURL(const URL& parent, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager createTemporaryDirectoryInDirectoryURL:error:]";
  // The one operation that clears its error slot first: a caller may reuse a
  // slot that an earlier failure filled.
  if (error) *error = nullptr;
  URL templateURL = parent.URLByAppendingPathComponent("temp.XXXXXX");
  // mkdtemp needs a writable string ending in six X's and replaces them in place, so buffer
  // becomes the path of the new directory. The error below reports the template, because no final
  // name exists when the call fails.
  std::string buffer = templateURL.path();
  // mkdtemp makes the directory with mode 0700.
  if (!mkdtemp(buffer.data())) {
    int err = errno;
    TNErrorRef underlying = TNError::posix(err, TNFormat("mkdtemp: %s", strerror(err)));
    PlistDictionary extra;
    extra.set(TNPathArgumentErrorKey, templateURL.path());
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, underlying, &extra,
                                         "Failed to create temp dir at path %s", templateURL.path().c_str()));
    return URL();
  }
  return URL::fileURL(buffer, true);
}

std::optional<std::vector<URL>> TNFileManager::urlsForItemsInDirectoryAtURL(const URL& url, bool ignoringSymlinks,
                                                                            TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager urlsForItemsInDirectoryAtURL:ignoringSymlinks:error:]";
  const std::string& path = url.path();
  auto fail = [&](int err) {
    TNSetError(error, posixError(kFunction, __LINE__, err, "_IterateDirectory for %s returned %s", path.c_str(),
                                 strerror(err)));
    return std::nullopt;
  };
  // O_DIRECTORY and O_NOFOLLOW together make a file or a link at the path fail here, before
  // anything is read.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  // Read straight from the descriptor: a directory stream would stat it and
  // set its flags once more.
  std::vector<URL> urls;
  // The kernel packs the records into this buffer and they are read in place, so it must be
  // aligned for the record type. A directory too large for one filling is read over several
  // rounds, until a result of 0 marks its end.
  alignas(struct dirent64) char buffer[32 * 1024];
  for (;;) {
    ssize_t n = getdents64(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return fail(err);
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Records vary in length, so the step to the next one comes from the record itself. It is
      // taken before the skips below, so that a continue moves on instead of meeting the same
      // entry again.
      at += entry->d_reclen;
      const char* name = entry->d_name;
      unsigned char type = entry->d_type;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      // Some file systems do not give the type with the entry, so it is looked up relative to the
      // open directory. If that fails, or the item is a FIFO, socket or device, the type stays
      // unknown and the item is still listed, as a non-directory.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISDIR(st.st_mode)) type = DT_DIR;
          else if (S_ISLNK(st.st_mode)) type = DT_LNK;
          else if (S_ISREG(st.st_mode)) type = DT_REG;
        }
      }
      if (ignoringSymlinks && type == DT_LNK) {
        TNLog(kSyslaneLevelDebug, kFunction, "Ignoring symlink at %s/%s", path.c_str(), name);
        continue;
      }
      // The directory flag comes from the entry's own type, so a link to a directory, when links
      // are kept, is listed as a non-directory.
      urls.push_back(url.URLByAppendingPathComponent(name, type == DT_DIR));
    }
  }
  close(fd);
  return urls;
}

bool TNFileManager::createSymbolicLinkAtURL(const URL& link, const URL& destination, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager createSymbolicLinkAtURL:withDestinationURL:error:]";
  // symlink takes the content first and the new name second, the reverse of this method's
  // parameters. The content is not checked, so the destination need not exist; an item already at
  // the link's name makes the call fail with EEXIST.
  if (symlink(destination.path().c_str(), link.path().c_str()) != 0) {
    int err = errno;
    TNSetError(error, posixError(kFunction, __LINE__, err, "Could not create symlink containing %s at %s: %s",
                                 destination.path().c_str(), link.path().c_str(), strerror(err)));
    return false;
  }
  return true;
}

URL TNFileManager::destinationOfSymbolicLinkAtURL(const URL& link, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager destinationOfSymbolicLinkAtURL:error:]";
  // Read whole: a content cut at a buffer's size would name another item.
  std::string content;
  if (!ReadLinkAt(AT_FDCWD, link.path().c_str(), &content)) {
    int err = errno;
    TNSetError(error, posixError(kFunction, __LINE__, err, "Could not readlink %s : %s", link.path().c_str(),
                                 strerror(err)));
    return URL();
  }
  return URL::fileURL(content);
}

bool TNFileManager::itemExistsAtURL(const URL& url, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager itemExistsAtURL:error:]";
  struct stat st {};
  if (lstat(url.path().c_str(), &st) == 0) return true;
  int err = errno;
  // A plain absence is an ordinary answer and is not logged, yet the error is filled in below in
  // both cases. A caller that must tell "missing" from "could not look" has to check the code for
  // ENOENT.
  if (err != ENOENT) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to determine if %@ exists: %s", url, strerror(err));
  }
  TNSetError(error, posixError(kFunction, __LINE__, err, "lstat of %s failed: %s", url.path().c_str(), strerror(err)));
  return false;
}

bool TNFileManager::itemExistsAtURL(const URL& url) const { return itemExistsAtURL(url, nullptr); }

bool TNFileManager::itemDoesNotExistAtURL(const URL& url) const {
  static const char* kFunction = "-[TNFileManager itemDoesNotExistAtURL:]";
  struct stat st {};
  if (lstat(url.path().c_str(), &st) == 0) return false;
  int err = errno;
  if (err == ENOENT) return true;
  TNLog(kSyslaneLevelError, kFunction, "Failed to determine if %@ exists: %s", url, strerror(err));
  // A look that fails for another reason, such as EACCES, gives false here and false from
  // itemExistsAtURL as well. Neither method is the negation of the other, so pick the one whose
  // false is the right answer in doubt.
  return false;
}

bool TNFileManager::dataProtectionClassOfItemAtURL(const URL& url, int32_t* protectionClass,
                                                   TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager dataProtectionClassOfItemAtURL:class:error:]";
  const char* path = url.path().c_str();
  int fd = openForClass(AT_FDCWD, path);
  if (fd < 0) {
    int err = errno;
    TNSetError(error, posixError(kFunction, __LINE__, err, "Failed to open %s : %s", path, strerror(err)));
    return false;
  }
  FdCloser closer{fd};
  int current = DataProtectionGetClass(fd);
  if (current < 0) {
    int err = errno;
    TNSetError(error, posixError(kFunction, __LINE__, err, "Failed to getclass of file %s: %s", path, strerror(err)));
    return false;
  }
  if (protectionClass) *protectionClass = current;
  return true;
}

bool TNFileManager::setDataProtectionClassOfItemAtURL(const URL& url, int32_t protectionClass,
                                                      const ClassPredicate& predicate, TNErrorRef* error) const {
  return setDataProtectionClassOfItemNamed(AT_FDCWD, url.path().c_str(), url.path(), protectionClass, predicate, error);
}

bool TNFileManager::setDataProtectionClassOfItemNamed(int directoryFD, const char* name, const std::string& itemPath,
                                                      int32_t protectionClass, const ClassPredicate& predicate,
                                                      TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager setDataProtectionClassOfItemAtURL:toClass:ifPredicate:error:]";
  const char* path = itemPath.c_str();
  int fd = openForClass(directoryFD, name);
  if (fd < 0) {
    int err = errno;
    TNSetError(error, posixError(kFunction, __LINE__, err, "Failed to open %s : %s", path, strerror(err)));
    return false;
  }
  FdCloser closer{fd};
  if (predicate) {
    int current = DataProtectionGetClass(fd);
    if (current < 0) {
      int err = errno;
      TNSetError(error, posixError(kFunction, __LINE__, err, "Failed to getclass of file %s: %s", path, strerror(err)));
      return false;
    }
    if (!predicate(current)) return true;
  }
  if (DataProtectionSetClass(fd, protectionClass) != 0) {
    int err = errno;
    TNSetError(error, posixError(kFunction, __LINE__, err, "Failed to setclass(%d) on file %s: %s", protectionClass,
                                 path, strerror(err)));
    return false;
  }
  return true;
}

bool TNFileManager::captureStoreDataFromDirectory(const URL& src, const URL& dst, bool doCopy, bool failureIsFatal,
                                                  TNErrorRef* error) const {
  static const char* kFunction =
      "-[TNFileManager captureStoreDataFromDirectory:toDirectory:doCopy:failureIsFatal:withError:]";
  for (const StoreItem& item : kStoreItems) {
    URL from = src.URLByAppendingPathComponent(item.name);
    URL to = dst.URLByAppendingPathComponent(item.name);
    // A fresh error for each item keeps one item's failure from showing up under the next.
    TNErrorRef itemError;
    // The items come from the package: only a regular file is taken, so that
    // a link (to anywhere on the device) or a directory tree never lands in
    // the bundle container in their place.
    bool ok = storeItemIsRegularFileOrMissing(kFunction, __LINE__, from, &itemError) &&
              (doCopy ? copyItemIfExistsAtURL(from, to, &itemError) : moveItemIfExistsAtURL(from, to, &itemError));
    if (ok) continue;
    // The four items share installer code 24; the legacy name in the extra dictionary is what
    // tells a reader of the error which one failed.
    PlistDictionary extra = TNLegacyInfo(item.legacyName);
    TNErrorRef captureError =
        _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 24, itemError, &extra,
                           doCopy ? "Failed to copy %@ to %@" : "Failed to move %@ to %@", from, to);
    // Each failure has been logged by now. A non-fatal one goes on with the next item, and the
    // method finally returns true with the caller's slot untouched. A fatal one stops at once
    // without rolling back: if SorvelMetadata.plist fails in a move, Manifest.plist and
    // SorvelArtwork, where present, are already at the destination.
    if (failureIsFatal) {
      TNSetError(error, captureError);
      return false;
    }
  }
  return true;
}

bool TNFileManager::markBundleAsPlaceholder(const URL& bundle, TNErrorRef* error) const {
  const int32_t value = 1;
  return setBundleAttribute("-[TNFileManager markBundleAsPlaceholder:withError:]", __LINE__, bundle,
                            kTNPlaceholderAttributeName, &value, sizeof(value),
                            "Could't set placeholder EA on \"%s\": %s", error);
}

bool TNFileManager::bundleAtURLIsPlaceholder(const URL& bundle) const {
  int32_t value = 0;
  std::string name = TNXattrName(kTNPlaceholderAttributeName);
  // The test is on the size, not the number: any attribute of exactly four bytes marks a
  // placeholder. A missing attribute, a longer one (ERANGE, so -1) and a shorter one all give
  // false, as does any other read failure.
  return lgetxattr(bundle.path().c_str(), name.c_str(), &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value));
}

bool TNFileManager::setInstallType(uint64_t installType, const URL& bundle, TNErrorRef* error) const {
  // The eight bytes are stored as they lie in memory, so the reader must use the same width and
  // byte order.
  return setBundleAttribute("-[TNFileManager setInstallType:onBundle:error:]", __LINE__, bundle,
                            kTNInstallTypeAttributeName, &installType, sizeof(installType),
                            "Could't set installType EA on \"%s\": %s", error);
}

std::optional<uint64_t> TNFileManager::installTypeForBundle(const URL& bundle, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager installTypeForBundle:error:]";
  uint64_t value = 0;
  std::string name = TNXattrName(kTNInstallTypeAttributeName);
  const char* path = bundle.path().c_str();
  ssize_t n = lgetxattr(path, name.c_str(), &value, sizeof(value));
  if (n < 0) {
    int err = errno;
    // A bundle that never had the attribute reads as install type 0, which is a success. A caller
    // cannot tell this from a stored 0; nullopt is kept for real failures.
    if (err == kErrnoNoAttribute) return 0;
    TNErrorRef underlying = posixError(kFunction, __LINE__, err, "lgetxattr: %s", strerror(err));
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, underlying, nullptr,
                                         "Couldn't get installType EA from \"%s\": %s", path, strerror(err)));
    return std::nullopt;
  }
  // This catches values that are too short: four stored bytes give n = 4 against the expected 8. A
  // value longer than eight bytes does not reach this point, since the read has already failed
  // with ERANGE.
  if (n != static_cast<ssize_t>(sizeof(value))) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "getxattr for installType EA on %s returned %zd (expected %zu)", path, n,
                                         sizeof(value)));
    return std::nullopt;
  }
  return value;
}

bool TNFileManager::setUniqueInstallID(const std::string& installID, const URL& bundle, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager setUniqueInstallID:onBundle:error:]";
  const char* path = bundle.path().c_str();
  // An empty identifier is refused on writing because uniqueInstallIDForBundle treats a
  // zero-length attribute as an error.
  if (installID.empty()) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Attempted to set a zero-length or nil install ID on \"%s\"", path));
    return false;
  }
  return setBundleAttribute(kFunction, __LINE__, bundle, kTNUniqueInstallIDAttributeName, installID.data(),
                            installID.size(), "Could't set unique install ID EA on \"%s\": %s", error);
}

std::optional<std::string> TNFileManager::uniqueInstallIDForBundle(const URL& bundle, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager uniqueInstallIDForBundle:error:]";
  std::string name = TNXattrName(kTNUniqueInstallIDAttributeName);
  const char* path = bundle.path().c_str();
  auto readFailure = [&](int err) {
    // Absence is kept apart from the other failures: it gives the bare POSIX error, so a caller
    // can recognise a bundle without an identifier by the code, while other read errors are
    // wrapped and logged.
    if (err == kErrnoNoAttribute) {
      TNSetError(error, posixError(kFunction, __LINE__, err, "Attr named %s not present on %@",
                                   kTNUniqueInstallIDAttributeName, bundle));
    } else {
      TNErrorRef underlying = posixError(kFunction, __LINE__, err, "lgetxattr: %s", strerror(err));
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, underlying, nullptr,
                                           "Couldn't get unique install ID EA from \"%s\": %s", path, strerror(err)));
    }
    return std::nullopt;
  };
  // An identifier fits a small buffer: read at once, and ask for the size
  // only when it does not fit.
  char small[128];
  ssize_t length = lgetxattr(path, name.c_str(), small, sizeof small);
  if (length > 0) return std::string(small, static_cast<size_t>(length));
  // Passing no buffer asks only for the size. A 36-byte identifier has already been returned
  // above; one of 200 bytes fails with ERANGE, gets length 200 here and is read again below. Any
  // other first failure keeps its errno and goes to the next check.
  if (length < 0 && errno == ERANGE) length = lgetxattr(path, name.c_str(), nullptr, 0);
  if (length < 0) return readFailure(errno);
  if (length == 0) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Got zero length for %s EA on \"%s\"", kTNUniqueInstallIDAttributeName,
                                         path));
    return std::nullopt;
  }
  std::string buffer(static_cast<size_t>(length) + 1, '\0');
  // The attribute can change between the size query and this read. If it grew, the read fails with
  // ERANGE; if it shrank, n is smaller than length and the check below refuses it, so no partly
  // filled identifier is returned.
  ssize_t n = lgetxattr(path, name.c_str(), buffer.data(), static_cast<size_t>(length));
  if (n < 0) return readFailure(errno);
  if (n != length) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "getxattr for unique install ID EA on %s returned %zd (expected %zu)", path,
                                         n, static_cast<size_t>(length)));
    return std::nullopt;
  }
  // The buffer was made one byte longer than the value, and this cuts the spare zero off so that
  // it does not become part of the identifier.
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}
