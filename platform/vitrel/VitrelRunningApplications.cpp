// Running apps: a device-wide record of each app's processes, a property list
// below the device root changed under a file lock, and the ending of those
// processes before a termination assertion is granted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "platform/foundation/Format.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"
#include "platform/vitrel/Vitrel.h"

namespace {

constexpr const char* kPidKey = "ProcessIdentifier";
constexpr const char* kStartTimeKey = "StartTime";
// How long an ended process may take to go away.
constexpr int kExitWaitMilliseconds = 10000;

TNErrorRef posixError(int err, const std::string& call, const std::string& path) {
  return TNError::make(kPOSIXErrorDomain, err,
                       PlistDictionary{{kLocalizedDescriptionKey, TNFormat("%s %s: %s", call, path, strerror(err))}});
}

// The process's start time (clock ticks since boot) while it runs; nothing
// once it is gone or only a zombie.
std::optional<uint64_t> runningStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string state, field;
  if (!(fields >> state) || state == "Z" || state == "X") return std::nullopt;
  for (int i = 4; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  return strtoull(field.c_str(), nullptr, 10);
}

// The store's lock, held for one read-change-write.
class StoreLock {
 public:
  explicit StoreLock(TNErrorRef* error) {
    std::string path = VitrelRunningApplicationsPath() + ".lock";
    for (size_t i = 1; i < path.size(); ++i)
      if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
      TNSetError(error, posixError(errno, "open", path));
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      TNSetError(error, posixError(errno, "flock", path));
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

PlistDictionary readStore() {
  std::optional<PlistValue> value = PlistReadFile(VitrelRunningApplicationsPath(), nullptr, nullptr);
  if (value && value->dictionary()) return *value->dictionary();
  return PlistDictionary();
}

// Keeps only records of processes that still run.
PlistArray liveEntries(const PlistArray* entries) {
  PlistArray out;
  for (const PlistValue& entry : entries ? *entries : PlistArray()) {
    const PlistDictionary* d = entry.dictionary();
    const PlistValue* pid = d ? d->find(kPidKey) : nullptr;
    const PlistValue* start = d ? d->find(kStartTimeKey) : nullptr;
    if (!pid || !start || !pid->isInteger() || !start->isInteger()) continue;
    std::optional<uint64_t> now = runningStartTime(static_cast<pid_t>(pid->int64Value()));
    if (now && *now == start->uint64Value()) out.push_back(entry);
  }
  return out;
}

bool writeStore(const PlistDictionary& store, TNErrorRef* error) {
  return PlistWriteFile(PlistValue(store), VitrelRunningApplicationsPath(), PlistFormat::XML, error);
}

// One wrapper per call: the C library's own declarations of these two are not
// usable from C++ here.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int signal) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0)); }

// Ends one recorded process and waits until it is gone. The descriptor pins
// the process, so a reused process id is never signalled.
bool endProcess(pid_t pid, uint64_t startTime, const std::string& identifier) {
  int fd = pidfdOpen(pid);
  if (fd < 0) return errno == ESRCH;  // gone already
  bool ended = false;
  std::optional<uint64_t> now = runningStartTime(pid);
  if (!now || *now != startTime) {
    ended = true;  // another process now, or gone
  } else if (pidfdSendSignal(fd, SIGKILL) != 0 && errno != ESRCH) {
    SyslaneSystemLog(kSyslaneLevelError, "vitrel",
                     TNFormat("Cannot end process %d of %@: %s", static_cast<int>(pid), identifier, strerror(errno)));
  } else {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, kExitWaitMilliseconds);
    } while (ready < 0 && errno == EINTR);
    ended = ready > 0;
    if (!ended)
      SyslaneSystemLog(kSyslaneLevelError, "vitrel",
                       TNFormat("Process %d of %@ did not end", static_cast<int>(pid), identifier));
  }
  close(fd);
  return ended;
}

}  // namespace

std::string VitrelRunningApplicationsPath() { return TNDevicePath("/private/var/run/vitrel/RunningApplications.plist"); }

bool VitrelRegisterRunningApplication(const std::string& bundleIdentifier, pid_t pid, TNErrorRef* error) {
  std::optional<uint64_t> start = runningStartTime(pid);
  if (!start) {
    TNSetError(error, posixError(ESRCH, "register", "process " + std::to_string(pid)));
    return false;
  }
  StoreLock lock(error);
  if (!lock.held()) return false;
  PlistDictionary store = readStore();
  PlistArray entries = liveEntries(store.array(bundleIdentifier));
  entries.push_back(PlistValue(PlistDictionary{{kPidKey, PlistValue(static_cast<int64_t>(pid))},
                                               {kStartTimeKey, PlistValue(static_cast<uint64_t>(*start))}}));
  store.set(bundleIdentifier, PlistValue(std::move(entries)));
  return writeStore(store, error);
}

std::vector<pid_t> VitrelRunningApplicationProcesses(const std::string& bundleIdentifier) {
  std::vector<pid_t> out;
  if (access(VitrelRunningApplicationsPath().c_str(), F_OK) != 0) return out;
  StoreLock lock(nullptr);
  if (!lock.held()) return out;
  PlistDictionary store = readStore();
  for (const PlistValue& entry : liveEntries(store.array(bundleIdentifier)))
    out.push_back(static_cast<pid_t>(entry.dictionary()->find(kPidKey)->int64Value()));
  return out;
}

bool VitrelTerminateRunningApplication(const std::string& bundleIdentifier) {
  // No record yet: nothing runs, and nothing is made on the way.
  if (access(VitrelRunningApplicationsPath().c_str(), F_OK) != 0) return true;
  TNErrorRef error;
  StoreLock lock(&error);
  if (!lock.held()) {
    // No record can be read, so none can be ended: that is no app running.
    SyslaneSystemLog(kSyslaneLevelError, "vitrel", TNFormat("Cannot read the running apps: %@", error));
    return true;
  }
  PlistDictionary store = readStore();
  if (!store.contains(bundleIdentifier)) return true;
  PlistArray remaining;
  for (const PlistValue& entry : liveEntries(store.array(bundleIdentifier))) {
    const PlistDictionary* d = entry.dictionary();
    if (!endProcess(static_cast<pid_t>(d->find(kPidKey)->int64Value()), d->find(kStartTimeKey)->uint64Value(),
                    bundleIdentifier))
      remaining.push_back(entry);
  }
  if (remaining.empty()) store.remove(bundleIdentifier);
  else store.set(bundleIdentifier, PlistValue(remaining));
  if (!writeStore(store, &error))
    SyslaneSystemLog(kSyslaneLevelError, "vitrel", TNFormat("Cannot write the running apps: %@", error));
  return remaining.empty();
}
