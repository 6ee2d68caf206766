// The container manager's on-disk records: paths, the store lock, metadata,
// live pointers, owner liveness and the sweep of what a stopped process left.
#include "platform/holdara/HDMStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "platform/fileops/FileTreeWalk.h"
#include "platform/fileops/RemoveFile.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/root/DaemonUser.h"
#include "platform/root/DeviceRoot.h"

namespace hdm {
namespace {

// Counted in bytes, not characters, and inclusive: 1024 bytes pass, 1025 do not.
constexpr size_t kMaxIdentifierBytes = 1024;

// The path is relative to the containers folder; classDirectory turns the nullptr of an unknown
// class into an empty string.
const char* classSubdirectory(HDMContainerClass containerClass) {
  switch (containerClass) {
    case kHDMAppBundleClass: return "Bundle/Application";
    case kHDMAppDataClass: return "Data/Application";
    case kHDMExtaraPluginBundleClass: return "Bundle/ExtaraPlugin";
    case kHDMExtaraPluginDataClass: return "Data/ExtaraPlugin";
    case kHDMVPNPluginBundleClass: return "Bundle/VPNPlugin";
    case kHDMVPNPluginDataClass: return "Data/VPNPlugin";
    case kHDMSharedDataClass: return "Shared/AppGroup";
    case kHDMFrameworkClass: return "Bundle/Framework";
    default: return nullptr;
  }
}

// Decodes one sequence per round: the lead byte gives the length and top bits, each continuation
// byte adds six bits. C3 A9 starts with cp = 3 and becomes (3 << 6) | 0x29 = 0xE9, which is
// accepted; C0 80 decodes to 0 in two bytes and is refused as overlong.
bool validUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte sits at i + extra, so that index must lie inside the string; a
    // lone C3 at the end has i + 1 equal to the size and is refused.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += extra + 1;
  }
  return true;
}

// A directory entry name that we made ourselves: never a path.
bool plainName(const std::string& name) {
  // Names read back from records are joined to a directory path, so a slash or ".." here would
  // lead out of that directory.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// SHA-256 as 64 lower-case hex digits. The result has a fixed length and no slash whatever the
// text holds, so it can serve as a file name even for an identifier of 1024 bytes.
std::string hexDigest(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A store path as the calling thread reaches it: below the containers
// folder its scope keeps open while it holds the lock (the folder resolved
// once, when the scope began), else the path itself from the root.
struct PathAt {
  int dirFD;
  std::string name;
};
PathAt pathAt(const std::string& path);

std::vector<std::string> listNames(const std::string& directory) {
  std::vector<std::string> names;
  PathAt at = pathAt(directory);
  int fd = openat(at.dirFD, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return names;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  closedir(d);
  return names;
}

}  // namespace

uint32_t daemonUserID() { return TNDaemonUser().uid; }
uint32_t daemonGroupID() { return TNDaemonUser().gid; }

std::string stateDirectory() { return TNDevicePath("/private/var/containers/Holdara"); }
std::string lockFilePath() { return stateDirectory() + "/store.lock"; }
std::string codeSigningCachePath() { return stateDirectory() + "/CodeSigningCache.plist"; }

std::string classDirectory(HDMContainerClass containerClass) {
  const char* sub = classSubdirectory(containerClass);
  return sub ? TNDevicePath(std::string("/private/var/containers/") + sub) : std::string();
}
// These three folders lie among the containers of their class. Their leading dot is what makes
// resolvePointer and sweepClass pass over them; without it the sweep would treat them as
// unreferenced containers and remove them.
std::string temporaryDirectory(HDMContainerClass c) { return classDirectory(c) + "/.temporary"; }
std::string trashDirectory(HDMContainerClass c) { return classDirectory(c) + "/.trash"; }
std::string pointerDirectory(HDMContainerClass c) { return classDirectory(c) + "/.live"; }
std::string pointerPath(HDMContainerClass c, const std::string& identifier) {
  return pointerDirectory(c) + "/" + pointerFileName(identifier);
}

// Wraps the POSIX error in one of the manager's domain, so callers see kHDMErrorFileSystem and can
// still find the errno underneath. The errno comes in as an argument, so it must be taken before
// another call can change it.
TNErrorRef fileSystemError(int err, const char* call, const std::string& path) {
  TNErrorRef posix = TNError::posix(err, TNFormat("%s(%s): %s", call, path.c_str(), strerror(err)));
  PlistDictionary info;
  info.set(kLocalizedDescriptionKey, TNFormat("%s failed for %s: %s", call, path.c_str(), strerror(err)));
  return TNError::make(HDMErrorDomain, kHDMErrorFileSystem, std::move(info), posix);
}

bool validateClass(HDMContainerClass containerClass, TNErrorRef* error) {
  if (HDMContainerClassIsValid(containerClass)) return true;
  TNSetError(error, makeError(kHDMErrorInvalidArgument, "Invalid container class %lld",
                              static_cast<long long>(containerClass)));
  return false;
}

// The first rule broken supplies the message. A slash is allowed, because pointerFileName hashes
// the identifier and the record's file name does not carry it.
bool validateIdentifier(const std::string& identifier, TNErrorRef* error) {
  const char* why = nullptr;
  if (identifier.empty()) why = "is empty";
  else if (identifier.size() > kMaxIdentifierBytes) why = "is too long";
  else if (identifier.find('\0') != std::string::npos) why = "holds a NUL character";
  else if (!validUTF8(identifier)) why = "is not UTF-8";
  if (!why) return true;
  TNSetError(error, makeError(kHDMErrorInvalidArgument, "Container identifier %s", why));
  return false;
}

namespace {
// A process that may not write the file can still take part in locking, since flock needs an open
// descriptor and not write access. Without the read-only second try such a process would be
// refused for EACCES.
int openLockFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

// The state folder this process last found to be a directory of its own
// (not a link). Every lock is taken there, so its check is made once per
// device root rather than at every lock; a lock file that cannot be opened
// sends the next acquire through the full check again.
struct CheckedStateDirectory {
  // Guards path, which is empty while no folder has passed the check.
  std::mutex mutex;
  std::string path;
};
// A function-local static is built on first use and its construction is thread-safe, so a lock
// taken during static initialisation finds it ready.
CheckedStateDirectory& checkedStateDirectory() {
  static CheckedStateDirectory checked;
  return checked;
}
}  // namespace

namespace {

// The lock file, opened (the state folder made and checked first when this
// process has not checked it yet); -1 and the error otherwise.
int openStoreLockFile(TNErrorRef* error) {
  std::string dir = stateDirectory();
  std::string path = lockFilePath();
  CheckedStateDirectory& checked = checkedStateDirectory();
  bool known;
  {
    std::lock_guard<std::mutex> guard(checked.mutex);
    known = checked.path == dir;
  }
  int fd = known ? openLockFile(path) : -1;
  if (fd < 0) {
    {
      std::lock_guard<std::mutex> guard(checked.mutex);
      checked.path.clear();
    }
    bool existed = pathExists(dir);
    if (!ensureDirectory(dir, error)) return -1;
    // Made by root, the state folder goes to the daemon's user, whose cache it holds.
    if (!existed && geteuid() == 0 && chown(dir.c_str(), daemonUserID(), daemonGroupID()) != 0)
      TNLog(kSyslaneLevelWarning, "StoreLock::acquire", "chown of %s failed: %s", dir.c_str(), strerror(errno));
    fd = openLockFile(path);
    if (fd >= 0) {
      // Made by root, the lock file goes to the daemon's user too: a store
      // prepared by root serves that user as if it had made it.
      struct stat st {};
      if (geteuid() == 0 && fstat(fd, &st) == 0 && st.st_uid == 0 && daemonUserID() != 0 &&
          fchown(fd, daemonUserID(), daemonGroupID()) != 0)
        TNLog(kSyslaneLevelWarning, "StoreLock::acquire", "chown of %s failed: %s", path.c_str(), strerror(errno));
      std::lock_guard<std::mutex> guard(checked.mutex);
      checked.path = dir;
    }
  }
  if (fd < 0) TNSetError(error, fileSystemError(errno, "open", path));
  return fd;
}

// flock, again after a signal; false with errno set.
bool lockAs(int fd, int op) {
  while (flock(fd, op) != 0)
    if (errno != EINTR) return false;
  return true;
}

std::atomic<uint64_t> gGenerations{0};
uint64_t newGeneration() { return ++gGenerations; }

// The calling thread's scope: the description it holds the lock through.
struct ThreadScope {
  int fd = -1;
  int containersFD = -1;        // the containers folder, for PathAt
  std::string containersPrefix;  // its path and a slash
  int depth = 0;
  int released = 0;         // Released objects alive
  int exclusive = 0;        // exclusive StoreLocks alive on fd
  uint64_t generation = 0;  // 0 while the lock is not held through fd
  // Work put off until the hold is let go, in the order it was put off.
  std::vector<std::pair<std::string, std::function<void()>>> deferred;
};
thread_local ThreadScope tScope;

// Runs what was put off, while the hold still stands (each may turn it exclusive).
void runDeferred() {
  while (!tScope.deferred.empty()) {
    auto deferred = std::move(tScope.deferred);
    tScope.deferred.clear();
    for (auto& [key, work] : deferred) work();
  }
}

bool scopeHolds() { return tScope.fd >= 0 && tScope.released == 0 && tScope.generation != 0; }

PathAt pathAt(const std::string& path) {
  const std::string& prefix = tScope.containersPrefix;
  if (scopeHolds() && tScope.containersFD >= 0 && path.size() > prefix.size() &&
      path.compare(0, prefix.size(), prefix) == 0)
    return {tScope.containersFD, path.substr(prefix.size())};
  return {AT_FDCWD, path};
}

// Takes the scope's lock shared again; without it the scope holds nothing
// and the thread's operations lock on their own.
void retakeShared() {
  if (lockAs(tScope.fd, LOCK_SH)) {
    tScope.generation = newGeneration();
  } else {
    TNLog(kSyslaneLevelError, "HDMStoreLockScope", "flock of %s failed: %s", lockFilePath().c_str(), strerror(errno));
    tScope.generation = 0;
  }
}

}  // namespace

// Not while the hold is exclusive: the holder changes the store then.
uint64_t scopeGeneration() { return scopeHolds() && tScope.exclusive == 0 ? tScope.generation : 0; }

bool deferWhileScopeHolds(const std::string& key, std::function<void()> work) {
  if (scopeGeneration() == 0) return false;
  for (const auto& [known, unused] : tScope.deferred)
    if (known == key) return true;
  tScope.deferred.emplace_back(key, std::move(work));
  return true;
}

std::optional<StoreLock> StoreLock::acquire(Mode mode, TNErrorRef* error) {
  if (scopeHolds()) {
    if (mode == Mode::Shared || tScope.exclusive > 0) {
      if (tScope.exclusive > 0) ++tScope.exclusive;
      return StoreLock(-1, tScope.exclusive > 0 ? Scoped::Exclusive : Scoped::Shared);
    }
    // Turning the lock exclusive may let it go for a moment: what was read
    // under the shared hold is read again.
    tScope.generation = newGeneration();
    if (!lockAs(tScope.fd, LOCK_EX)) {
      int err = errno;
      retakeShared();
      TNSetError(error, fileSystemError(err, "flock", lockFilePath()));
      return std::nullopt;
    }
    tScope.exclusive = 1;
    return StoreLock(-1, Scoped::Exclusive);
  }
  int fd = openStoreLockFile(error);
  if (fd < 0) return std::nullopt;
  if (!lockAs(fd, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH)) {
    int err = errno;
    close(fd);
    TNSetError(error, fileSystemError(err, "flock", lockFilePath()));
    return std::nullopt;
  }
  return StoreLock(fd);
}

StoreLock::~StoreLock() {
  if (scoped_ == Scoped::Exclusive && --tScope.exclusive == 0) retakeShared();
  if (fd_ >= 0) close(fd_);  // closing the only description releases the lock
}

}  // namespace hdm

HDMStoreLockScope::HDMStoreLockScope() {
  using hdm::tScope;
  if (tScope.depth++ > 0) return;
  // The manager's first use sweeps under its own exclusive lock.
  (void)HDMContainerManager::defaultManager();
  tScope.fd = hdm::openStoreLockFile(nullptr);
  if (tScope.fd < 0) return;  // the operations lock on their own
  hdm::retakeShared();
  const std::string containers = TNDevicePath("/private/var/containers");
  tScope.containersFD = open(containers.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  tScope.containersPrefix = containers + "/";
}

HDMStoreLockScope::~HDMStoreLockScope() {
  using hdm::tScope;
  if (tScope.depth > 1) {
    --tScope.depth;
    return;
  }
  hdm::runDeferred();
  --tScope.depth;
  if (tScope.fd >= 0) close(tScope.fd);
  if (tScope.containersFD >= 0) close(tScope.containersFD);
  tScope = hdm::ThreadScope{};
}

HDMStoreLockScope::Released::Released() {
  using hdm::tScope;
  if (tScope.released == 0 && tScope.fd >= 0 && tScope.generation != 0) hdm::runDeferred();
  if (tScope.released++ > 0 || tScope.fd < 0 || tScope.generation == 0) return;
  (void)hdm::lockAs(tScope.fd, LOCK_UN);
  tScope.generation = 0;
}

HDMStoreLockScope::Released::~Released() {
  using hdm::tScope;
  if (--tScope.released > 0 || tScope.fd < 0) return;
  hdm::retakeShared();
}

namespace hdm {

std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    urandom.read(reinterpret_cast<char*>(b), sizeof b);
  }
  // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top two
  // bits of byte 8 become 10. For example 0xAB in byte 6 turns into 0x4B, and 0xFF in byte 8 into
  // 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  // 32 hex digits, four hyphens and the terminating NUL.
  char out[37];
  snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
           b[14], b[15]);
  return out;
}

// Creates missing parents too, and succeeds when the directory is already there.
bool ensureDirectory(const std::string& path, TNErrorRef* error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    TNSetError(error, fileSystemError(ec.value(), "mkdir", path));
    return false;
  }
  struct stat st;
  // create_directories accepts a link to a directory as existing. lstat looks at the link itself,
  // so such a path is refused with ENOTDIR; links higher up in the path are not examined.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    TNSetError(error, fileSystemError(ENOTDIR, "mkdir", path));
    return false;
  }
  return true;
}

bool removeTree(const std::string& path, TNErrorRef* error) {
  // The app fills its containers: the remove holds a bounded number of
  // descriptors however deep they are, and follows no link.
  int firstError = 0;
  int removed = RemoveFileRecursive(path, [&firstError](const std::string&, int err) {
    if (firstError == 0) firstError = err;
    return true;
  });
  if (removed != 0 && firstError == 0) firstError = errno;
  if (firstError != 0) {
    TNSetError(error, fileSystemError(firstError, "remove", path));
    return false;
  }
  return true;
}

// Works within one file system; across two, rename fails with EXDEV and nothing is copied instead.
bool renamePath(const std::string& from, const std::string& to, TNErrorRef* error) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    TNSetError(error, fileSystemError(errno, "rename", from));
    return false;
  }
  return true;
}

// Does not follow links, so a dangling link exists here. An lstat that fails for another reason,
// such as a parent that may not be searched, also gives false.
bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// ContainerID, Identifier and a valid ContentClass are required; the other keys keep the defaults
// of Metadata when absent. The result is built in a local, so out stays untouched on failure.
bool metadataFromPlist(const PlistValue& value, Metadata* out) {
  const PlistDictionary* d = value.dictionary();
  const std::string* id = d ? d->string("ContainerID") : nullptr;
  const std::string* identifier = d ? d->string("Identifier") : nullptr;
  const PlistValue* cls = d ? d->find("ContentClass") : nullptr;
  if (!id || !identifier || !cls || !cls->isInteger() || !plainName(*id) ||
      !HDMContainerClassIsValid(cls->int64Value()))
    return false;
  Metadata m;
  m.containerID = *id;
  m.identifier = *identifier;
  m.containerClass = cls->int64Value();
  if (const PlistDictionary* info = d->dictionary("Info")) m.info = *info;
  if (const PlistValue* v = d->find("OwnerPID")) m.ownerPID = v->int64Value();
  if (const PlistValue* v = d->find("OwnerStartTime")) m.ownerStartTime = v->uint64Value();
  if (const PlistValue* v = d->find("ProtectionClass")) m.protectionClass = v->int64Value();
  *out = std::move(m);
  return true;
}

// The keys must match those metadataFromPlist reads, or a record written here would be refused or
// lose values when it is read back.
PlistValue metadataToPlist(const Metadata& m) {
  PlistDictionary d;
  d.set("ContainerID", m.containerID);
  d.set("Identifier", m.identifier);
  d.set("ContentClass", static_cast<long long>(m.containerClass));
  d.set("Info", m.info);
  d.set("OwnerPID", static_cast<long long>(m.ownerPID));
  d.set("OwnerStartTime", static_cast<unsigned long long>(m.ownerStartTime));
  d.set("ProtectionClass", static_cast<long long>(m.protectionClass));
  return PlistValue(std::move(d));
}

bool pointerFromPlist(const PlistValue& value, Pointer* out) {
  const PlistDictionary* d = value.dictionary();
  const std::string* id = d ? d->string("ContainerID") : nullptr;
  const std::string* dir = d ? d->string("Directory") : nullptr;
  const std::string* ident = d ? d->string("Identifier") : nullptr;
  // Only the directory must be a plain name, since resolvePointer joins it to the class directory;
  // the container ID is merely compared.
  if (!id || !dir || !ident || !plainName(*dir)) return false;
  *out = Pointer{*id, *dir, *ident};
  return true;
}

PlistValue pointerToPlist(const Pointer& p) {
  PlistDictionary d;
  d.set("ContainerID", p.containerID);
  d.set("Directory", p.directory);
  d.set("Identifier", p.identifier);
  return PlistValue(std::move(d));
}

// 64 digits and the suffix make 70 characters. allPointers recomputes this name to check a record,
// so changing the scheme would make existing records invisible to it and to readPointer.
std::string pointerFileName(const std::string& identifier) { return hexDigest(identifier) + ".plist"; }

bool readMetadata(const std::string& directory, Metadata* out, TNErrorRef* error) {
  std::string path = directory + "/" + kMetadataFileName;
  TNErrorRef readError;
  PathAt at = pathAt(path);
  std::optional<PlistValue> value = PlistReadFileAt(at.dirFD, at.name, path, nullptr, &readError);
  if (!value) {
    TNSetError(error, makeError(kHDMErrorStoreCorrupt, "Container metadata at %s is unreadable: %@",
                                path.c_str(), readError));
    return false;
  }
  if (!metadataFromPlist(*value, out)) {
    TNSetError(error, makeError(kHDMErrorStoreCorrupt, "Container metadata at %s is malformed", path.c_str()));
    return false;
  }
  return true;
}

namespace {
bool metadataWriteFailed(const std::string& directory, const TNErrorRef& writeError, TNErrorRef* error) {
  TNSetError(error, makeError(kHDMErrorFileSystem, "Could not write container metadata in %s: %@", directory.c_str(),
                              writeError));
  return false;
}
}  // namespace

bool prepareMetadata(const std::string& directory, const Metadata& m, PreparedFileWrite* write, TNErrorRef* error,
                     AtomicWriteFlush flush) {
  TNErrorRef writeError;
  PlistData bytes;
  if (!PlistEncode(metadataToPlist(m), PlistFormat::Binary, &bytes, &writeError) ||
      !write->prepare(directory + "/" + kMetadataFileName, bytes.data(), bytes.size(), 0644, &writeError, flush))
    return metadataWriteFailed(directory, writeError, error);
  return true;
}

bool commitMetadata(const std::string& directory, PreparedFileWrite* write, TNErrorRef* error) {
  TNErrorRef writeError;
  if (!write->commit(&writeError)) return metadataWriteFailed(directory, writeError, error);
  return true;
}

bool writeMetadata(const std::string& directory, const Metadata& m, TNErrorRef* error, AtomicWriteFlush flush) {
  PreparedFileWrite write;
  return prepareMetadata(directory, m, &write, error, flush) && commitMetadata(directory, &write, error);
}

bool flushMetadata(const std::string& directory, TNErrorRef* error, struct stat* written) {
  std::string path = directory + "/" + kMetadataFileName;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0 || (written && fstat(fd, written) != 0)) {
    int err = errno;
    if (fd >= 0) close(fd);
    TNSetError(error, fileSystemError(err, "fsync", path));
    return false;
  }
  close(fd);
  return true;
}

bool readPointer(HDMContainerClass containerClass, const std::string& identifier, Pointer* out,
                 TNErrorRef* error) {
  std::string path = pointerPath(containerClass, identifier);
  TNErrorRef readError;
  PathAt at = pathAt(path);
  std::optional<PlistValue> value = PlistReadFileAt(at.dirFD, at.name, path, nullptr, &readError);
  // Read first, looked at only when the read finds nothing: no record (not
  // even a dangling link in its place) is "no such container".
  struct stat st {};
  if (!value && readError && readError->domain() == kPOSIXErrorDomain && readError->code() == ENOENT &&
      fstatat(at.dirFD, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    TNSetError(error, makeError(kHDMErrorNoSuchContainer,
                                "No container of class %lld with identifier %@",
                                static_cast<long long>(containerClass), identifier));
    return false;
  }
  Pointer p;
  if (!value || !pointerFromPlist(*value, &p) || p.identifier != identifier) {
    TNSetError(error, makeError(kHDMErrorStoreCorrupt, "Live container record %s is unreadable",
                                path.c_str()));
    return false;
  }
  *out = std::move(p);
  return true;
}

bool writePointer(HDMContainerClass containerClass, const Pointer& pointer, TNErrorRef* error) {
  // The record folder is made on demand, so the first container of a class needs no separate
  // setup.
  if (!ensureDirectory(pointerDirectory(containerClass), error)) return false;
  TNErrorRef writeError;
  // The write is a rename over the old record: the switch is atomic.
  if (!PlistWriteFile(pointerToPlist(pointer), pointerPath(containerClass, pointer.identifier),
                      PlistFormat::Binary, &writeError)) {
    TNSetError(error, makeError(kHDMErrorFileSystem, "Could not write the live container record: %@",
                                writeError));
    return false;
  }
  return true;
}

bool preparePointer(HDMContainerClass containerClass, const Pointer& pointer, PreparedFileWrite* write,
                    TNErrorRef* error) {
  if (!ensureDirectory(pointerDirectory(containerClass), error)) return false;
  TNErrorRef writeError;
  PlistData bytes;
  if (!PlistEncode(pointerToPlist(pointer), PlistFormat::Binary, &bytes, &writeError) ||
      !write->prepare(pointerPath(containerClass, pointer.identifier), bytes.data(), bytes.size(), 0644,
                      &writeError)) {
    TNSetError(error, makeError(kHDMErrorFileSystem, "Could not write the live container record: %@", writeError));
    return false;
  }
  return true;
}

// A record that is already gone is a success, so the call can be repeated. The container's
// directory is not touched.
bool removePointer(HDMContainerClass containerClass, const std::string& identifier, TNErrorRef* error) {
  std::string path = pointerPath(containerClass, identifier);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    TNSetError(error, fileSystemError(errno, "unlink", path));
    return false;
  }
  return true;
}

std::vector<Pointer> allPointers(HDMContainerClass containerClass) {
  std::vector<Pointer> out;
  std::string dir = pointerDirectory(containerClass);
  for (const std::string& name : listNames(dir)) {
    if (name.size() < 7 || name.compare(name.size() - 6, 6, ".plist") != 0) continue;
    PathAt at = pathAt(dir + "/" + name);
    std::optional<PlistValue> value = PlistReadFileAt(at.dirFD, at.name, dir + "/" + name, nullptr, nullptr);
    Pointer p;
    if (!value || !pointerFromPlist(*value, &p)) continue;
    // A record filed under another identifier's name is not trusted.
    if (name != pointerFileName(p.identifier)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// The container ID is the identity and the recorded directory name just the first place to look.
// If the metadata there is missing or carries another ID, the class directory is searched for the
// ID, which finds a container whose directory changed before its record did. The optional metadata
// is filled from the match, sparing the caller a second read.
std::optional<std::string> resolvePointer(HDMContainerClass containerClass, const Pointer& pointer,
                                          TNErrorRef* error, Metadata* metadata) {
  std::string base = classDirectory(containerClass);
  std::string path = base + "/" + pointer.directory;
  Metadata m;
  auto found = [&](std::string where) {
    if (metadata) *metadata = std::move(m);
    return std::optional<std::string>(std::move(where));
  };
  if (readMetadata(path, &m, nullptr) && m.containerID == pointer.containerID) return found(std::move(path));
  for (const std::string& name : listNames(base)) {
    // Passes over the manager's own dot folders.
    if (name.empty() || name[0] == '.') continue;
    if (readMetadata(base + "/" + name, &m, nullptr) && m.containerID == pointer.containerID)
      return found(base + "/" + name);
  }
  TNSetError(error, makeError(kHDMErrorNoSuchContainer, "The directory of container %@ is missing",
                              pointer.identifier));
  return std::nullopt;
}

namespace {
// Gives the kernel's start time of a process, or nullopt when it is gone, is a zombie or its entry
// cannot be parsed.
std::optional<uint64_t> startTimeOf(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command stands in parentheses and may itself hold spaces or ")", so the split starts after
  // the last one. In "42 (a) b) S 1" the fields begin at S.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // Fields after the command: state (3) ... starttime (22).
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // The list starts with field 3, so field 22 has index 22 - 3 = 19 and at least 20 entries are
  // needed.
  if (fields.size() < 20) return std::nullopt;
  // A zombie or dead process still has an entry but runs no more code, so it cannot be an owner.
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;
  return strtoull(fields[19].c_str(), nullptr, 10);
}
}  // namespace

int64_t currentPID() { return getpid(); }

// Reads the start time once per process and keeps it under the mutex. If it cannot be read, 0
// stands for it.
uint64_t currentStartTime() {
  static std::mutex m;
  static int64_t pid = 0;
  static uint64_t start = 0;
  std::lock_guard<std::mutex> lock(m);
  if (pid != getpid()) {  // also after a fork
    pid = getpid();
    start = startTimeOf(pid).value_or(0);
  }
  return start;
}

bool ownerIsAlive(int64_t pid, uint64_t startTime) {
  if (pid <= 0) return false;
  if (pid == currentPID() && startTime == currentStartTime()) return true;  // this process
  std::optional<uint64_t> start = startTimeOf(pid);
  return start && *start == startTime;
}

// sweepClass parses this form back. Process 120 with start time 4500 turns "X" into "120-4500-X",
// and the entry is spared while that process lives.
std::string trashEntryName(const std::string& directoryName) {
  return std::to_string(currentPID()) + "-" + std::to_string(currentStartTime()) + "-" + directoryName;
}

namespace {
constexpr const char* kStagingPrefix = ".new-";

// Whether the owner a name made by trashEntryName carries still lives.
bool entryOwnerIsAlive(const char* name) {
  long long pid = 0;
  unsigned long long start = 0;
  return sscanf(name, "%lld-%llu-", &pid, &start) == 2 && ownerIsAlive(pid, start);
}
}  // namespace

std::string stagingEntryName(const std::string& containerID) { return kStagingPrefix + trashEntryName(containerID); }

bool isStagingEntryName(const std::string& name) { return name.rfind(kStagingPrefix, 0) == 0; }

bool temporaryEntryIsOwned(const std::string& temporaryDirectory, const std::string& name, Metadata* metadata) {
  if (isStagingEntryName(name)) {
    // ".new-<pid>-<start time>-<UUID>"
    return entryOwnerIsAlive(name.c_str() + strlen(kStagingPrefix));
  }
  Metadata m;
  if (!readMetadata(temporaryDirectory + "/" + name, &m, nullptr) || !ownerIsAlive(m.ownerPID, m.ownerStartTime))
    return false;
  if (metadata) *metadata = std::move(m);
  return true;
}

std::vector<std::string> defaultStructure(HDMContainerClass containerClass) {
  // A parent must come before what lies in it, because makeDefaultStructure looks for the parent
  // among the folders it has already opened. The shared class is tested before the general data
  // test, so it gets the shorter list.
  if (containerClass == kHDMSharedDataClass) return {"Library", "Library/Caches", "Library/Preferences"};
  if (HDMContainerClassIsData(containerClass))
    return {"Documents", "Library", "Library/Caches", "Library/Preferences", "tmp"};
  return {};
}

namespace {

// One standard subdirectory: its path below the container, the path and
// name it has in its parent, and whether others lie in it.
struct StructureStep {
  std::string sub, parent, component;
  bool holdsOthers = false;
};

// The structure's steps, parents before what lies in them.
std::vector<StructureStep> structureSteps(const std::vector<std::string>& structure) {
  std::vector<StructureStep> steps;
  for (const std::string& sub : structure) {
    StructureStep step;
    step.sub = sub;
    size_t slash = sub.rfind('/');
    step.parent = slash == std::string::npos ? std::string() : sub.substr(0, slash);
    step.component = slash == std::string::npos ? sub : sub.substr(slash + 1);
    for (const std::string& other : structure)
      step.holdsOthers = step.holdsOthers || (other.size() > sub.size() && other.compare(0, sub.size(), sub) == 0 &&
                                              other[sub.size()] == '/');
    steps.push_back(std::move(step));
  }
  return steps;
}

// The directories opened below a container, by path relative to it ("" the
// container itself); closed when it goes.
class OpenedDirectories {
 public:
  explicit OpenedDirectories(int root) { opened_.emplace_back(std::string(), root); }
  ~OpenedDirectories() {
    for (auto& [path, fd] : opened_) close(fd);
  }
  OpenedDirectories(const OpenedDirectories&) = delete;
  OpenedDirectories& operator=(const OpenedDirectories&) = delete;
  int at(const std::string& path) const {
    for (const auto& [known, fd] : opened_)
      if (known == path) return fd;
    return -1;
  }
  void add(const std::string& path, int fd) { opened_.emplace_back(path, fd); }

 private:
  std::vector<std::pair<std::string, int>> opened_;
};

// The group a data container shares with the mobile user: its class
// directory's, when that directory is open to its group (an installed
// system's data areas, and the embedded default's, belong to the mobile
// user's group, so that the helper's work as that user can write there).
std::optional<gid_t> sharedGroupOfClass(HDMContainerClass containerClass) {
  if (!HDMContainerClassIsData(containerClass)) return std::nullopt;
  struct stat st {};
  if (lstat(classDirectory(containerClass).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_IWGRP))
    return std::nullopt;
  return st.st_gid;
}

// Gives a directory of a data container that this process owns the shared
// group and group write. Root and a member of the group give it the group
// themselves; the daemon's own user, not a member, finds it already there
// when the data area hands its group down (set-group-ID) and the directory
// was made below it; else the directory stays as it is. Set-ID bits are
// never set: the services' units forbid that.
void shareWithGroup(int fd, gid_t group) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return;
  if (st.st_gid != group && fchown(fd, static_cast<uid_t>(-1), group) != 0) return;
  if (!(st.st_mode & S_IWGRP) && fchmod(fd, (st.st_mode & 01777) | S_IWGRP) != 0)
    TNLog(kSyslaneLevelWarning, "makeDefaultStructure", "fchmod of a data container directory failed: %s",
          strerror(errno));
}

}  // namespace

bool makeDefaultStructure(const std::string& directory, HDMContainerClass containerClass, TNErrorRef* error) {
  std::vector<std::string> structure = defaultStructure(containerClass);
  if (structure.empty()) return true;
  const std::optional<gid_t> sharedGroup = sharedGroupOfClass(containerClass);
  // What this call made, shared once everything is made: a directory's
  // change of mode ends the group it hands down to what is made below it.
  std::vector<int> madeDirectories;
  struct CloseMade {
    std::vector<int>& fds;
    ~CloseMade() {
      for (int fd : fds) close(fd);
    }
  } closeMade{madeDirectories};
  // Content belongs to the app: each step is taken below the container
  // without following links, so a planted link cannot send a mkdir elsewhere.
  // The container is opened once; a directory that others lie in is opened
  // once too, and one that is last on its path is only checked to be a
  // directory of its own (no link), as opening it would check.
  int root = open(directory.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) {
    TNSetError(error, fileSystemError(errno, "open", directory));
    return false;
  }
  OpenedDirectories opened(root);
  for (const StructureStep& step : structureSteps(structure)) {
    int parentFD = opened.at(step.parent);
    if (parentFD < 0) {
      // The structure lists a parent before what lies in it.
      TNSetError(error, fileSystemError(ENOENT, "open", directory + "/" + step.parent));
      return false;
    }
    std::string walked = directory + "/" + step.sub;
    bool made = mkdirat(parentFD, step.component.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
      TNSetError(error, fileSystemError(errno, "mkdir", walked));
      return false;
    }
    if (made && sharedGroup) {
      int fd = openat(parentFD, step.component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) madeDirectories.push_back(fd);
    }
    if (step.holdsOthers) {
      int fd = openat(parentFD, step.component.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        TNSetError(error, fileSystemError(errno, "open", walked));
        return false;
      }
      opened.add(step.sub, fd);
    } else if (!made) {
      struct stat st {};
      int err = 0;
      if (fstatat(parentFD, step.component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
      else if (S_ISLNK(st.st_mode)) err = ELOOP;
      else if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
      if (err != 0) {
        TNSetError(error, fileSystemError(err, "open", walked));
        return false;
      }
    }
  }
  if (sharedGroup) {
    for (int fd : madeDirectories) shareWithGroup(fd, *sharedGroup);
    shareWithGroup(root, *sharedGroup);
  }
  return true;
}

bool hasDefaultStructure(const std::string& directory, HDMContainerClass containerClass) {
  std::vector<std::string> structure = defaultStructure(containerClass);
  if (structure.empty()) return true;
  PathAt at = pathAt(directory);
  int root = openat(at.dirFD, at.name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return false;
  OpenedDirectories opened(root);
  for (const StructureStep& step : structureSteps(structure)) {
    int parentFD = opened.at(step.parent);
    if (parentFD < 0) return false;
    if (step.holdsOthers) {
      int fd = openat(parentFD, step.component.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return false;
      opened.add(step.sub, fd);
      continue;
    }
    struct stat st {};
    if (fstatat(parentFD, step.component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

bool sweepClass(HDMContainerClass containerClass, bool temporariesOnly, std::vector<LiveContainer>* live,
                SweepMode mode) {
  const bool checkOnly = mode == SweepMode::CheckOnly;
  std::string temp = temporaryDirectory(containerClass);
  for (const std::string& name : listNames(temp)) {
    std::string path = temp + "/" + name;
    if (temporaryEntryIsOwned(temp, name, nullptr)) continue;
    if (checkOnly) return false;
    TNErrorRef error;
    if (!removeTree(path, &error))
      TNLog(kSyslaneLevelError, "hdm::sweepClass", "Could not remove orphaned temporary container %s: %@",
            path.c_str(), error);
  }
  if (temporariesOnly) return true;

  std::set<std::string> referenced;
  // Directories a record led to: their metadata was just read and names a
  // referenced container, so they stay without being read again.
  std::set<std::string> named;
  for (Pointer& p : allPointers(containerClass)) {
    referenced.insert(p.containerID);
    Metadata m;
    std::optional<std::string> where = resolvePointer(containerClass, p, nullptr, &m);
    if (where) {
      std::string name = std::filesystem::path(*where).filename().string();
      named.insert(name);
      // Mend a record left behind by a regeneration that stopped half-way.
      if (name != p.directory) {
        if (checkOnly) return false;
        if (!writePointer(containerClass, Pointer{p.containerID, name, p.identifier}, nullptr))
          TNLog(kSyslaneLevelError, "hdm::sweepClass", "Could not mend the record of %@", p.identifier);
      }
      if (live) live->push_back(LiveContainer{std::move(p), std::move(*where), std::move(m)});
    }
  }
  std::string base = classDirectory(containerClass);
  for (const std::string& name : listNames(base)) {
    if (name[0] == '.' || named.count(name)) continue;
    Metadata m;
    std::string path = base + "/" + name;
    if (readMetadata(path, &m, nullptr) && referenced.count(m.containerID)) continue;
    if (checkOnly) return false;
    TNErrorRef error;
    if (!removeTree(path, &error))
      TNLog(kSyslaneLevelError, "hdm::sweepClass", "Could not remove unreferenced container directory %s: %@",
            path.c_str(), error);
  }
  std::string trash = trashDirectory(containerClass);
  for (const std::string& name : listNames(trash)) {
    // "<pid>-<start time>-<name>": the owner removes its own trash.
    if (entryOwnerIsAlive(name.c_str())) continue;
    if (checkOnly) return false;
    TNErrorRef error;
    if (!removeTree(trash + "/" + name, &error))
      TNLog(kSyslaneLevelError, "hdm::sweepClass", "Could not empty trash %s: %@", name.c_str(), error);
  }
  return true;
}

bool treeUsage(const std::string& path, uint64_t* out, TNErrorRef* error) {
  // The app fills the tree: the walk has no recursion, holds a bounded number
  // of descriptors and keeps a few words per level, however deep it is.
  uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  TNErrorRef failure;
  bool rootUnreadable = false;
  FileTreeWalkOptions options;
  options.followRoot = true;
  options.keepSmallListings = true;  // it only reads
  options.postorderStatus = false;    // and counts each directory when it enters it
  PathAt at = pathAt(path);
  int walked = FileTreeWalkAt(at.dirFD, at.name, path, options, [&](const FileTreeEntry& entry) {
    if (entry.level == 0) {
      if (entry.kind == FileTreeEntry::Kind::DirectoryUnreadable && entry.fd < 0) {
        rootUnreadable = true;
        if (entry.error == EACCES) return FileTreeAction::Stop;
        failure = fileSystemError(entry.error, "opendir", path);
      } else if (entry.kind == FileTreeEntry::Kind::DirectoryUnreadable) {
        failure = fileSystemError(entry.error, "readdir", path);
      } else if (entry.kind == FileTreeEntry::Kind::NonDirectory) {
        failure = fileSystemError(ENOTDIR, "opendir", path);
      }
      return failure ? FileTreeAction::Stop : FileTreeAction::Continue;
    }
    if (entry.kind == FileTreeEntry::Kind::Unexaminable || entry.kind == FileTreeEntry::Kind::DirectoryPostorder)
      return FileTreeAction::Continue;
    if (entry.level == 1 && strcmp(entry.name, kMetadataFileName) == 0) return FileTreeAction::Continue;
    if (entry.kind == FileTreeEntry::Kind::DirectoryUnreadable && entry.fd >= 0) {
      failure = fileSystemError(entry.error, "readdir", entry.path);
      return FileTreeAction::Stop;
    }
    const struct stat& st = entry.status;
    if (st.st_nlink > 1 && !S_ISDIR(st.st_mode) && !seen.insert({st.st_dev, st.st_ino}).second)
      return FileTreeAction::Continue;
    total += static_cast<uint64_t>(st.st_blocks) * 512;
    if (entry.kind == FileTreeEntry::Kind::DirectoryUnreadable) {
      if (entry.error == EACCES) return FileTreeAction::Continue;  // what may not be read is left out
      failure = fileSystemError(entry.error, "opendir", entry.path);
      return FileTreeAction::Stop;
    }
    return FileTreeAction::Continue;
  });
  if (walked != 0) {
    // Only a root that cannot be looked at asks why: its lstat's error.
    int err = errno;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) TNSetError(error, fileSystemError(errno, "lstat", path));
    else TNSetError(error, fileSystemError(err, "opendir", path));
    return false;
  }
  if (failure) {
    TNSetError(error, failure);
    return false;
  }
  *out = rootUnreadable ? 0 : total;
  return true;
}

}  // namespace hdm
