// The container manager's code-signing cache: one property-list file of
// identifier -> {record, options}, written only by root or the daemon's user.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/holdara/HDMStore.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"

using hdm::StoreLock;

namespace {

constexpr const char* kRecordKey = "Record";
constexpr const char* kOptionsKey = "Options";

// The cache as stored; a missing file is an empty cache. A damaged one is
// reported to readers; writers start a new one over it, since a dropped
// record only costs a new validation.
enum class CacheRead { Ok, Damaged, Failed };

using hdm::FileIdentity;

// The last cache this process parsed, with the identity of its file: a walk
// over every installed app reads the cache once per app, and parsing the
// whole file each time would cost as much as the walk itself.
struct ParsedCache {
  std::mutex mutex;
  std::string path;
  FileIdentity identity;
  std::shared_ptr<const PlistDictionary> cache;
  // The scope hold under which the file was last seen to be this one: while
  // it lasts no writer can have replaced it.
  uint64_t seenInGeneration = 0;
};
ParsedCache& parsedCache() {
  static ParsedCache parsed;
  return parsed;
}

// Called with the store lock held, so no writer changes the file meanwhile;
// *read (when given) gets the identity of the file the cache came from.
CacheRead readCache(std::shared_ptr<const PlistDictionary>* out, uint64_t* status, FileIdentity* read = nullptr) {
  static const auto kEmpty = std::make_shared<const PlistDictionary>();
  std::string path = hdm::codeSigningCachePath();
  ParsedCache& parsed = parsedCache();
  const uint64_t generation = hdm::scopeGeneration();
  if (generation != 0) {
    std::lock_guard<std::mutex> guard(parsed.mutex);
    if (parsed.cache && parsed.seenInGeneration == generation && parsed.path == path) {
      if (read) *read = parsed.identity;
      *out = parsed.cache;
      return CacheRead::Ok;
    }
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      if (read) *read = FileIdentity();
      *out = kEmpty;
      return CacheRead::Ok;
    }
  }
  FileIdentity identity{true, st.st_dev, st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        st.st_size};
  if (read) *read = identity;
  {
    std::lock_guard<std::mutex> guard(parsed.mutex);
    if (parsed.cache && parsed.path == path && parsed.identity == identity && S_ISREG(st.st_mode)) {
      parsed.seenInGeneration = generation;
      *out = parsed.cache;
      return CacheRead::Ok;
    }
  }
  TNErrorRef error;
  std::optional<PlistValue> value = PlistReadFile(path, nullptr, &error);
  if (value && value->dictionary()) {
    auto cache = std::make_shared<const PlistDictionary>(std::move(*value->dictionary()));
    if (S_ISREG(st.st_mode)) {
      std::lock_guard<std::mutex> guard(parsed.mutex);
      parsed.path = path;
      parsed.identity = identity;
      parsed.cache = cache;
      parsed.seenInGeneration = generation;
    }
    *out = std::move(cache);
    return CacheRead::Ok;
  }
  TNLog(kSyslaneLevelError, "container_code_signing_cache", "The code-signing cache is unreadable: %@", error);
  if (status) *status = kHDMErrorStoreCorrupt;
  return CacheRead::Damaged;
}

bool callerMayWrite() {
  uid_t euid = geteuid();  // the calling thread's, as run-as threads set it
  return euid == 0 || euid == hdm::daemonUserID();
}

// Called with the store lock held exclusively. The cache written is also the
// one this process has parsed, so the next reader needs not parse it again.
uint64_t writeCache(const PlistDictionary& cache) {
  TNErrorRef error;
  const std::string path = hdm::codeSigningCachePath();
  if (!PlistWriteFile(PlistValue(cache), path, PlistFormat::Binary, &error)) {
    TNLog(kSyslaneLevelError, "container_code_signing_cache", "Could not write the code-signing cache: %@", error);
    return kHDMErrorFileSystem;
  }
  struct stat st {};
  ParsedCache& parsed = parsedCache();
  std::lock_guard<std::mutex> guard(parsed.mutex);
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    parsed.path = path;
    parsed.identity = FileIdentity{true, st.st_dev, st.st_ino,
                                   int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
    parsed.cache = std::make_shared<const PlistDictionary>(cache);
    parsed.seenInGeneration = 0;
  } else {
    parsed.cache.reset();
  }
  return kHDMStatusSuccess;
}

// Records set by a thread that holds the store lock through a scope (a walk
// over every app, which may set one per app): answered to that thread at
// once, written to the file once, when the hold is let go, instead of the
// whole file once per record.
thread_local PlistDictionary tPendingRecords;

void writePendingRecords() {
  PlistDictionary pending = std::move(tPendingRecords);
  tPendingRecords = PlistDictionary();
  if (pending.empty()) return;
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, nullptr);
  if (!lock) {
    TNLog(kSyslaneLevelError, "container_code_signing_cache", "Could not lock the store to write %llu records",
          static_cast<unsigned long long>(pending.size()));
    return;
  }
  std::shared_ptr<const PlistDictionary> stored;
  PlistDictionary cache;
  if (readCache(&stored, nullptr) == CacheRead::Ok) cache = *stored;  // a damaged cache is replaced
  for (const auto& [identifier, entry] : pending) cache.set(identifier, entry);
  (void)writeCache(cache);  // logged; a dropped record only costs a new validation
}

std::optional<PlistValue> copyEntryField(const char* identifier, const char* field, uint64_t* error) {
  auto fail = [error](uint64_t code) -> std::optional<PlistValue> {
    if (error) *error = code;
    return std::nullopt;
  };
  if (!identifier || !hdm::validateIdentifier(identifier, nullptr)) return fail(kHDMErrorInvalidArgument);
  if (HDMContainerManager::defaultManager()->checkStep(HDMStep::CodeSigningRead)) return fail(kHDMErrorFileSystem);
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Shared, nullptr);
  if (!lock) return fail(kHDMErrorFileSystem);
  // Records this thread set within its hold, not written yet.
  const PlistDictionary* entry = tPendingRecords.dictionary(identifier);
  std::shared_ptr<const PlistDictionary> cache;
  if (!entry) {
    uint64_t status = kHDMStatusSuccess;
    if (readCache(&cache, &status) != CacheRead::Ok) return fail(status);
    entry = cache->dictionary(identifier);
  }
  const PlistValue* value = entry ? entry->find(field) : nullptr;
  if (!value) return fail(kHDMErrorNoSuchContainer);
  return *value;
}

}  // namespace

uint64_t container_set_code_signing_info_for_identifier(const char* identifier, const PlistValue& record,
                                                        const PlistValue& options) {
  if (!identifier || !hdm::validateIdentifier(identifier, nullptr) || !record.isDictionary() ||
      !(options.isNull() || options.isDictionary()))
    return kHDMErrorInvalidArgument;
  if (!callerMayWrite()) return kHDMErrorNotPermitted;
  if (HDMContainerManager::defaultManager()->checkStep(HDMStep::CodeSigningWrite)) return kHDMErrorFileSystem;
  PlistDictionary entry;
  entry.set(kRecordKey, record);
  entry.set(kOptionsKey, options.isNull() ? PlistValue(PlistDictionary()) : options);
  if (hdm::deferWhileScopeHolds("code-signing cache", writePendingRecords)) {
    tPendingRecords.set(identifier, std::move(entry));
    return kHDMStatusSuccess;
  }
  auto withEntry = [&](const std::shared_ptr<const PlistDictionary>& stored, CacheRead read) {
    PlistDictionary cache;
    if (read == CacheRead::Ok) cache = *stored;  // a damaged cache is replaced
    cache.set(identifier, entry);
    return cache;
  };
  // The new file is written and flushed from the cache as read under the
  // shared lock, and only renamed into place under the exclusive one, while
  // no other writer has replaced the file since: other store operations wait
  // for a rename, not for a flush. A writer that keeps losing that race
  // writes under the exclusive lock, as a plain write does.
  const std::string path = hdm::codeSigningCachePath();
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::shared_ptr<const PlistDictionary> stored;
    FileIdentity seen;
    CacheRead read;
    {
      std::optional<StoreLock> shared = StoreLock::acquire(StoreLock::Mode::Shared, nullptr);
      if (!shared) return kHDMErrorFileSystem;
      read = readCache(&stored, nullptr, &seen);
    }
    if (read == CacheRead::Failed) break;
    PlistData bytes;
    PreparedFileWrite write;
    TNErrorRef error;
    if (!PlistEncode(PlistValue(withEntry(stored, read)), PlistFormat::Binary, &bytes, &error) ||
        !write.prepare(path, bytes.data(), bytes.size(), 0644, &error)) {
      TNLog(kSyslaneLevelError, "container_code_signing_cache", "Could not write the code-signing cache: %@", error);
      return kHDMErrorFileSystem;
    }
    std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, nullptr);
    if (!lock) return kHDMErrorFileSystem;
    FileIdentity now;
    if (!hdm::fileIdentity(path, &now) || now != seen) continue;
    if (!write.commit(&error)) {
      TNLog(kSyslaneLevelError, "container_code_signing_cache", "Could not write the code-signing cache: %@", error);
      return kHDMErrorFileSystem;
    }
    return kHDMStatusSuccess;
  }
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, nullptr);
  if (!lock) return kHDMErrorFileSystem;
  std::shared_ptr<const PlistDictionary> stored;
  CacheRead read = readCache(&stored, nullptr);
  return writeCache(withEntry(stored, read));
}

std::optional<PlistValue> container_copy_code_signing_info_for_identifier(const char* identifier, uint64_t* error) {
  return copyEntryField(identifier, kRecordKey, error);
}

std::optional<PlistValue> container_copy_code_signing_options_for_identifier(const char* identifier,
                                                                             uint64_t* error) {
  return copyEntryField(identifier, kOptionsKey, error);
}

bool container_invalidate_code_signing_cache(uint64_t* error) {
  auto fail = [error](uint64_t code) {
    if (error) *error = code;
    return false;
  };
  if (!callerMayWrite()) return fail(kHDMErrorNotPermitted);
  if (HDMContainerManager::defaultManager()->checkStep(HDMStep::CodeSigningWrite)) return fail(kHDMErrorFileSystem);
  tPendingRecords = PlistDictionary();  // dropped with the rest
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, nullptr);
  if (!lock) return fail(kHDMErrorFileSystem);
  uint64_t status = writeCache(PlistDictionary());
  return status == kHDMStatusSuccess ? true : fail(status);
}
