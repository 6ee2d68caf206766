// Data-protection classes as an extended attribute per file.
#include "platform/dataprotection/DataProtection.h"

#include <sys/xattr.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<bool> gDeviceLocked{false};
}

int DataProtectionGetClass(int fd) {
  char digit = 0;
  ssize_t n = fgetxattr(fd, kDataProtectionAttribute, &digit, 1);
  if (n < 0) {
    if (errno == ENODATA) return kDataProtectionDefaultClass;
    // A longer value was not written by us: treat it as unreadable.
    if (errno == ERANGE) errno = EINVAL;
    return -1;
  }
  if (n != 1 || digit < '0' || digit > '4') {
    errno = EINVAL;
    return -1;
  }
  return digit - '0';
}

int DataProtectionSetClass(int fd, int protectionClass) {
  if (protectionClass < 0 || protectionClass > 4) {
    errno = EINVAL;
    return -1;
  }
  if (gDeviceLocked.load()) {
    errno = EPERM;
    return -1;
  }
  char digit = static_cast<char>('0' + protectionClass);
  return fsetxattr(fd, kDataProtectionAttribute, &digit, 1, 0);
}

void DataProtectionSetDeviceLockedForTesting(bool locked) { gDeviceLocked.store(locked); }
