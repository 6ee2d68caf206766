// The daemon's user, from the settings.
#include "platform/root/DaemonUser.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/Syslane.h"

namespace {

std::optional<uint32_t> numberSetting(const char* value) {
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0' || n >= UINT32_MAX || value[0] == '-' || value[0] == '+') return std::nullopt;
  return static_cast<uint32_t>(n);
}

std::optional<TNDaemonUserIdentity> namedUser(const char* name) {
  if (!name || !*name) return std::nullopt;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc = 0;
  if (std::optional<uint32_t> id = numberSetting(name)) {
    rc = getpwuid_r(*id, &entry, buffer.data(), buffer.size(), &found);
    // A bare number needs no entry in the user database: its group is then the same number.
    if (!found) return TNDaemonUserIdentity{*id, *id};
  } else {
    rc = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
  }
  if (!found) {
    // Said once per name: the setting is read at every use.
    static std::mutex mutex;
    static std::string said;
    std::lock_guard<std::mutex> lock(mutex);
    if (said != name) {
      said = name;
      TNLog(kSyslaneLevelError, "TNDaemonUser",
            "TAVRIN_DAEMON_USER=%s names no user (%s): the daemon's user is this process's own", name,
            rc != 0 ? "the lookup failed" : "none of that name");
    }
    return std::nullopt;
  }
  return TNDaemonUserIdentity{static_cast<uint32_t>(found->pw_uid), static_cast<uint32_t>(found->pw_gid)};
}

}  // namespace

TNDaemonUserIdentity TNDaemonUser() {
  std::optional<uint32_t> uid = numberSetting(getenv("TAVRIN_DAEMON_UID"));
  std::optional<uint32_t> gid = numberSetting(getenv("TAVRIN_DAEMON_GID"));
  std::optional<TNDaemonUserIdentity> named;
  if (!uid || !gid) named = namedUser(getenv("TAVRIN_DAEMON_USER"));
  return TNDaemonUserIdentity{uid ? *uid : named ? named->uid : static_cast<uint32_t>(geteuid()),
                              gid ? *gid : named ? named->gid : static_cast<uint32_t>(getegid())};
}
