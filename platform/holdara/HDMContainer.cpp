// One container handle: its properties, information values, default
// structure, directory identity, disk usage, wiping and destruction, and the
// per-kind lookups of live containers.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/holdara/HDMStore.h"
#include "platform/log/Syslane.h"

using hdm::StoreLock;

// Implements the handles through which callers work on stored containers. A handle keeps its
// identifier, class and container ID from the moment it is built, while its path and temporary
// flag can change and sit behind the handle's own mutex. Operations that touch the disk take the
// store lock first, then call locate to learn where the directory is now, and only then read or
// change it. The handle mutex is taken inside the store lock, not around it. Lookup by identifier
// builds a handle for a live container, or stages and publishes a new one through the manager.
bool HDMContainerClassIsValid(HDMContainerClass c) { return c >= kHDMAppBundleClass && c <= kHDMFrameworkClass; }

bool HDMContainerClassIsData(HDMContainerClass c) {
  return c == kHDMAppDataClass || c == kHDMExtaraPluginDataClass || c == kHDMVPNPluginDataClass ||
         c == kHDMSharedDataClass;
}

bool HDMPrepareStore(TNErrorRef* error) {
  return hdm::StoreLock::acquire(hdm::StoreLock::Mode::Shared, error).has_value();
}

std::vector<std::string> HDMClassDirectories(HDMContainerClass c) {
  if (!HDMContainerClassIsValid(c)) return {};
  return {hdm::classDirectory(c), hdm::temporaryDirectory(c), hdm::pointerDirectory(c), hdm::trashDirectory(c)};
}

namespace {
const char* kindName(HDMContainerClass c) {
  switch (c) {
    case kHDMAppBundleClass: return "HDMAppContainer";
    case kHDMAppDataClass: return "HDMAppDataContainer";
    case kHDMExtaraPluginBundleClass: return "HDMExtaraPluginContainer";
    case kHDMExtaraPluginDataClass: return "HDMExtaraPluginDataContainer";
    case kHDMVPNPluginBundleClass: return "HDMVPNPluginContainer";
    case kHDMVPNPluginDataClass: return "HDMVPNPluginDataContainer";
    case kHDMSharedDataClass: return "HDMSharedDataContainer";
    case kHDMFrameworkClass: return "HDMFrameworkContainer";
    default: return "HDMContainer";
  }
}
}  // namespace

std::shared_ptr<HDMContainer> HDMContainerAccess::make(const hdm::Metadata& m, const std::string& path,
                                                       bool temporary) {
  std::shared_ptr<HDMContainer> c;
  switch (m.containerClass) {
    case kHDMAppBundleClass: c.reset(new HDMAppContainer()); break;
    case kHDMAppDataClass: c.reset(new HDMAppDataContainer()); break;
    case kHDMExtaraPluginBundleClass: c.reset(new HDMExtaraPluginContainer()); break;
    case kHDMExtaraPluginDataClass: c.reset(new HDMExtaraPluginDataContainer()); break;
    case kHDMVPNPluginBundleClass: c.reset(new HDMVPNPluginContainer()); break;
    case kHDMVPNPluginDataClass: c.reset(new HDMVPNPluginDataContainer()); break;
    case kHDMSharedDataClass: c.reset(new HDMSharedDataContainer()); break;
    case kHDMFrameworkClass: c.reset(new HDMFrameworkContainer()); break;
    default: return nullptr;
  }
  // The fields are written without the mutex because no other thread can have the handle yet;
  // later changes of path and flag go through setState.
  c->containerID_ = m.containerID;
  c->identifier_ = m.identifier;
  c->containerClass_ = m.containerClass;
  c->path_ = path;
  c->temporary_ = temporary;
  return c;
}

std::shared_ptr<HDMContainer> HDMContainerAccess::makeFound(const hdm::Metadata& m, const std::string& path) {
  std::shared_ptr<HDMContainer> c = make(m, path, false);
  if (!c) return c;
  c->infoReadAtLookup_ = m.info;
  if (uint64_t generation = hdm::scopeGeneration()) {
    c->foundInGeneration_ = generation;
    c->foundMetadata_ = std::make_shared<const hdm::Metadata>(m);
  }
  return c;
}

// Copies path and flag under one lock, so a reader cannot pair the path of one state with the flag
// of another.
hdm::HandleState HDMContainerAccess::state(const HDMContainer& c) {
  std::lock_guard<std::mutex> lock(c.mutex_);
  return {c.path_, c.temporary_};
}

void HDMContainerAccess::setState(HDMContainer& c, const hdm::HandleState& s) {
  std::lock_guard<std::mutex> lock(c.mutex_);
  c.path_ = s.path;
  c.temporary_ = s.temporary;
  c.foundInGeneration_ = 0;
  c.foundMetadata_.reset();
}

bool HDMContainerAccess::locate(HDMContainer& c, std::string* path, TNErrorRef* error, hdm::Metadata* metadata) {
  // Found under the hold that is still unbroken: nothing can have moved it.
  const uint64_t generation = hdm::scopeGeneration();
  if (generation != 0) {
    std::lock_guard<std::mutex> lock(c.mutex_);
    if (!c.temporary_ && c.foundInGeneration_ == generation && c.foundMetadata_) {
      *path = c.path_;
      if (metadata) *metadata = *c.foundMetadata_;
      return true;
    }
  }
  hdm::HandleState s = state(c);
  if (s.temporary) {
    std::string temp = hdm::temporaryDirectory(c.containerClass_) + "/" + c.containerID_;
    hdm::Metadata m;
    if (hdm::readMetadata(temp, &m, nullptr) && m.containerID == c.containerID_) {
      *path = temp;
      if (metadata) *metadata = std::move(m);
      return true;
    }
    // Another handle may have made it live since.
  }
  hdm::Pointer p;
  TNErrorRef lookupError;
  if (hdm::readPointer(c.containerClass_, c.identifier_, &p, &lookupError) && p.containerID == c.containerID_) {
    hdm::Metadata found;
    std::optional<std::string> where = hdm::resolvePointer(c.containerClass_, p, &lookupError, &found);
    if (where) {
      setState(c, {*where, false});
      *path = *where;
      if (generation != 0) {
        std::lock_guard<std::mutex> lock(c.mutex_);
        c.foundInGeneration_ = generation;
        c.foundMetadata_ = std::make_shared<const hdm::Metadata>(found);
      }
      if (metadata) *metadata = std::move(found);
      return true;
    }
  }
  TNSetError(error, hdm::makeError(kHDMErrorNoSuchContainer, "Container %@ of class %lld (%@) no longer exists",
                                   c.identifier_, static_cast<long long>(c.containerClass_), c.containerID_));
  return false;
}

// Takes a container out of use and moves its directory to the trash; callers hold the exclusive
// store lock. The trash directory is made before the record is removed, so a failure there leaves
// the container live. True with an empty trashPath means that the container is unnamed but its
// directory could not be moved.
bool HDMContainerAccess::detach(HDMContainer& c, std::string* trashPath, TNErrorRef* error) {
  std::string path;
  if (!locate(c, &path, error)) return false;
  std::string trash = hdm::trashDirectory(c.containerClass_);
  if (!hdm::ensureDirectory(trash, error)) return false;
  std::string entry = trash + "/" + hdm::trashEntryName(std::filesystem::path(path).filename().string());
  // Read after locate, which may just have turned a temporary handle into a live one.
  bool live = !state(c).temporary;
  // Unnaming a live container ends it at once; its directory, no longer
  // named, is swept even if the move below does not happen.
  if (live && !hdm::removePointer(c.containerClass_, c.identifier_, error)) return false;
  TNErrorRef moveError;
  if (!hdm::renamePath(path, entry, &moveError)) {
    // A temporary container has lost nothing at this point, so a failed move is a plain failure
    // and may be tried again.
    if (!live) {
      TNSetError(error, moveError);
      return false;
    }
    TNLog(kSyslaneLevelError, "HDMContainerAccess::detach", "Could not move %s out; it is swept later: %@",
          path.c_str(), moveError);
    entry.clear();
  }
  *trashPath = entry;
  return true;
}

// Gives the last path this handle recorded, without looking in the store; it may be out of date if
// another handle moved or deleted the container.
URL HDMContainer::url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return URL::fileURL(path_, true);
}

bool HDMContainer::isTemporary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return temporary_;
}

// A failed lock or lookup gives an empty dictionary, just like a container with no values;
// infoValueForKey tells these cases apart through its error.
PlistDictionary HDMContainer::info() const {
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Shared, nullptr);
  std::string path;
  hdm::Metadata m;
  // The const_cast lets locate refresh the recorded path from a const method. This holds under a
  // shared store lock too, since setState takes the handle's mutex.
  if (!lock || !HDMContainerAccess::locate(const_cast<HDMContainer&>(*this), &path, nullptr, &m)) return {};
  return m.info;
}

std::optional<PlistValue> HDMContainer::infoValueForKey(const std::string& key, TNErrorRef* error) const {
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Shared, error);
  if (!lock) return std::nullopt;
  std::string path;
  hdm::Metadata m;
  if (!HDMContainerAccess::locate(const_cast<HDMContainer&>(*this), &path, error, &m)) return std::nullopt;
  if (const PlistValue* v = m.info.find(key)) return *v;
  TNSetError(error, hdm::makeError(kHDMErrorNoSuchInfoValue, "No value for key %@ on container %@", key, identifier_));
  return std::nullopt;
}

std::optional<PlistDictionary> HDMContainer::takeInfoReadAtLookup() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<PlistDictionary> info = std::move(infoReadAtLookup_);
  // A moved-from optional still counts as holding a value, so without the reset a second call
  // would return a hollow dictionary instead of nullopt.
  infoReadAtLookup_.reset();
  return info;
}

bool HDMContainer::setInfoValue(const PlistValue& value, const std::string& key, TNErrorRef* error) {
  if (key.empty()) {
    TNSetError(error, hdm::makeError(kHDMErrorInvalidArgument, "Information value keys may not be empty"));
    return false;
  }
  // Made before the lock is held: its first use takes the lock itself.
  auto manager = HDMContainerManager::defaultManager();
  if (TNErrorRef injected = manager->checkStep(HDMStep::SetInfoValue)) {
    TNSetError(error, injected);
    return false;
  }
  auto change = [&](hdm::Metadata& m) {
    if (value.isNull()) m.info.remove(key);
    else m.info.set(key, value);
  };
  // The new metadata is written (a live container's also flushed) from what
  // the shared lock let it read, and renamed into place under the exclusive
  // lock only while the container is where it was, in the same state, and
  // the file is still the one read (see hdm::FileIdentity), so that other
  // store operations wait for a rename, not for a file to be made and
  // flushed. The write outlives the lock: the file it replaced is let go
  // after the lock is.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string path;
    hdm::Metadata m;
    hdm::FileIdentity seen;
    bool temporary = false;
    {
      std::optional<StoreLock> shared = StoreLock::acquire(StoreLock::Mode::Shared, error);
      if (!shared) return false;
      if (!HDMContainerAccess::locate(*this, &path, error, &m)) return false;
      temporary = isTemporary();
      if (!hdm::fileIdentity(path + "/" + hdm::kMetadataFileName, &seen)) break;
    }
    change(m);
    PreparedFileWrite write;
    // A temporary container's metadata is flushed when it is made live.
    if (!hdm::prepareMetadata(path, m, &write, error, temporary ? AtomicWriteFlush::NoFlush : AtomicWriteFlush::Flush))
      return false;
    std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, error);
    if (!lock) return false;
    std::string now;
    hdm::FileIdentity identity;
    if (!HDMContainerAccess::locate(*this, &now, error)) return false;
    if (now != path || isTemporary() != temporary ||
        !hdm::fileIdentity(path + "/" + hdm::kMetadataFileName, &identity) || identity != seen)
      continue;
    return hdm::commitMetadata(path, &write, error);
  }
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, error);
  if (!lock) return false;
  std::string path;
  hdm::Metadata m;
  if (!HDMContainerAccess::locate(*this, &path, error, &m)) return false;
  change(m);
  // A temporary container's metadata is flushed when it is made live.
  return hdm::writeMetadata(path, m, error, isTemporary() ? AtomicWriteFlush::NoFlush : AtomicWriteFlush::Flush);
}

bool HDMContainer::recreateDefaultStructureWithError(TNErrorRef* error) {
  auto manager = HDMContainerManager::defaultManager();
  if (TNErrorRef injected = manager->checkStep(HDMStep::RecreateDefaultStructure)) {
    TNSetError(error, injected);
    return false;
  }
  {
    // Nearly always everything is there: looking needs only the shared lock.
    std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Shared, error);
    if (!lock) return false;
    std::string path;
    if (!HDMContainerAccess::locate(*this, &path, error)) return false;
    if (hdm::hasDefaultStructure(path, containerClass_)) return true;
  }
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, error);
  if (!lock) return false;
  std::string path;
  return HDMContainerAccess::locate(*this, &path, error) && hdm::makeDefaultStructure(path, containerClass_, error);
}

// Gives a live container a new directory name while its container ID stays the same. A container
// with ID A in directory A moves to directory N, and its record then reads ID A, directory N. If
// the record cannot be written, the directory is moved back and the publishing error is returned,
// not the error of the undo.
bool HDMContainer::regenerateDirectoryUUIDWithError(TNErrorRef* error) {
  auto manager = HDMContainerManager::defaultManager();
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, error);
  if (!lock) return false;
  std::string path;
  if (!HDMContainerAccess::locate(*this, &path, error)) return false;
  // Asked only after locate, because a handle still marked temporary may have been found live
  // there.
  if (isTemporary()) {
    TNSetError(error, hdm::makeError(kHDMErrorWrongState, "Container %@ is temporary; only live containers move",
                                     identifier_));
    return false;
  }
  if (TNErrorRef injected = manager->checkStep(HDMStep::RegenerateMove)) {
    TNSetError(error, injected);
    return false;
  }
  std::string name = hdm::newUUID();
  std::string target = hdm::classDirectory(containerClass_) + "/" + name;
  if (!hdm::renamePath(path, target, error)) return false;
  TNErrorRef publishError = manager->checkStep(HDMStep::RegeneratePublish);
  if (publishError || !hdm::writePointer(containerClass_, {containerID_, name, identifier_}, &publishError)) {
    TNErrorRef undoError;
    if (!hdm::renamePath(target, path, &undoError))
      TNLog(kSyslaneLevelError, "-[HDMContainer regenerateDirectoryUUIDWithError:]",
            "Could not move %s back (the record is mended later): %@", target.c_str(), undoError);
    TNSetError(error, publishError);
    return false;
  }
  HDMContainerAccess::setState(*this, {target, false});
  return true;
}

// Returns 0 on failure as well as for a tree that counts no bytes, so callers need the error to
// tell them apart.
uint64_t HDMContainer::diskUsageWithError(TNErrorRef* error) const {
  auto manager = HDMContainerManager::defaultManager();
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Shared, error);
  if (!lock) return 0;
  if (TNErrorRef injected = manager->checkStep(HDMStep::DiskUsage)) {
    TNSetError(error, injected);
    return 0;
  }
  std::string path;
  uint64_t bytes = 0;
  if (!HDMContainerAccess::locate(const_cast<HDMContainer&>(*this), &path, error) ||
      !hdm::treeUsage(path, &bytes, error))
    return 0;
  return bytes;
}

bool HDMContainer::wipeAllMyContainerContent(TNErrorRef* error) {
  if (!HDMContainerClassIsData(containerClass_)) {
    TNSetError(error, hdm::makeError(kHDMErrorWrongState, "Container %@ of class %lld is not a data container",
                                     identifier_, static_cast<long long>(containerClass_)));
    return false;
  }
  auto manager = HDMContainerManager::defaultManager();
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, error);
  if (!lock) return false;
  if (TNErrorRef injected = manager->checkStep(HDMStep::Wipe)) {
    TNSetError(error, injected);
    return false;
  }
  std::string path;
  if (!HDMContainerAccess::locate(*this, &path, error)) return false;
  std::error_code ec;
  // If the directory cannot be opened, the iterator equals the end and the loop is skipped; ec is
  // then reported below.
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    // The metadata file stays, since locate needs it to recognise the container and it holds the
    // information values.
    if (entry.path().filename() == hdm::kMetadataFileName) continue;
    if (!hdm::removeTree(entry.path().string(), error)) return false;
  }
  if (ec) {
    TNSetError(error, hdm::fileSystemError(ec.value(), "opendir", path));
    return false;
  }
  return hdm::makeDefaultStructure(path, containerClass_, error);
}

void HDMContainer::destroyContainerWithCompletion(HDMCompletion completion) {
  HDMContainerManager::defaultManager()->deleteContainers({shared_from_this()}, std::move(completion));
}

std::string HDMContainer::description() const {
  hdm::HandleState s = HDMContainerAccess::state(*this);
  return TNFormat("<%s identifier=%@ class=%lld uuid=%@ %s path=%s>", kindName(containerClass_), identifier_,
                  static_cast<long long>(containerClass_), containerID_, s.temporary ? "temporary" : "live",
                  s.path.c_str());
}

// Looks the container up under a shared lock and lets go of it before creating, because the
// manager's calls take the exclusive lock themselves. If somebody else publishes the same
// identifier in between, replaceContainer refuses with kHDMErrorAlreadyExists and this returns
// null. existed is written only on success.
std::shared_ptr<HDMContainer> HDMContainerWithIdentifier(HDMContainerClass containerClass,
                                                         const std::string& identifier, bool createIfNecessary,
                                                         bool* existed, TNErrorRef* error) {
  if (!hdm::validateClass(containerClass, error) || !hdm::validateIdentifier(identifier, error)) return nullptr;
  TNErrorRef lookupError;
  {
    std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Shared, error);
    if (!lock) return nullptr;
    hdm::Pointer p;
    hdm::Metadata m;
    std::optional<std::string> path;
    if (hdm::readPointer(containerClass, identifier, &p, &lookupError) &&
        (path = hdm::resolvePointer(containerClass, p, &lookupError, &m))) {
      if (existed) *existed = true;
      return HDMContainerAccess::makeFound(m, *path);
    }
  }
  // Only a plain absence leads to creation; another lookup error, such as a record that cannot be
  // read, is returned so that nothing is published over it.
  if (!createIfNecessary || lookupError->code() != kHDMErrorNoSuchContainer) {
    TNSetError(error, lookupError);
    return nullptr;
  }
  auto manager = HDMContainerManager::defaultManager();
  std::shared_ptr<HDMContainer> temp = manager->temporaryContainerWithContentClass(containerClass, identifier,
                                                                                   nullptr, error);
  if (!temp) return nullptr;
  if (!manager->replaceContainer(nullptr, temp, error, nullptr)) {
    // With no completion given, an error of this clean-up is dropped and the caller keeps the one
    // from replaceContainer.
    manager->deleteContainers({temp}, nullptr);
    return nullptr;
  }
  if (existed) *existed = false;
  // replaceContainer has already switched this handle to its live path.
  return temp;
}
