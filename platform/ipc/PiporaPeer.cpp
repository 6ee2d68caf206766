// Peer credentials from the kernel and the entitlement registry.
#include "platform/ipc/PiporaPeer.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {
constexpr size_t kMaxRegistryFileBytes = 4u * 1024 * 1024;
}

PiporaPeerCredentials::PiporaPeerCredentials(PiporaPeerCredentials&& other) noexcept
    : pid(other.pid), uid(other.uid), gid(other.gid), pidfd(other.pidfd) {
  other.pidfd = -1;
}

PiporaPeerCredentials& PiporaPeerCredentials::operator=(PiporaPeerCredentials&& other) noexcept {
  if (this != &other) {
    if (pidfd >= 0) close(pidfd);
    pid = other.pid;
    uid = other.uid;
    gid = other.gid;
    pidfd = other.pidfd;
    other.pidfd = -1;
  }
  return *this;
}

PiporaPeerCredentials::~PiporaPeerCredentials() {
  if (pidfd >= 0) close(pidfd);
}

bool PiporaPeerCredentials::processStillRuns() const {
  if (pidfd < 0) return true;
#ifdef SYS_pidfd_send_signal
  return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
#else
  return true;
#endif
}

bool PiporaReadPeerCredentials(int socketFd, PiporaPeerCredentials* out, TNErrorRef* error) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int err = errno;
    TNSetError(error, TNError::posix(err, std::string("getsockopt(SO_PEERCRED): ") + strerror(err)));
    return false;
  }
  PiporaPeerCredentials creds;
  creds.pid = cred.pid;
  creds.uid = cred.uid;
  creds.gid = cred.gid;
  int pidfd = -1;
  socklen_t pidfdLen = sizeof pidfd;
  // Older kernels answer ENOPROTOOPT; the pid alone then names the peer. Out
  // of descriptors, the peer could not be pinned: no credentials then.
  if (getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLen) == 0 && pidfd >= 0) {
    creds.pidfd = pidfd;
  } else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
    int err = errno;
    TNSetError(error, TNError::posix(err, std::string("getsockopt(SO_PEERPIDFD): ") + strerror(err)));
    return false;
  }
  *out = std::move(creds);
  return true;
}

namespace {

// Whether a known executable (its link's text and its status) is the one the
// peer ran when it connected.
bool isConnectedExecutable(const PiporaPeerIdentity& connected, const struct stat& st, std::string_view path) {
  return connected.executableKnown && st.st_dev == connected.device && st.st_ino == connected.inode &&
         path == connected.executablePath;
}

// What /proc/<pid>/exe shows of the process: its path (into `path`, of
// `capacity` bytes) and file. False when the process is gone; *known false
// where this process may not look at it.
bool readExecutable(const PiporaPeerCredentials& credentials, char* path, size_t capacity, size_t* pathLength,
                    struct stat* st, bool* known) {
  if (credentials.pid <= 0) return false;
  char link[32];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(credentials.pid));
  ssize_t n = readlink(link, path, capacity);
  int pathErrno = n < 0 ? errno : static_cast<size_t>(n) >= capacity ? ENAMETOOLONG : 0;
  bool statted = stat(link, st) == 0;
  int statErrno = statted ? 0 : errno;
  // Read first, then make sure the pid still names the process that connected.
  if (!credentials.processStillRuns()) return false;
  if (pathErrno == 0 && statted) {
    *known = true;
    *pathLength = static_cast<size_t>(n);
    return true;
  }
  // Not ours to look at: the user alone decides. Anything else: the process is gone.
  int err = !statted ? statErrno : pathErrno;
  *known = false;
  *pathLength = 0;
  return err == EACCES || err == EPERM;
}

}  // namespace

bool PiporaReadPeerIdentity(const PiporaPeerCredentials& credentials, PiporaPeerIdentity* out) {
  if (credentials.pid <= 0) return false;
  PiporaPeerIdentity identity;
  identity.uid = credentials.uid;
  char comm[32];
  snprintf(comm, sizeof comm, "/proc/%d/comm", static_cast<int>(credentials.pid));
  if (FILE* f = fopen(comm, "re")) {
    char name[64] = {};
    if (fgets(name, sizeof name, f)) {
      identity.processName = name;
      if (!identity.processName.empty() && identity.processName.back() == '\n') identity.processName.pop_back();
    }
    fclose(f);
  }
  std::vector<char> path(4096);
  size_t length = 0;
  struct stat st {};
  if (!readExecutable(credentials, path.data(), path.size(), &length, &st, &identity.executableKnown)) return false;
  if (identity.executableKnown) {
    identity.executablePath.assign(path.data(), length);
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
  }
  *out = std::move(identity);
  return true;
}

int PiporaOpenPeerProcessDirectory(const PiporaPeerCredentials& credentials) {
  if (credentials.pid <= 0) return -1;
  char path[32];
  snprintf(path, sizeof path, "/proc/%d", static_cast<int>(credentials.pid));
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Opened first, then the pid is found to still name the process that connected.
  if (fd >= 0 && !credentials.processStillRuns()) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PiporaPeerRunsExecutableOf(int processDirectory, const PiporaPeerIdentity& connected) {
  char path[4096];
  ssize_t n = readlinkat(processDirectory, "exe", path, sizeof path);
  if (n >= 0) {
    struct stat st {};
    if (static_cast<size_t>(n) >= sizeof path || fstatat(processDirectory, "exe", &st, 0) != 0) return false;
    return isConnectedExecutable(connected, st, std::string_view(path, static_cast<size_t>(n)));
  }
  // Anything but a refusal (ENOENT above all): the process has ended.
  if (errno != EACCES && errno != EPERM) return false;
  // Not ours to look at: as when it connected, the user alone decides while
  // the process is there (a process that ended refuses too).
  return !connected.executableKnown && faccessat(processDirectory, "stat", F_OK, 0) == 0;
}

int PiporaOpenPidfdOfProcessDirectory(int processDirectory, pid_t pid) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  // Opened first, then the directory's process is found to still be there:
  // the pid named it, not a later process, when the pidfd was opened.
  if (faccessat(processDirectory, "stat", F_OK, 0) != 0) {
    close(pidfd);
    errno = ESRCH;
    return -1;
  }
  return pidfd;  // close-on-exec, as pidfd_open makes them
}

bool PiporaPeerRunsExecutableOf(const PiporaPeerCredentials& credentials, const PiporaPeerIdentity& connected) {
  char path[4096];
  size_t length = 0;
  struct stat st {};
  bool known = false;
  if (!readExecutable(credentials, path, sizeof path, &length, &st, &known)) return false;
  if (!known || !connected.executableKnown) return known == connected.executableKnown;
  return isConnectedExecutable(connected, st, std::string_view(path, length));
}

bool PiporaCopyExecutablePath(pid_t pid, std::string* out, TNErrorRef* error, size_t bufferSize) {
  if (pid <= 0) {
    TNSetError(error, TNError::posix(ESRCH, "readlink: no such process"));
    return false;
  }
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buffer(bufferSize);
  ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) {
    int err = errno;
    TNSetError(error, TNError::posix(err, std::string("readlink: ") + strerror(err)));
    return false;
  }
  if (static_cast<size_t>(n) >= buffer.size()) {
    TNSetError(error, TNError::posix(ENAMETOOLONG, "readlink: path too long"));
    return false;
  }
  out->assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

std::string PiporaEntitlementRegistryDirectory() {
  return TNDevicePath("/System/Library/Pipora/Entitlements");
}

bool PiporaRegistryItemIsTrusted(uid_t owner, mode_t mode) {
  if (owner != 0 && owner != geteuid()) return false;
  return (mode & (S_IWGRP | S_IWOTH)) == 0;
}

int PiporaOpenTrustedDirectory(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !PiporaRegistryItemIsTrusted(st.st_uid, st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<PlistValue> PiporaReadTrustedRegistryFile(int dirFd, const std::string& name) {
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !PiporaRegistryItemIsTrusted(st.st_uid, st.st_mode) ||
      static_cast<size_t>(st.st_size) > kMaxRegistryFileBytes) {
    close(fd);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  if (got != bytes.size()) return std::nullopt;
  return PlistDecode(bytes.data(), bytes.size(), nullptr, nullptr);
}

namespace {

std::optional<uid_t> userOf(const PlistValue& value) {
  if (const PlistInteger* i = value.integer()) {
    if (i->isBigUnsigned || i->signedValue() < 0 || i->signedValue() >= static_cast<int64_t>(UINT32_MAX))
      return std::nullopt;
    return static_cast<uid_t>(i->signedValue());
  }
  const std::string* name = value.string();
  if (!name || name->empty()) return std::nullopt;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name->c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return found->pw_uid;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<PiporaRegistryEntry> PiporaReadEntitlementRegistry() {
  std::vector<PiporaRegistryEntry> entries;
  int dirFd = PiporaOpenTrustedDirectory(PiporaEntitlementRegistryDirectory());
  if (dirFd < 0) return entries;
  if (DIR* dir = fdopendir(dup(dirFd))) {
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0) names.push_back(name);
    }
    closedir(dir);
    // Sorted, so that the first file naming a program wins whatever the directory order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::optional<PlistValue> file = PiporaReadTrustedRegistryFile(dirFd, name);
      if (!file || !file->dictionary()) continue;
      for (const auto& [path, value] : *file->dictionary()) {
        const PlistDictionary* d = value.dictionary();
        const PlistArray* users = d ? d->array(kPiporaRegistryUsersKey) : nullptr;
        const PlistDictionary* entitlements = d ? d->dictionary(kPiporaRegistryEntitlementsKey) : nullptr;
        if (!users || !entitlements || path.empty() || path[0] != '/') continue;
        PiporaRegistryEntry entry{path, {}, *entitlements};
        for (const PlistValue& u : *users)
          if (std::optional<uid_t> uid = userOf(u)) entry.users.push_back(*uid);
        if (!entry.users.empty()) entries.push_back(std::move(entry));
      }
    }
  }
  close(dirFd);
  return entries;
}

PlistDictionary PiporaCopyEntitlementsForPeer(const PiporaPeerIdentity& peer) {
  std::vector<PiporaRegistryEntry> entries = PiporaReadEntitlementRegistry();
  auto forUser = [&](const PiporaRegistryEntry& e) {
    return std::find(e.users.begin(), e.users.end(), peer.uid) != e.users.end();
  };
  if (peer.executableKnown) {
    for (const PiporaRegistryEntry& e : entries) {
      if (e.executablePath != peer.executablePath || !forUser(e)) continue;
      // The registered file itself, as this process sees it, must be what the peer runs.
      struct stat st {};
      if (stat(e.executablePath.c_str(), &st) != 0) return {};
      if (st.st_dev != peer.device || st.st_ino != peer.inode) return {};
      return e.entitlements;
    }
    return {};
  }
  // Root, or a peer of this service's own user, should have let us look: an
  // executable we could not read then means a peer that hid it (a process
  // made non-dumpable, say) or a service kept from looking, and the user
  // alone must not decide.
  if (geteuid() == 0 || peer.uid == geteuid()) return {};
  const PiporaRegistryEntry* chosen = nullptr;
  for (const PiporaRegistryEntry& e : entries) {
    if (!forUser(e)) continue;
    if (!chosen) chosen = &e;
    // The kernel keeps 15 bytes of a process's name.
    if (!peer.processName.empty() && baseName(e.executablePath).substr(0, 15) == peer.processName) {
      chosen = &e;
      break;
    }
  }
  return chosen ? chosen->entitlements : PlistDictionary();
}
