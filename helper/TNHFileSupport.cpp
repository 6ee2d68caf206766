// Descriptor-based file operations of the helper.
#include "helper/TNHFileSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "library/base/TNFileManager.h"
#include "library/base/TNOwnershipWalk.h"
#include "helper/TNHThreadFunctionParams.h"
#include "platform/foundation/Format.h"
#include "platform/log/Syslane.h"

// Opens, moves, removes and re-owns items through held directory descriptors. A path is first
// split into a parent, opened component by component, and a name inside it; the operations then
// act on that pair, or on its /proc/self/fd form where the file manager wants a path. Descriptors
// have one owner and close with it, so a held path works only while its parent object lives. The
// permission check at the end instead borrows a user's identity on a short-lived thread.
TNHDescriptor::~TNHDescriptor() {
  if (fd_ >= 0) close(fd_);
}

TNHDescriptor& TNHDescriptor::operator=(TNHDescriptor&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then lose it. Clearing the
  // source afterwards keeps two owners from closing the same number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::string TNHParentAndName::heldPath() const {
  // Only the parent is pinned; the name is looked up again at each use.
  return "/proc/self/fd/" + std::to_string(parent.get()) + "/" + name;
}

TNHDescriptor TNHOpenDirectoryNoFollow(const std::string& path, int* err) {
  if (path.empty() || path[0] != '/') {
    *err = EINVAL;
    return TNHDescriptor();
  }
  // O_PATH needs no read permission on the directory, but such a descriptor serves only for
  // lookups and a few calls such as fstat.
  TNHDescriptor current(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    *err = errno;
    return TNHDescriptor();
  }
  for (const std::string& component : TNPathComponents(path)) {
    if (component == "/" || component == ".") continue;
    if (component == "..") {
      *err = EINVAL;
      return TNHDescriptor();
    }
    // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself, so the type must
    // be checked below before the walk goes on. For "/a/b" this opens "a" in "/", then "b" in "a".
    TNHDescriptor next(openat(current.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!next.valid() || fstat(next.get(), &st) != 0) {
      *err = errno;
      return TNHDescriptor();
    }
    if (S_ISLNK(st.st_mode)) {
      *err = ELOOP;
      return TNHDescriptor();
    }
    if (!S_ISDIR(st.st_mode)) {
      *err = ENOTDIR;
      return TNHDescriptor();
    }
    // The move closes the directory above, so the walk keeps just its latest step open.
    current = std::move(next);
  }
  return current;
}

bool TNHOpenParentNoFollow(const std::string& path, TNHParentAndName* out, int* err) {
  std::vector<std::string> components = TNPathComponents(path);
  while (!components.empty() && components.back() == "/" && components.size() > 1) components.pop_back();
  // "/" has no parent to hold, and a lone relative name has no directory before it.
  if (components.size() < 2) {
    *err = EINVAL;
    return false;
  }
  std::string name = components.back();
  if (name == "." || name == ".." || name == "/") {
    *err = EINVAL;
    return false;
  }
  // "/a/b" splits into the parent "/a" and the name "b". The name itself is not opened, so it may
  // be missing or a link.
  TNHDescriptor parent = TNHOpenDirectoryNoFollow(TNPathFromComponents(components, 0, components.size() - 1), err);
  if (!parent.valid()) return false;
  // out is written only on success.
  out->parent = std::move(parent);
  out->name = std::move(name);
  return true;
}

namespace {
TNErrorRef posixError(int err, const std::string& what) { return TNError::posix(err, what + ": " + strerror(err)); }
}  // namespace

bool TNHMoveItemNoFollow(const URL& from, const URL& to, TNHMissingSource missing, TNErrorRef* error) {
  int err = 0;
  TNHParentAndName source;
  // A missing directory on the way to the source counts as a missing source too.
  if (!TNHOpenParentNoFollow(from.path(), &source, &err)) {
    if (err == ENOENT && missing == TNHMissingSource::IsFine) return true;
    TNSetError(error, posixError(err, TNFormat("open of the parent of %@", from.path())));
    return false;
  }
  struct stat st {};
  // Looks at the item itself, even if it is a link. The type found here is needed again for the
  // copy.
  if (fstatat(source.parent.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    if (err == ENOENT && missing == TNHMissingSource::IsFine) return true;
    TNSetError(error, posixError(err, TNFormat("lstat of %@", from.path())));
    return false;
  }
  // RENAME_NOREPLACE makes the kernel refuse an existing destination in the same step as the
  // rename, leaving no gap between check and move.
  if (renameat2(source.parent.get(), source.name.c_str(), AT_FDCWD, to.path().c_str(), RENAME_NOREPLACE) == 0)
    return true;
  err = errno;
  // Only EXDEV, a destination on another file system, leads to the copy; other errors end the
  // move.
  if (err != EXDEV) {
    TNSetError(error, posixError(err, TNFormat("rename of %@ to %@", from.path(), to.path())));
    return false;
  }
  // The copier never follows links inside the tree; the held parent keeps
  // the source's own path from being re-resolved.
  std::shared_ptr<TNFileManager> fm = TNFileManager::defaultManager();
  URL held = URL::fileURL(source.heldPath(), S_ISDIR(st.st_mode));
  if (!fm->copyItemAtURL(held, to, error)) return false;
  // Once the copy is complete the move counts as done, so a failed removal is logged and the
  // source may remain.
  TNErrorRef removeError;
  if (!fm->removeItemAtURL(held, &removeError))
    TNLog(kSyslaneLevelError, "TNHMoveItemNoFollow", "Failed to remove move source after copy at %@ : %@",
          from.path(), removeError);
  return true;
}

bool TNHRemoveItemNoFollow(const URL& url, TNErrorRef* error) {
  int err = 0;
  TNHParentAndName item;
  if (!TNHOpenParentNoFollow(url.path(), &item, &err)) {
    if (err == ENOENT) return true;
    TNSetError(error, posixError(err, TNFormat("open of the parent of %@", url.path())));
    return false;
  }
  return TNFileManager::defaultManager()->removeItemAtURL(URL::fileURL(item.heldPath()), error);
}

bool TNHEnsureDirectoryOwnedBy(const URL& directory, uint32_t uid, uint32_t gid, const char* function) {
  std::shared_ptr<TNFileManager> fm = TNFileManager::defaultManager();
  // Ownership is changed only for a directory made here; otherwise the call succeeds without
  // touching the item.
  if (!fm->itemDoesNotExistAtURL(directory)) return true;
  TNErrorRef error;
  if (!fm->createDirectoryAtURL(directory, true, 0755, &error)) {
    TNLog(kSyslaneLevelError, function, "Failed to create %@ : %@", directory.path(), error);
    return false;
  }
  int err = 0;
  TNHDescriptor fd = TNHOpenDirectoryNoFollow(directory.path(), &err);
  // fchown does not accept an O_PATH descriptor, so fchownat is used with an empty path.
  if (!fd.valid() || fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH) != 0) {
    // If the open failed, err already holds the reason and errno may be stale.
    if (fd.valid()) err = errno;
    TNLog(kSyslaneLevelError, function, "Failed to give %@ to %u:%u : %s", directory.path(), uid, gid,
          strerror(err));
    return false;
  }
  return true;
}

bool TNHEnsureDirectoryShape(const URL& directory, uint32_t uid, uint32_t gid, mode_t mode, const char* function) {
  std::shared_ptr<TNFileManager> fm = TNFileManager::defaultManager();
  TNErrorRef error;
  if (fm->itemDoesNotExistAtURL(directory) && !fm->createDirectoryAtURL(directory, true, 0755, &error)) {
    TNLog(kSyslaneLevelError, function, "Failed to create %@ : %@", directory.path(), error);
    return false;
  }
  int err = 0;
  TNHDescriptor fd = TNHOpenDirectoryNoFollow(directory.path(), &err);
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    if (fd.valid()) err = errno;
    TNLog(kSyslaneLevelError, function, "Failed to open %@ : %s", directory.path(), strerror(err));
    return false;
  }
  // The owner first: a change of owner may clear mode bits.
  if ((st.st_uid != uid || st.st_gid != gid) && fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH) != 0) {
    TNLog(kSyslaneLevelError, function, "Failed to give %@ to %u:%u : %s", directory.path(), uid, gid,
          strerror(errno));
    return false;
  }
  // A descriptor opened for the path only takes a mode through its /proc name.
  std::string held = "/proc/self/fd/" + std::to_string(fd.get());
  if (fstat(fd.get(), &st) != 0 || ((st.st_mode & 07777) != mode && chmod(held.c_str(), mode) != 0)) {
    TNLog(kSyslaneLevelError, function, "Failed to set mode %o on %@ : %s", static_cast<unsigned>(mode),
          directory.path(), strerror(errno));
    return false;
  }
  return true;
}

namespace {

// The kernel's id for a user or group it cannot map ("nobody"/"nogroup").
constexpr uint32_t kUnmappedID = 65534;

// The user's primary group and supplementary groups from the user database.
void groupsOfUser(uint32_t uid, uint32_t* gid, std::vector<uint32_t>* groups) {
  *gid = kUnmappedID;
  groups->clear();
  // sysconf may return -1 for no fixed limit, hence the fallback size. The buffer must outlive the
  // uses of found, whose strings lie in it.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return;
  *gid = found->pw_gid;
  int count = 32;
  std::vector<gid_t> list(static_cast<size_t>(count));
  // When the list is too small, getgrouplist fails and stores the needed count: a user in 40
  // groups fails with 32, then the list grows to 40 and the second call fills it.
  if (getgrouplist(found->pw_name, found->pw_gid, list.data(), &count) < 0) {
    list.resize(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, list.data(), &count) < 0) count = 0;
  }
  // count is the number actually filled in, which may be less than the list's size.
  groups->assign(list.begin(), list.begin() + count);
}

}  // namespace

bool TNHUserMayChangeDirectory(int dirFd, uint32_t uid, int* err) {
  uint32_t gid = kUnmappedID;
  std::vector<uint32_t> groups;
  groupsOfUser(uid, &gid, &groups);
  // Asked on a thread of its own that takes the user's identity and ends with
  // it: the kernel applies owner, group, ACL and capability rules as it would
  // for the user's own rename.
  int result = EPERM;
  // errno belongs to each thread, so the outcome is carried out in result. Capturing by reference
  // holds because the join comes before these locals end.
  std::thread probe([&] {
    if (!TNHTakeThreadIdentity(uid, gid, groups)) {
      result = errno ? errno : EPERM;
      return;
    }
    // AT_EACCESS tests the effective ids; by default faccessat uses the real ones.
    result = faccessat(dirFd, "", W_OK | X_OK, AT_EMPTY_PATH | AT_EACCESS) == 0 ? 0 : errno;
  });
  probe.join();
  *err = result;
  return result == 0;
}
