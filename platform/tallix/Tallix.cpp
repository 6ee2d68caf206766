// Diagnostic counters in one property-list file, updated under a lock shared by processes.
#include "platform/tallix/Tallix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/fileops/AtomicWrite.h"
#include "platform/fileops/MakePath.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"

namespace {

std::mutex gMutex;

bool makeDirectories(const std::string& path) {
  int err = MakePath(path, 0755);
  struct stat st;
  return (err == 0 || err == EEXIST) && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Holds the counters file's lock for one read-modify-write, so that counters
// of several processes add up.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

PlistDictionary readCounters(const std::string& path) {
  auto value = PlistReadFile(path, nullptr, nullptr);
  if (value && value->dictionary()) return *value->dictionary();
  return {};
}

}  // namespace

std::string TallixCountersPath() { return TNDevicePath("/private/var/db/tallix/Counters.plist"); }

void TallixAddValueForScalarKey(const std::string& key, int64_t value) {
  std::string path = TallixCountersPath();
  std::string dir = path.substr(0, path.rfind('/'));
  if (!makeDirectories(dir)) return;
  auto added = [&](PlistDictionary counters) {
    const PlistValue* old = counters.find(key);
    int64_t sum = (old && old->isInteger() ? old->int64Value() : 0) + value;
    counters.set(key, PlistValue(static_cast<long long>(sum)));
    return PlistValue(std::move(counters));
  };
  // The new file is written and flushed with no lock held, from the counters
  // as read under the lock, and renamed into place under it only while the
  // file is still the one read (every write replaces it by a rename), so
  // that installs counting side by side wait for a rename, not for a flush.
  // One that keeps losing the race writes under the lock. A counter that
  // cannot be written is lost; the caller's work goes on.
  for (int attempt = 0; attempt < 3; ++attempt) {
    FileIdentity seen;
    PlistDictionary counters;
    {
      std::lock_guard<std::mutex> guard(gMutex);
      FileLock lock(path + ".lock");
      if (!lock.locked()) return;
      if (!FileIdentityAt(path, &seen)) break;
      counters = readCounters(path);
    }
    PlistData bytes;
    PreparedFileWrite write;  // outlives the lock: the replaced file is let go after it
    if (!PlistEncode(added(std::move(counters)), PlistFormat::XML, &bytes, nullptr) ||
        !write.prepare(path, bytes.data(), bytes.size(), 0644, nullptr))
      return;
    std::lock_guard<std::mutex> guard(gMutex);
    FileLock lock(path + ".lock");
    if (!lock.locked()) return;
    FileIdentity now;
    if (!FileIdentityAt(path, &now) || now != seen) continue;
    (void)write.commit(nullptr);
    return;
  }
  std::lock_guard<std::mutex> guard(gMutex);
  FileLock lock(path + ".lock");
  if (!lock.locked()) return;
  (void)PlistWriteFile(added(readCounters(path)), path, PlistFormat::XML, nullptr);
}

std::optional<int64_t> TallixCopyValueForScalarKey(const std::string& key) {
  std::lock_guard<std::mutex> guard(gMutex);
  PlistDictionary counters = readCounters(TallixCountersPath());
  const PlistValue* value = counters.find(key);
  if (!value || !value->isInteger()) return std::nullopt;
  return value->int64Value();
}
