// Device properties from a file below the device root, re-read when it changes.
#include "platform/deviceprops/Sentiq.h"

#include <sys/stat.h>

#include <mutex>

#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"

namespace {
// Answers a key from the overrides first, then from a cached copy of the properties file. A lookup
// that misses the overrides stats the file and parses it again only when its path or identity
// differs from the last parse. The one mutex guards both the overrides and the cache.
std::mutex gMutex;
PlistDictionary gOverrides;
PlistDictionary gCached;
std::string gCachedPath;
struct timespec gCachedTime {};
off_t gCachedSize = -1;
dev_t gCachedDevice = 0;
ino_t gCachedInode = 0;

// The caller must hold gMutex and copy what it needs before releasing it, since the reference is
// to gCached, which a later call may clear.
const PlistDictionary& fileAnswers() {
  std::string path = SentiqPropertiesPath();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    gCached.clear();
    // An empty path matches no file, so the file is parsed again once it is back.
    gCachedPath.clear();
    return gCached;
  }
  // A file replaced by rename (as the atomic writer does) is a new inode even
  // when its time stamp and size look the same.
  if (path == gCachedPath && st.st_mtim.tv_sec == gCachedTime.tv_sec &&
      st.st_mtim.tv_nsec == gCachedTime.tv_nsec && st.st_size == gCachedSize &&
      st.st_dev == gCachedDevice && st.st_ino == gCachedInode)
    return gCached;
  gCached.clear();
  if (auto v = PlistReadFile(path, nullptr, nullptr); v && v->isDictionary()) gCached = *v->dictionary();
  // Recorded even when the parse gave nothing, so a bad file is not parsed again until it changes.
  // The values come from the stat before the read, so a file replaced in between looks changed at
  // the next call.
  gCachedPath = path;
  gCachedTime = st.st_mtim;
  gCachedSize = st.st_size;
  gCachedDevice = st.st_dev;
  gCachedInode = st.st_ino;
  return gCached;
}
}  // namespace

std::string SentiqPropertiesPath() {
  return TNDevicePath("/System/Library/DeviceProperties/DeviceProperties.plist");
}

PlistValue SentiqCopyAnswer(const std::string& key) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (const PlistValue* v = gOverrides.find(key)) return *v;
  if (const PlistValue* v = fileAnswers().find(key)) return *v;
  return {};
}

bool SentiqGetBoolAnswer(const std::string& key) {
  // Takes no lock here: SentiqCopyAnswer locks gMutex, which is not recursive.
  PlistValue v = SentiqCopyAnswer(key);
  return v.isNumber() && v.boolValue();
}

void SentiqSetAnswerForTesting(const std::string& key, PlistValue value) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (value.isNull()) gOverrides.remove(key);
  else gOverrides.set(key, std::move(value));
}

void SentiqResetForTesting() {
  std::lock_guard<std::mutex> lock(gMutex);
  gOverrides.clear();
  // Drops only the path, which is enough to force a fresh parse at the next file lookup.
  gCachedPath.clear();
}
