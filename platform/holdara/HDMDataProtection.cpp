// Data protection of live containers (applied on the manager's thread, parked
// while the device is locked) and the group containers an identifier's cached
// code-signing record entitles it to.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/dataprotection/DataProtection.h"
#include "platform/fileops/FileTreeWalk.h"
#include "platform/holdara/HDMStore.h"
#include "platform/log/Syslane.h"

using hdm::StoreLock;

namespace {

constexpr const char* kEntitlementsKey = "com.corvane.Holdara.Entitlements";
constexpr const char* kApplicationGroupsEntitlement = "com.corvane.security.application-groups";

// Gives the container's directories (and with userContent its regular files
// too) the class, links never followed. EPERM means the device is locked.
// The app fills the container: the walk has no recursion and holds a bounded
// number of descriptors however deep it is.
uint64_t applyClass(const std::string& root, int64_t protectionClass, bool userContent) {
  auto statusOf = [](int rc, int err) -> uint64_t {
    if (rc == 0) return kHDMStatusSuccess;
    return err == EPERM ? kHDMErrorDeviceLocked : kHDMErrorFileSystem;
  };
  uint64_t status = kHDMStatusSuccess;
  int walked = FileTreeWalk(root, FileTreeWalkOptions(), [&](const FileTreeEntry& entry) {
    switch (entry.kind) {
      case FileTreeEntry::Kind::DirectoryPreorder: {
        int rc = DataProtectionSetClass(entry.fd, static_cast<int>(protectionClass));
        status = statusOf(rc, errno);
        break;
      }
      case FileTreeEntry::Kind::NonDirectory: {
        if (!userContent || !S_ISREG(entry.status.st_mode) || strcmp(entry.name, hdm::kMetadataFileName) == 0) break;
        int fd = openat(entry.parentFD, entry.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
          if (errno != ENOENT) status = kHDMErrorFileSystem;  // gone meanwhile is fine
          break;
        }
        int rc = DataProtectionSetClass(fd, static_cast<int>(protectionClass));
        int err = errno;
        close(fd);
        status = statusOf(rc, err);
        break;
      }
      case FileTreeEntry::Kind::DirectoryUnreadable:
      case FileTreeEntry::Kind::Unexaminable:
        if (entry.error != ENOENT) status = kHDMErrorFileSystem;
        break;
      case FileTreeEntry::Kind::DirectoryPostorder:
        break;
    }
    return status == kHDMStatusSuccess ? FileTreeAction::Continue : FileTreeAction::Stop;
  });
  if (walked != 0) return errno == ENOENT ? kHDMStatusSuccess : kHDMErrorFileSystem;
  return status;
}

struct ProtectionRequest : std::enable_shared_from_this<ProtectionRequest> {
  uint64_t containerClass;
  std::string identifier;
  int64_t protectionClass;
  bool userContent;
  bool retryIfLocked;
  std::function<void(uint64_t)> callback;

  uint64_t apply() {
    auto manager = HDMContainerManager::defaultManager();
    if (containerClass > static_cast<uint64_t>(kHDMFrameworkClass) ||
        !HDMContainerClassIsValid(static_cast<HDMContainerClass>(containerClass)) ||
        !hdm::validateIdentifier(identifier, nullptr) || protectionClass < 0 || protectionClass > 4)
      return kHDMErrorInvalidArgument;
    if (manager->deviceLocked()) return kHDMErrorDeviceLocked;
    if (TNErrorRef injected = manager->checkStep(HDMStep::DataProtection))
      return static_cast<uint64_t>(injected->code());
    HDMContainerClass cls = static_cast<HDMContainerClass>(containerClass);
    TNErrorRef error;
    // The class is applied with the lock held shared (the container stays
    // where it is meanwhile), and the new metadata written and flushed with
    // no lock held; it is renamed into place under the exclusive lock only
    // while the container is still there and its metadata still the file
    // read (see hdm::FileIdentity), so that other store operations wait for
    // a rename, not for the walk and the flush.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string path;
      hdm::Metadata m;
      hdm::FileIdentity seen;
      {
        std::optional<StoreLock> shared = StoreLock::acquire(StoreLock::Mode::Shared, nullptr);
        if (!shared) return kHDMErrorFileSystem;
        if (!locate(cls, &path, &m, &error)) return static_cast<uint64_t>(error->code());
        if (!hdm::fileIdentity(path + "/" + hdm::kMetadataFileName, &seen)) break;
        // Class 0 asks for nothing: the items keep what they have.
        if (protectionClass != 0)
          if (uint64_t applied = applyClass(path, protectionClass, userContent); applied != kHDMStatusSuccess)
            return applied;
      }
      m.protectionClass = protectionClass;
      PreparedFileWrite write;
      if (!hdm::prepareMetadata(path, m, &write, &error)) return static_cast<uint64_t>(error->code());
      std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, nullptr);
      if (!lock) return kHDMErrorFileSystem;
      std::string now;
      hdm::FileIdentity identity;
      if (!locate(cls, &now, nullptr, &error)) return static_cast<uint64_t>(error->code());
      if (now != path || !hdm::fileIdentity(path + "/" + hdm::kMetadataFileName, &identity) || identity != seen)
        continue;
      if (!hdm::commitMetadata(path, &write, &error)) return static_cast<uint64_t>(error->code());
      return kHDMStatusSuccess;
    }
    // Kept losing the race to other writers: all of it under the exclusive lock.
    std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, nullptr);
    if (!lock) return kHDMErrorFileSystem;
    std::string path;
    hdm::Metadata m;
    if (!locate(cls, &path, &m, &error)) return static_cast<uint64_t>(error->code());
    if (protectionClass != 0)
      if (uint64_t applied = applyClass(path, protectionClass, userContent); applied != kHDMStatusSuccess)
        return applied;
    m.protectionClass = protectionClass;
    if (!hdm::writeMetadata(path, m, &error)) return static_cast<uint64_t>(error->code());
    return kHDMStatusSuccess;
  }

  // The live container's directory and metadata (may be null); call with the lock held.
  bool locate(HDMContainerClass cls, std::string* path, hdm::Metadata* metadata, TNErrorRef* error) const {
    hdm::Pointer p;
    hdm::Metadata m;
    std::optional<std::string> found;
    if (!hdm::readPointer(cls, identifier, &p, error) || !(found = hdm::resolvePointer(cls, p, error, &m)))
      return false;
    *path = std::move(*found);
    if (metadata) *metadata = std::move(m);
    return true;
  }

  void run() {
    auto manager = HDMContainerManager::defaultManager();
    // Read before the attempt: a count taken afterwards would already include an unlock that came
    // during apply, and park could not tell that from an older one.
    uint64_t unlocks = manager->unlockCount();
    uint64_t status = apply();
    // With retryIfLocked the callback is not told kHDMErrorDeviceLocked; it waits for a run that
    // ends in another status. Without it that status is delivered at once.
    if (status == kHDMErrorDeviceLocked && retryIfLocked) {
      auto self = shared_from_this();
      manager->park([self] { self->run(); }, unlocks);
      return;
    }
    if (callback) callback(status);
  }
};

}  // namespace

void container_set_data_protection_for_current_user(uint64_t containerClass, const char* identifier,
                                                    int64_t protectionClass, bool userContent, bool retryIfLocked,
                                                    std::function<void(uint64_t status)> callback) {
  auto request = std::make_shared<ProtectionRequest>();
  request->containerClass = containerClass;
  // A null identifier becomes an empty one, which apply refuses, so bad arguments are reported
  // through the callback like other failures.
  request->identifier = identifier ? identifier : "";
  request->protectionClass = protectionClass;
  request->userContent = userContent;
  request->retryIfLocked = retryIfLocked;
  request->callback = std::move(callback);
  HDMContainerManager::defaultManager()->schedule([request] { request->run(); });
}

// Answers from the recorded metadata, not from the classes the files really have; a missing
// container and an unreadable record both give nullopt.
std::optional<int64_t> HDMProtectionClassForTesting(HDMContainerClass containerClass, const std::string& identifier) {
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Shared, nullptr);
  hdm::Pointer p;
  hdm::Metadata m;
  std::optional<std::string> path;
  if (!lock || !hdm::readPointer(containerClass, identifier, &p, nullptr) ||
      !(path = hdm::resolvePointer(containerClass, p, nullptr)) || !hdm::readMetadata(*path, &m, nullptr))
    return std::nullopt;
  return m.protectionClass;
}

std::optional<PlistValue> container_group_container_identifiers_for_current_user(const char* identifier,
                                                                                 uint64_t* status) {
  uint64_t readStatus = kHDMStatusSuccess;
  // On success the caller's status is left as it was; it is written when there is no record.
  std::optional<PlistValue> record = container_copy_code_signing_info_for_identifier(identifier, &readStatus);
  if (!record) {
    if (status) *status = readStatus;
    return std::nullopt;
  }
  // The entitlement is a list of strings (a lone string counts as one);
  // anything else in it is not a group.
  PlistArray groups;
  std::set<std::string> seen;
  const PlistDictionary* entitlements = record->dictionary() ? record->dictionary()->dictionary(kEntitlementsKey)
                                                             : nullptr;
  const PlistValue* value = entitlements ? entitlements->find(kApplicationGroupsEntitlement) : nullptr;
  PlistArray candidates;
  if (value && value->array()) candidates = *value->array();
  else if (value && value->string()) candidates.push_back(*value);
  for (const PlistValue& v : candidates) {
    const std::string* s = v.string();
    // Keeps the order of first appearance: a list of "a", "b", "a" and an empty string yields "a",
    // "b".
    if (s && hdm::validateIdentifier(*s, nullptr) && seen.insert(*s).second) groups.push_back(*s);
  }
  return PlistValue(std::move(groups));
}

std::optional<PlistValue> container_create_or_lookup_app_group_paths_for_current_user(const char* identifier,
                                                                                      uint64_t* status) {
  auto fail = [status](uint64_t code) -> std::optional<PlistValue> {
    if (status) *status = code;
    return std::nullopt;
  };
  std::optional<PlistValue> groups = container_group_container_identifiers_for_current_user(identifier, status);
  if (!groups) return std::nullopt;
  if (TNErrorRef injected = HDMContainerManager::defaultManager()->checkStep(HDMStep::GroupPaths))
    return fail(static_cast<uint64_t>(injected->code()));
  PlistDictionary paths;
  // The dereferences hold because the call above returns an array with nothing but valid strings
  // in it.
  for (const PlistValue& g : *groups->array()) {
    TNErrorRef error;
    std::shared_ptr<HDMContainer> c = HDMSharedDataContainer::containerWithIdentifier(*g.string(), true, nullptr, &error);
    if (!c) {
      TNLog(kSyslaneLevelError, "container_create_or_lookup_app_group_paths_for_current_user",
            "Could not get group container %@: %@", *g.string(), error);
      // One group that fails ends the whole call: no partial dictionary is returned, though
      // containers obtained earlier in the loop are not undone.
      return fail(static_cast<uint64_t>(error->code()));
    }
    paths.set(*g.string(), c->url().path());
  }
  return PlistValue(std::move(paths));
}
