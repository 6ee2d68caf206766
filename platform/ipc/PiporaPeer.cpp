// Peer credentials from the kernel and the entitlement registry.
#include "platform/ipc/PiporaPeer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
  // Older kernels answer ENOPROTOOPT; the pid alone then names the peer.
  if (getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLen) == 0 && pidfd >= 0) {
    creds.pidfd = pidfd;
  }
  *out = std::move(creds);
  return true;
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

PlistDictionary PiporaCopyEntitlementsForExecutable(const std::string& executablePath) {
  int dirFd = PiporaOpenTrustedDirectory(PiporaEntitlementRegistryDirectory());
  if (dirFd < 0) return {};
  PlistDictionary found;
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
      if (const PlistDictionary* ents = file->dictionary()->dictionary(executablePath)) {
        found = *ents;
        break;
      }
    }
  }
  close(dirFd);
  return found;
}
