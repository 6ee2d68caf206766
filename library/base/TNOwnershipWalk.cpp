// The ownership and permission walk over untrusted trees and the
// path-containment test behind it. The walk runs as root over trees that
// less-privileged users can change, so it holds every item by descriptor and
// never resolves a path twice: a link swapped in under it is met as a link.
#include "library/base/TNOwnershipWalk.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "platform/fileops/ReadLink.h"
#include "platform/log/Syslane.h"

namespace {

std::mutex gHookMutex;
std::function<void(const std::string&)> gOpenHook;

void callOpenHook(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gOpenHook;
  }
  if (hook) hook(path);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

template <typename... Args>
TNErrorRef posixError(const char* function, int line, int err, const char* format, Args&&... args) {
  return _CreateError(function, line, kPOSIXErrorDomain, err, nullptr, nullptr, format, std::forward<Args>(args)...);
}

bool isSpecialFile(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

// chmod through an O_PATH descriptor: fchmodat2 with AT_EMPTY_PATH where the
// kernel has it, else the descriptor's /proc name (the same inode).
int chmodDescriptor(int fd, mode_t mode) {
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
  if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return -1;
  return chmod(procPath(fd).c_str(), mode);
}

// Sets the minimal ACL (the one the mode says) on fd, and for a directory
// drops its default ACL as well: Linux keeps the two apart.
TNErrorRef clearACLOnDescriptor(int fd, bool isDir, const char* path) {
  static const char* kFunction = "-[TNFileManager _removeACLAtPath:isDir:error:]";
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    return posixError(kFunction, __LINE__, err, isDir ? "Failed to set ACL on dir %s: %s" : "Failed to set ACL on %s: %s",
                      path, strerror(err));
  }
  acl_t acl = acl_from_mode(st.st_mode);
  if (!acl) {
    int err = errno;
    return posixError(kFunction, __LINE__, err, "acl_init() failed: %s", strerror(err));
  }
  int rc = acl_set_fd(fd, acl);
  int err = errno;
  acl_free(acl);
  if (rc == 0 && isDir && acl_delete_def_file(procPath(fd).c_str()) != 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0 && err != ENOTSUP) {
    return posixError(kFunction, __LINE__, err, isDir ? "Failed to set ACL on dir %s: %s" : "Failed to set ACL on %s: %s",
                      path, strerror(err));
  }
  return nullptr;
}

TNErrorRef wrapACLError(TNErrorRef underlying) {
  return _CreateAndLogError("-[TNFileManager _removeACLAtPath:isDir:error:]", __LINE__, TNInstallerErrorDomain, 4,
                            underlying, nullptr, "Failed to remove ACL");
}

// The depth-first walk by descriptor. Each level holds the O_PATH descriptor
// of its directory and nothing else: a directory's names are read in full and
// its stream closed before its first child is opened.
class Walker {
 public:
  Walker(const std::string& rootPath, const TNWalkOptions& options, const TNFileManager::WalkCallback& block)
      : rootPath_(rootPath), options_(options), block_(block) {}

  // False when the walk stopped; *error then holds why.
  bool walk(TNErrorRef* error) {
    callOpenHook(rootPath_);
    int fd = open(rootPath_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return rootFailure(errno, error);
    FdCloser closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) return rootFailure(errno, error);
    rootDevice_ = st.st_dev;
    return visit(fd, st, rootPath_, 0, error);
  }

 private:
  static constexpr const char* kFunction = "-[TNFileManager _traverseDirectory:error:withBlock:]";

  TNErrorRef posixFailure(int err) const {
    return posixError(kFunction, __LINE__, err, "Error for path %s: %s", rootPath_.c_str(), strerror(err));
  }

  // Nothing can be walked when the root cannot be looked at.
  bool rootFailure(int err, TNErrorRef* error) {
    TNSetError(error, posixFailure(err));
    return false;
  }

  // One item that cannot be handed out: the end of the walk, or an Error entry.
  bool itemFailure(TNErrorRef failure, const std::string& path, int level, TNErrorRef* error) {
    if (options_.stopAtErrors) {
      TNSetError(error, failure);
      return false;
    }
    TNWalkEntry entry;
    entry.kind = TNWalkEntry::Kind::Error;
    entry.path = path;
    entry.level = level;
    entry.failure = std::move(failure);
    return give(entry, error);
  }

  bool give(const TNWalkEntry& entry, TNErrorRef* error) {
    TNErrorRef callbackError;
    if (!block_(entry, &callbackError)) {
      TNSetError(error, callbackError);
      return false;
    }
    return true;
  }

  bool give(TNWalkEntry::Kind kind, int fd, const struct stat& st, const std::string& path, int level,
            TNErrorRef* error) {
    TNWalkEntry entry;
    entry.kind = kind;
    entry.path = path;
    entry.fd = fd;
    entry.status = st;
    entry.level = level;
    return give(entry, error);
  }

  bool visit(int fd, const struct stat& st, const std::string& path, int level, TNErrorRef* error) {
    if (isSpecialFile(st.st_mode)) {
      if (!options_.refuseSpecialFiles) return give(TNWalkEntry::Kind::Special, fd, st, path, level, error);
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                           "Refusing special file at %s (mode 0%o)", path.c_str(),
                                           static_cast<unsigned>(st.st_mode)));
      return false;
    }
    if (S_ISLNK(st.st_mode)) return give(TNWalkEntry::Kind::Symlink, fd, st, path, level, error);
    if (!S_ISDIR(st.st_mode)) return give(TNWalkEntry::Kind::File, fd, st, path, level, error);

    // The callback sees the directory before it is read: an owner change made
    // there keeps anyone else from adding to it while it is walked.
    if (!give(TNWalkEntry::Kind::DirectoryPreorder, fd, st, path, level, error)) return false;
    // Like a walk that stays on one device: a mount point is visited, not entered.
    if (st.st_dev == rootDevice_) {
      if (!visitChildren(fd, path, level, error)) return false;
    }
    struct stat after {};
    if (fstat(fd, &after) != 0) return itemFailure(posixFailure(errno), path, level, error);
    return give(TNWalkEntry::Kind::DirectoryPostorder, fd, after, path, level, error);
  }

  // The names in the directory held by fd, "." and ".." left out; false with
  // the error number when it cannot be read.
  static bool readNames(int fd, std::vector<std::string>* names, int* err) {
    // Reading goes through the directory already held, not its name.
    int readFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readFd < 0) {
      *err = errno;
      return false;
    }
    DIR* dir = fdopendir(readFd);
    if (!dir) {
      *err = errno;
      close(readFd);
      return false;
    }
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
      errno = 0;
    }
    *err = errno;
    closedir(dir);
    return *err == 0;
  }

  bool visitChildren(int fd, const std::string& path, int level, TNErrorRef* error) {
    std::vector<std::string> names;
    int err = 0;
    if (!readNames(fd, &names, &err)) return itemFailure(posixFailure(err), path, level, error);
    if (names.empty()) return true;
    if (level >= kTNWalkMaxDepth) {
      TNErrorRef tooDeep = _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                              "Refusing to walk into %s: the tree at %s is deeper than %d levels",
                                              path.c_str(), rootPath_.c_str(), kTNWalkMaxDepth);
      return itemFailure(tooDeep, path, level, error);
    }
    for (const std::string& name : names) {
      std::string childPath = path == "/" ? "/" + name : path + "/" + name;
      callOpenHook(childPath);
      int childFd = openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (childFd < 0) {
        // Gone since it was read: nothing to walk.
        if (errno == ENOENT && !options_.stopAtErrors) continue;
        if (!itemFailure(posixFailure(errno), childPath, level + 1, error)) return false;
        continue;
      }
      FdCloser closer{childFd};
      struct stat st {};
      if (fstat(childFd, &st) != 0) {
        if (!itemFailure(posixFailure(errno), childPath, level + 1, error)) return false;
        continue;
      }
      if (!visit(childFd, st, childPath, level + 1, error)) return false;
    }
    return true;
  }

  std::string rootPath_;
  TNWalkOptions options_;
  const TNFileManager::WalkCallback& block_;
  dev_t rootDevice_ = 0;
};

}  // namespace

std::vector<std::string> TNPathComponents(const std::string& path) {
  std::vector<std::string> components;
  if (!path.empty() && path[0] == '/') components.emplace_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    if (slash > i) components.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  if (path.size() > 1 && path.back() == '/') components.emplace_back("/");
  return components;
}

std::string TNPathFromComponents(const std::vector<std::string>& components, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end && i < components.size(); ++i) {
    const std::string& c = components[i];
    if (c == "/") {
      if (out.empty()) out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

std::string TNLexicallyNormalizedPath(const std::string& path) {
  std::vector<std::string> kept;
  for (const std::string& c : TNPathComponents(path)) {
    if (c == "/" || c == ".") continue;
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (const std::string& c : kept) out += "/" + c;
  return out.empty() ? "/" : out;
}

void TNFileManager::setWalkOpenHookForTesting(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gOpenHook = std::move(hook);
}

bool TNFileManager::_traverseDirectory(const URL& root, TNErrorRef* error, const WalkCallback& block) const {
  return _traverseDirectory(root, TNWalkOptions(), error, block);
}

bool TNFileManager::_traverseDirectory(const URL& root, const TNWalkOptions& options, TNErrorRef* error,
                                       const WalkCallback& block) const {
  Walker walker(root.path(), options, block);
  return walker.walk(error);
}

bool TNFileManager::_removeACLAtPath(const char* path, bool isDir, TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager _removeACLAtPath:isDir:error:]";
  TNErrorRef underlying;
  if (isDir) {
    DIR* dir = opendir(path);
    if (!dir) {
      int err = errno;
      underlying = posixError(kFunction, __LINE__, err, "opendir of %s failed: %s", path, strerror(err));
    } else {
      int fd = dirfd(dir);
      if (fd < 0) {
        int err = errno;
        underlying = posixError(kFunction, __LINE__, err, "dirfd of %s failed: %s", path, strerror(err));
      } else {
        underlying = clearACLOnDescriptor(fd, true, path);
      }
      closedir(dir);
    }
  } else {
    struct stat st {};
    // A link cannot carry an ACL on Linux: there is nothing to remove.
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return true;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      underlying = posixError(kFunction, __LINE__, err, "open of %s failed: %s", path, strerror(err));
    } else {
      underlying = clearACLOnDescriptor(fd, false, path);
      close(fd);
    }
  }
  if (underlying) {
    TNSetError(error, wrapACLError(underlying));
    return false;
  }
  return true;
}

bool TNFileManager::standardizeOwnershipAtURL(const URL& root, uint32_t uid, uint32_t gid, bool validateSymlinks,
                                              bool removeACLs, TNErrorRef* error) const {
  return standardizeOwnershipAtURL(root, uid, gid, validateSymlinks, removeACLs, TNOwnershipWalkGuard(), error);
}

bool TNFileManager::standardizeOwnershipAtURL(const URL& root, uint32_t uid, uint32_t gid, bool validateSymlinks,
                                              bool removeACLs, const TNOwnershipWalkGuard& guard,
                                              TNErrorRef* error) const {
  static const char* kFunction = "-[TNFileManager standardizeOwnershipAtURL:toUID:GID:validateSymlinks:removeACLs:error:]";
  auto callback = [&](const TNWalkEntry& entry, TNErrorRef* entryError) -> bool {
    const char* path = entry.path.c_str();
    bool isLink = entry.kind == TNWalkEntry::Kind::Symlink;
    bool postorder = entry.kind == TNWalkEntry::Kind::DirectoryPostorder;
    if (!postorder && guard.accept && !guard.accept(entry, entryError)) return false;
    // A change that must not fail ends the walk with a POSIX error of its own.
    auto failed = [&](const char* format, int err) {
      TNLog(kSyslaneLevelError, kFunction, format, path, strerror(err));
      if (!guard.changesMustSucceed) return true;
      TNSetError(entryError, posixError(kFunction, __LINE__, err, format, path, strerror(err)));
      return false;
    };
    if (entry.status.st_uid != uid || entry.status.st_gid != gid) {
      // AT_EMPTY_PATH changes the item the descriptor holds; for a link, the link.
      if (fchownat(entry.fd, "", uid, gid, AT_EMPTY_PATH) != 0 && !failed("Could not chown %s: %s", errno))
        return false;
    }
    if (validateSymlinks && isLink && realPathForURL(URL::fileURL(entry.path), root).empty()) {
      PlistDictionary extra;
      extra.set(TNLegacyErrorStringKey, 70);
      TNSetError(entryError, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 70, nullptr, &extra,
                                                "invalid symlink at %s", path));
      return false;
    }
    // Links carry no ACL and no mode of their own on Linux: nothing to change.
    if (isLink) return true;
    if (removeACLs && !postorder) {
      int flags = entry.isDirectory() ? (O_RDONLY | O_DIRECTORY) : (O_RDONLY | O_NONBLOCK | O_NOCTTY);
      int fd = open(procPath(entry.fd).c_str(), flags | O_CLOEXEC);
      TNErrorRef underlying;
      if (fd < 0) {
        int err = errno;
        underlying = posixError(kFunction, __LINE__, err, entry.isDirectory() ? "opendir of %s failed: %s" : "open of %s failed: %s",
                                path, strerror(err));
      } else {
        underlying = clearACLOnDescriptor(fd, entry.isDirectory(), path);
        close(fd);
      }
      if (underlying) {
        TNSetError(entryError, wrapACLError(underlying));
        return false;
      }
    }
    mode_t wanted = entry.isDirectory() ? 0755 : 0644;
    if ((entry.status.st_mode & 07777) != wanted) {
      if (chmodDescriptor(entry.fd, wanted) != 0 && !failed("Could not chmod %s: %s", errno)) return false;
    }
    return true;
  };
  return _traverseDirectory(root, error, callback);
}

namespace {

// Component comparison of two real paths; logs and answers false when the
// child is not at or below the base.
bool realPathsNest(const std::string& realChild, const std::string& realBase, const std::string& childPath,
                   const std::string& basePath) {
  static const char* kFunction = "-[TNFileManager realPathForURL:ifChildOfURL:]";
  std::vector<std::string> b = TNPathComponents(realBase);
  std::vector<std::string> c = TNPathComponents(realChild);
  if (b.size() <= 1 || c.size() <= 1) {
    TNLog(kSyslaneLevelError, kFunction,
          "Rejecting %@ with base %@ because real component counts don't make sense (reals %@ ; %@)", childPath,
          basePath, realChild, realBase);
    return false;
  }
  size_t bi = b[1] == "private" ? 2 : 1;
  size_t ci = c[1] == "private" ? 2 : 1;
  if (c.size() - ci < b.size() - bi) {
    TNLog(kSyslaneLevelError, kFunction,
          "Rejecting %@ with base %@ because base component count is greater than child component count (reals %@ ; %@)",
          childPath, basePath, realChild, realBase);
    return false;
  }
  for (; bi < b.size(); ++bi, ++ci) {
    if (b[bi] != c[ci]) {
      TNLog(kSyslaneLevelError, kFunction,
            "Rejecting %@ with base %@ (reals %@ ; %@) because components diverge at %@ != %@", childPath, basePath,
            realChild, realBase, b[bi], c[ci]);
      return false;
    }
  }
  return true;
}

}  // namespace

URL TNFileManager::realPathForURL(const URL& child, const URL& base) const {
  return realPathForURL(child, base, nullptr);
}

URL TNFileManager::realPathForURL(const URL& child, const URL& base, URL* knownRealBase) const {
  static const char* kFunction = "-[TNFileManager realPathForURL:ifChildOfURL:]";
  if (child.empty() || base.empty()) {
    TNLog(kSyslaneLevelError, kFunction, "The base path %@ and/or suspicious path %@ were nil", base, child);
    return URL();
  }
  std::string basePath = base.path();
  std::string childPath = child.path();
  static const std::string kPrivate = "/private/";
  if (basePath.rfind(kPrivate, 0) == 0) basePath.erase(0, 8);
  if (childPath.rfind(kPrivate, 0) == 0) childPath.erase(0, 8);

  if (childPath.rfind(basePath, 0) != 0) {
    TNLog(kSyslaneLevelError, kFunction, "supiscious path %@ does not contain base path %@ as a prefix", childPath,
          basePath);
    return URL();
  }
  for (const std::string& c : TNPathComponents(childPath)) {
    if (c == "..") {
      TNLog(kSyslaneLevelError, kFunction, "The suspicious path %@ contains '..' paths, which are invalid", childPath);
      return URL();
    }
  }

  // The whole content is judged: its first bytes alone may stay inside
  // where the rest climbs out.
  std::string linkContent;
  bool isLink = ReadLinkAt(AT_FDCWD, childPath.c_str(), &linkContent);
  const int linkError = isLink ? 0 : errno;
  if (!isLink && errno != EINVAL && errno != ENOENT) {
    TNLog(kSyslaneLevelError, kFunction, "Readlink failed: %s", strerror(errno));
    return URL();
  }
  if (isLink) {
    if (!linkContent.empty() && linkContent[0] == '/') {
      TNLog(kSyslaneLevelError, kFunction, "Rejecting %@ -> %s, as absolute symlinks are not allowed", childPath,
            linkContent.c_str());
      return URL();
    }
    uint32_t baseDepth = 0;
    if (!_validateSymlink(&basePath, 0, &baseDepth)) {
      TNLog(kSyslaneLevelError, kFunction, "Failed to retrieve depth of %@", basePath);
      return URL();
    }
    std::string relative = childPath.substr(basePath.size());
    size_t slash = relative.rfind('/');
    relative = (slash == std::string::npos ? std::string() : relative.substr(0, slash)) + "/" + linkContent;
    if (!_validateSymlink(&relative, baseDepth, nullptr)) {
      TNLog(kSyslaneLevelError, kFunction, "Rejecting %@ -> %@, as it is points outside or to the base %@", childPath,
            relative, basePath);
      return URL();
    }
  }

  URL realBase = knownRealBase && !knownRealBase->empty() ? *knownRealBase
                                                          : _realPathForURL(URL::fileURL(basePath), false);
  if (knownRealBase) *knownRealBase = realBase;
  if (realBase.empty()) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to retrieve realpath for base path %@ ", basePath);
    return URL();
  }
  // A child that is an item right inside the base and no link (readlink said
  // so above) resolves to the base's real path and its own name.
  std::string name = childPath.substr(basePath.size());
  if (basePath.empty() || basePath.back() != '/') name = name.empty() || name[0] != '/' ? std::string() : name.substr(1);
  bool directChild = !isLink && linkError == EINVAL && !name.empty() && name != "." && name != ".." &&
                     name.find('/') == std::string::npos;
  URL realChild = directChild ? realBase.URLByAppendingPathComponent(name)
                              : _realPathForURL(URL::fileURL(childPath), true);
  if (realChild.empty()) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to retrieve realpath for suspicious path %@", childPath);
    return URL();
  }
  if (isLink) {
    // Counting components of the link's text is not enough: links reached
    // through the target can lead anywhere (two relative links that each look
    // fine can escape together). What the target resolves to must nest too.
    URL realParent = _realPathForURL(URL::fileURL(childPath).URLByDeletingLastPathComponent(), false);
    if (realParent.empty()) return URL();
    URL realTarget = _realPathForURL(realParent.URLByAppendingPathComponent(linkContent), true);
    if (realTarget.empty() || !realPathsNest(realTarget.path(), realBase.path(), childPath, basePath)) return URL();
  }
  if (!realPathsNest(realChild.path(), realBase.path(), childPath, basePath)) return URL();
  return realChild;
}

bool TNFileManager::_validateSymlink(const std::string* path, uint32_t startingDepth, uint32_t* endingDepth) const {
  if (!path) return false;
  int64_t depth = startingDepth;
  for (const std::string& c : TNPathComponents(*path)) {
    if (c == "..") {
      --depth;
    } else if (c.empty() || c == "." || c == "/") {
      continue;
    } else {
      ++depth;
    }
    if (depth < static_cast<int64_t>(startingDepth)) return false;
  }
  if (endingDepth) *endingDepth = static_cast<uint32_t>(depth);
  return true;
}

namespace {

// The path the kernel resolves, read back from a descriptor of it: one lookup
// of the whole path where realpath looks up every prefix again. Empty when
// that way gives no answer (no such item, no /proc, a directory removed
// meanwhile); realpath then decides and reports.
std::string resolvedThroughDescriptor(const std::string& path) {
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buffer[PATH_MAX];
  ssize_t n = readlink(procPath(fd).c_str(), buffer, sizeof buffer);
  close(fd);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') return std::string();
  std::string resolved(buffer, static_cast<size_t>(n));
  static const std::string kDeleted = " (deleted)";
  if (resolved.size() >= kDeleted.size() &&
      resolved.compare(resolved.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return std::string();
  return resolved;
}

}  // namespace

URL TNFileManager::_realPathForURL(const URL& url, bool allowNonExistentPathComponents) const {
  static const char* kFunction = "-[TNFileManager _realPathForURL:allowNonExistentPathComponents:]";
  std::string resolved = resolvedThroughDescriptor(url.path());
  if (!resolved.empty()) return URL::fileURL(resolved);
  char buffer[PATH_MAX] = {0};
  if (realpath(url.path().c_str(), buffer)) return URL::fileURL(buffer);
  int err = errno;
  if (err == ENOENT && allowNonExistentPathComponents) return _realPathWhatExistsInPath(url.path());
  TNLog(kSyslaneLevelError, kFunction, "Failed to realpath %s : %s at %s", url.path().c_str(), strerror(err), buffer);
  return URL();
}

URL TNFileManager::_realPathWhatExistsInPath(const std::string& path) const {
  static const char* kFunction = "-[TNFileManager _realPathWhatExistsInPath:]";
  std::vector<std::string> components = TNPathComponents(path);
  if (components.size() <= 1) return URL();
  for (size_t count = components.size(); count >= 2; --count) {
    URL prefix = URL::fileURL(TNPathFromComponents(components, 0, count));
    if (!itemExistsAtURL(prefix)) continue;
    URL realPrefix = _realPathForURL(prefix, false);
    if (realPrefix.empty()) continue;
    std::string rest = TNPathFromComponents(components, count, components.size());
    TNLog(kSyslaneLevelDebug, kFunction, "Realpathed %@ ; appending non-existing components %@", realPrefix, rest);
    // The prefix is real and the rest does not exist, so folding ".." in the
    // rest by text is what the kernel will do once it exists.
    return URL::fileURL(TNLexicallyNormalizedPath(realPrefix.path() + "/" + rest));
  }
  return URL();
}
