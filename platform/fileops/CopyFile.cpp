// The tree copier: walks the source by directory descriptor, without
// recursion and with a bounded number of descriptors on either side, and
// creates every destination item exclusively, so that no link on either side
// is followed.
#include "platform/fileops/CopyFile.h"

#include "platform/fileops/FileTreeWalk.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileops/ReadLink.h"

namespace {

// Holds a descriptor and closes it on every path out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
 private:
  int fd_;
};

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int fail(int err) {
  errno = err;
  return -1;
}

// ACL entries live in their own attributes and are copied through libacl.
bool isACLAttribute(std::string_view name) {
  return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

int copyData(int in, int out) {
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    break;
  }
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -1;
      done += w;
    }
  }
}

int copyXattrs(int in, int out) {
  ssize_t size = flistxattr(in, nullptr, 0);
  if (size < 0) return (errno == ENOTSUP) ? 0 : -1;
  std::vector<char> names(static_cast<size_t>(size) + 1);
  size = flistxattr(in, names.data(), names.size());
  if (size < 0) return -1;
  for (ssize_t i = 0; i < size;) {
    std::string name(names.data() + i);
    i += static_cast<ssize_t>(name.size()) + 1;
    if (isACLAttribute(name)) continue;
    ssize_t len = fgetxattr(in, name.c_str(), nullptr, 0);
    if (len < 0) return -1;
    std::vector<char> value(static_cast<size_t>(len));
    len = fgetxattr(in, name.c_str(), value.data(), value.size());
    if (len < 0) return -1;
    if (fsetxattr(out, name.c_str(), value.data(), static_cast<size_t>(len), 0) != 0) {
      // Namespaces other than user. need privileges; copying them is best effort.
      bool userNamespace = name.rfind("user.", 0) == 0;
      if (userNamespace || (errno != EPERM && errno != ENOTSUP)) return -1;
    }
  }
  return 0;
}

int copyACL(int in, int out, bool isDirectory) {
  acl_t acl = acl_get_fd(in);
  if (!acl) return (errno == ENOTSUP) ? 0 : -1;
  int rc = acl_set_fd(out, acl);
  acl_free(acl);
  if (rc != 0) return (errno == ENOTSUP) ? 0 : -1;
  if (!isDirectory) return 0;
  // The default ACL has no descriptor call; the descriptor's /proc name
  // reaches the very same inode without resolving the path again.
  acl_t def = acl_get_file(procPath(in).c_str(), ACL_TYPE_DEFAULT);
  if (!def) return (errno == ENOTSUP) ? 0 : -1;
  if (acl_entries(def) > 0) rc = acl_set_file(procPath(out).c_str(), ACL_TYPE_DEFAULT, def);
  acl_free(def);
  return (rc != 0 && errno != ENOTSUP) ? -1 : 0;
}

// Owner, mode, ACL, attributes and times, in the order that keeps each one:
// chown clears set-id bits, so the mode comes after it.
int copyMetadata(int in, int out, const struct stat& st, bool isDirectory) {
  if (fchown(out, st.st_uid, st.st_gid) != 0 && errno != EPERM) return -1;
  if (copyXattrs(in, out) != 0) return -1;
  if (fchmod(out, st.st_mode & 07777) != 0) return -1;
  if (copyACL(in, out, isDirectory) != 0) return -1;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(out, times) != 0) return -1;
  return 0;
}

// Removes a non-directory at name so that it can be created afresh.
int clearDestination(int dirfd, const char* name) {
  struct stat st {};
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  return unlinkat(dirfd, name, 0);
}

int copySymlink(int srcDir, const char* srcName, const struct stat& st, int dstDir, const char* dstName) {
  // Whole, also when the link changed since st was taken.
  std::string target;
  if (!ReadLinkAt(srcDir, srcName, &target)) return -1;
  if (clearDestination(dstDir, dstName) != 0) return -1;
  if (symlinkat(target.c_str(), dstDir, dstName) != 0) return -1;
  if (fchownat(dstDir, dstName, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM) return -1;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // A link's times are kept where the file system allows it.
  (void)utimensat(dstDir, dstName, times, AT_SYMLINK_NOFOLLOW);
  return 0;
}

int copyRegular(int srcFd, const struct stat& st, int dstDir, const char* dstName) {
  if (clearDestination(dstDir, dstName) != 0) return -1;
  Fd dst(openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (dst.get() < 0) return -1;
  if (copyData(srcFd, dst.get()) != 0) return -1;
  return copyMetadata(srcFd, dst.get(), st, false);
}

// Copies the item at srcName in srcDir that is not a directory.
int copyNonDirectory(int srcDir, const char* srcName, int dstDir, const char* dstName) {
  // O_PATH opens nothing: a FIFO does not block and a device is not touched.
  Fd probe(openat(srcDir, srcName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (probe.get() < 0) return -1;
  struct stat st {};
  if (fstat(probe.get(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return copySymlink(srcDir, srcName, st, dstDir, dstName);
  if (S_ISFIFO(st.st_mode)) {
    if (clearDestination(dstDir, dstName) != 0) return -1;
    if (mkfifoat(dstDir, dstName, st.st_mode & 07777) != 0) return -1;
    return 0;
  }
  // A directory swapped in after the walk looked is not walked here.
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EAGAIN : ENOTSUP);
  // Reopen through the probe's inode itself, never through the name again.
  Fd src(open(procPath(probe.get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return -1;
  return copyRegular(src.get(), st, dstDir, dstName);
}

// The walk of one copy: the destination directories of the levels above the
// entry being copied, held like the source's.
int copyTree(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName) {
  HeldDirectoryChain destination;
  int failure = 0;
  auto stop = [&failure](int err) {
    failure = err != 0 ? err : EIO;
    return FileTreeAction::Stop;
  };
  int walked = FileTreeWalkAt(srcDir, srcName, srcName, FileTreeWalkOptions(), [&](const FileTreeEntry& entry) {
    int parent = entry.level == 0 ? dstDir : destination.last();
    const char* name = entry.level == 0 ? dstName.c_str() : entry.name;
    switch (entry.kind) {
      case FileTreeEntry::Kind::NonDirectory:
        if (copyNonDirectory(entry.parentFD, entry.name, parent, name) != 0) return stop(errno);
        return FileTreeAction::Continue;
      case FileTreeEntry::Kind::DirectoryPreorder: {
        bool created = mkdirat(parent, name, 0700) == 0;
        if (!created && errno != EEXIST) return stop(errno);
        int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || destination.push(fd) == -2) return stop(errno);
        return FileTreeAction::Continue;
      }
      case FileTreeEntry::Kind::DirectoryPostorder: {
        // The directory above is held again first: the mode copied next may
        // keep this process from climbing through it.
        if (!destination.reopenPrevious()) return stop(errno);
        if (copyMetadata(entry.fd, destination.last(), entry.status, true) != 0) return stop(errno);
        if (!destination.pop()) return stop(errno);
        return FileTreeAction::Continue;
      }
      case FileTreeEntry::Kind::DirectoryUnreadable:
      case FileTreeEntry::Kind::Unexaminable:
        return stop(entry.error);
    }
    return FileTreeAction::Continue;
  });
  if (walked != 0) return -1;
  if (failure != 0) return fail(failure);
  return 0;
}

}  // namespace

int CopyFileTree(const std::string& src, const std::string& dst) { return copyTree(AT_FDCWD, src, AT_FDCWD, dst); }

int CopyFileTreeAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName) {
  return copyTree(srcDir, srcName, dstDir, dstName);
}
