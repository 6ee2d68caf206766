// A thread's identity switch and the mobile user's id.
#include "helper/TNHThreadFunctionParams.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/log/Syslane.h"

// glibc's setuid family changes every thread of the process; the raw system
// calls change only the calling thread's credentials.
bool TNHTakeThreadIdentity(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups) {
  std::vector<gid_t> list(groups.begin(), groups.end());
  if (syscall(SYS_setgroups, list.size(), list.data()) != 0) return false;
  if (syscall(SYS_setresgid, gid, gid, gid) != 0) return false;
  if (syscall(SYS_setresuid, uid, uid, uid) != 0) return false;
  // Believe only what the kernel reports back for this thread.
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (syscall(SYS_getresuid, &ruid, &euid, &suid) != 0 || syscall(SYS_getresgid, &rgid, &egid, &sgid) != 0)
    return false;
  if (ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid) {
    errno = EPERM;
    return false;
  }
  return true;
}

uint32_t TNHPrimaryGroupOf(uint32_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return static_cast<uint32_t>(found->pw_gid);
  return uid;
}

std::string TNHMobileUserName() {
  const char* name = getenv("TAVRIN_MOBILE_USER");
  return name && *name ? name : "mobile";
}

std::optional<uint32_t> getCurrentMobileUserId() {
  static std::once_flag once;
  static std::optional<uint32_t> mobileUID;
  std::call_once(once, [] {
    std::string name = TNHMobileUserName();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
      mobileUID = static_cast<uint32_t>(found->pw_uid);
    } else {
      TNLog(kSyslaneLevelError, "getCurrentMobileUserId", "Failed to get mobile uid. This is bad");
    }
  });
  return mobileUID;
}
