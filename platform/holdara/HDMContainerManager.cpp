// The container manager: temporary containers, listing, replacing and
// deleting, the manager's own thread for completions, and the test hooks.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/dataprotection/DataProtection.h"
#include "platform/holdara/HDMStore.h"
#include "platform/log/Syslane.h"

using hdm::StoreLock;

// Carries out the changes to the container store that take several steps: staging a temporary
// container, publishing it in place of a live one, listing and deleting. Each of these works under
// the exclusive store lock, and directories that are no longer wanted are renamed into the trash
// there. Their files are then removed, and the completion is called, on a work queue fed by
// schedule. One mutex guards the queue, the count of pending work, the test hook and the device
// lock state with its parked work; it is not held while hooks or work run.
const char* HDMStepName(HDMStep step) {
  switch (step) {
    case HDMStep::CreateTemporary: return "CreateTemporary";
    case HDMStep::ReplaceMoveIntoPlace: return "ReplaceMoveIntoPlace";
    case HDMStep::ReplacePublish: return "ReplacePublish";
    case HDMStep::ReplaceRetireOld: return "ReplaceRetireOld";
    case HDMStep::Detach: return "Detach";
    case HDMStep::RemoveFiles: return "RemoveFiles";
    case HDMStep::SetInfoValue: return "SetInfoValue";
    case HDMStep::RecreateDefaultStructure: return "RecreateDefaultStructure";
    case HDMStep::RegenerateMove: return "RegenerateMove";
    case HDMStep::RegeneratePublish: return "RegeneratePublish";
    case HDMStep::DiskUsage: return "DiskUsage";
    case HDMStep::Wipe: return "Wipe";
    case HDMStep::CodeSigningWrite: return "CodeSigningWrite";
    case HDMStep::CodeSigningRead: return "CodeSigningRead";
    case HDMStep::DataProtection: return "DataProtection";
    case HDMStep::GroupPaths: return "GroupPaths";
  }
  return "?";
}

HDMContainerManager::HDMContainerManager() = default;

std::shared_ptr<HDMContainerManager> HDMContainerManager::defaultManager() {
  static std::shared_ptr<HDMContainerManager> manager = [] {
    // What stopped processes left behind goes before this process starts.
    // Looking needs only the shared lock, so that a process starting while
    // another walks every container does not wait for the walk's end when
    // there is nothing to sweep.
    bool clean = false;
    if (std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Shared, nullptr)) {
      clean = true;
      for (HDMContainerClass c = kHDMAppBundleClass; clean && c <= kHDMFrameworkClass; ++c)
        clean = hdm::sweepClass(c, false, nullptr, hdm::SweepMode::CheckOnly);
    }
    if (!clean) {
      if (std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, nullptr))
        for (HDMContainerClass c = kHDMAppBundleClass; c <= kHDMFrameworkClass; ++c) hdm::sweepClass(c, false);
    }
    return std::make_shared<HDMContainerManager>();
  }();
  return manager;
}

// Work is counted before it is queued and uncounted after it ran. An item that schedules another
// therefore takes the count from 1 to 2 and back to 1, and a waiter does not see 0 too early. The
// block keeps a plain this, so the manager has to outlive its work. If no serial queue can be
// made, the global one is used and creation is tried again next time.
void HDMContainerManager::schedule(std::function<void()> work) {
  std::shared_ptr<WorkQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_) queue_ = WorkQueue::createSerial("com.corvane.holdara.work");
    queue = queue_ ? queue_ : WorkQueue::global(QualityOfService::Utility);
    ++pending_;
  }
  queue->async([this, work = std::move(work)] {
    // Runs without the mutex, so the work may itself call schedule, park or checkStep.
    work();
    std::lock_guard<std::mutex> lock(mutex_);
    if (--pending_ == 0) idle_.notify_all();
  });
}

// Parked work is not counted, so this can return while some still waits for an unlock. Calling it
// from scheduled work would never return, as that item counts itself.
void HDMContainerManager::waitForPendingWorkForTesting() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return pending_ == 0; });
}

void HDMContainerManager::setTestHook(HDMTestHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

// Takes the place of any earlier hook, so one step fails at a time, on each pass, until another
// hook is set.
void HDMContainerManager::failStepForTesting(HDMStep step, TNErrorRef error) {
  if (!error)
    error = hdm::makeError(kHDMErrorFileSystem, "Injected failure of step %s", HDMStepName(step));
  setTestHook([step, error](HDMStep now) { return now == step ? error : nullptr; });
}

TNErrorRef HDMContainerManager::checkStep(HDMStep step) const {
  HDMTestHook hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The hook is copied and called outside the mutex, which is not recursive, so a hook may call
    // back into the manager.
    hook = hook_;
  }
  return hook ? hook(step) : nullptr;
}

void HDMContainerManager::setDeviceLockedForTesting(bool locked) {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    locked_ = locked;
    if (!locked) {
      // Counts each call that unlocks, even when the device was not locked; park compares this
      // number.
      ++unlocks_;
      resume.swap(parked_);
    }
  }
  DataProtectionSetDeviceLockedForTesting(locked);  // one device, one lock state
  // Scheduled after the mutex is released, since schedule takes it again, and after data
  // protection has been told, so that resumed work finds the device unlocked.
  for (auto& work : resume) schedule(std::move(work));
}

bool HDMContainerManager::deviceLocked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locked_;
}

uint64_t HDMContainerManager::unlockCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unlocks_;
}

// Callers read unlockCount before they try the work and pass that number here. Say it was 3 and an
// unlock during the try made it 4: the parked list was already emptied, so work added now would
// wait for the next unlock, and it is scheduled at once instead. If it is still 3, the work waits.
void HDMContainerManager::park(std::function<void()> work, uint64_t unlockCountBeforeTry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also a refusal by the per-file classes alone waits for an unlock here,
    // rather than trying again and again while the device stays locked.
    if (unlocks_ == unlockCountBeforeTry) {
      parked_.push_back(std::move(work));
      return;
    }
  }
  schedule(std::move(work));  // unlocked while it tried
}

namespace {

// Removes detached containers' files on the manager's thread, then reports.
void removeLater(HDMContainerManager& manager, std::vector<std::string> trashPaths, TNErrorRef firstError,
                 HDMCompletion completion) {
  manager.schedule([&manager, trashPaths = std::move(trashPaths), firstError, completion = std::move(completion)] {
    // The first error is the one reported, but a failure does not stop the removal of the
    // remaining paths.
    TNErrorRef error = firstError;
    for (const std::string& path : trashPaths) {
      // An empty path comes from detach, when a live container was unnamed but its directory could
      // not be moved.
      if (path.empty()) continue;
      TNErrorRef removeError = manager.checkStep(HDMStep::RemoveFiles);
      if (!removeError) (void)hdm::removeTree(path, &removeError);
      if (removeError && !error) error = removeError;
    }
    if (completion) completion(error);
  });
}

}  // namespace

namespace {

// Whether the temporary area of a class, as seen with the store lock held
// (shared will do), has nothing to sweep and no container of the identifier
// to take over.
bool temporaryAreaIsClean(HDMContainerClass containerClass, const std::string& identifier) {
  std::string temp = hdm::temporaryDirectory(containerClass);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(temp, ec)) {
    std::string name = entry.path().filename().string();
    hdm::Metadata m;
    if (!hdm::temporaryEntryIsOwned(temp, name, &m)) return false;
    if (!hdm::isStagingEntryName(name) && m.containerClass == containerClass && m.identifier == identifier)
      return false;
  }
  return true;
}

// A new temporary container of this process, made under its staging name in
// the class's temporary area, which no lock needs to keep others out of:
// what it holds is whole (metadata naming this process as the owner, the
// default folders) before the container gets its own name.
struct StagedTemporary {
  hdm::Metadata metadata;
  std::string stagingPath;
  TNErrorRef error;  // why it could not be made; then nothing is left of it
  bool made = false;

  StagedTemporary(HDMContainerClass containerClass, const std::string& identifier) {
    metadata.containerID = hdm::newUUID();
    metadata.identifier = identifier;
    metadata.containerClass = containerClass;
    metadata.ownerPID = hdm::currentPID();
    metadata.ownerStartTime = hdm::currentStartTime();
    std::string temp = hdm::temporaryDirectory(containerClass);
    stagingPath = temp + "/" + hdm::stagingEntryName(metadata.containerID);
    if (!hdm::ensureDirectory(temp, &error)) return;
    if (mkdir(stagingPath.c_str(), 0755) != 0) {
      error = hdm::fileSystemError(errno, "mkdir", stagingPath);
      return;
    }
    if (!hdm::writeMetadata(stagingPath, metadata, &error, AtomicWriteFlush::NoFlush) ||
        !hdm::makeDefaultStructure(stagingPath, containerClass, &error)) {
      discard();  // a half-made container is nobody's
      return;
    }
    made = true;
  }
  ~StagedTemporary() { discard(); }

  // Gives the container its own name (with the store lock held).
  std::shared_ptr<HDMContainer> handOut(TNErrorRef* out) {
    if (!made) {
      TNSetError(out, error);
      return nullptr;
    }
    std::string path = hdm::temporaryDirectory(metadata.containerClass) + "/" + metadata.containerID;
    if (!hdm::renamePath(stagingPath, path, out)) return nullptr;
    made = false;
    return HDMContainerAccess::make(metadata, path, true);
  }
  // Removes what was made and not handed out.
  void discard() {
    if (hdm::pathExists(stagingPath)) (void)hdm::removeTree(stagingPath, nullptr);
    made = false;
  }
};

}  // namespace

std::shared_ptr<HDMContainer> HDMContainerManager::temporaryContainerWithContentClass(
    HDMContainerClass containerClass, const std::string& identifier, bool* existed, TNErrorRef* error) {
  if (!hdm::validateClass(containerClass, error) || !hdm::validateIdentifier(identifier, error)) return nullptr;
  // The new container is made before any lock is taken, so that installs
  // side by side make theirs at the same time and other store operations
  // never wait for it; the lock is held only to look at the temporary area
  // and give the container its name. Nearly always there is nothing to sweep
  // and nothing to take over, and the shared lock does: only a sweep removes
  // from the temporary area, and it waits for the exclusive lock.
  StagedTemporary staged(containerClass, identifier);
  // The new container goes out under its own name, with the lock held.
  auto handOutNew = [&]() -> std::shared_ptr<HDMContainer> {
    if (TNErrorRef injected = checkStep(HDMStep::CreateTemporary)) {
      TNSetError(error, injected);
      return nullptr;
    }
    std::shared_ptr<HDMContainer> made = staged.handOut(error);
    if (made && existed) *existed = false;
    return made;
  };
  {
    std::optional<StoreLock> shared = StoreLock::acquire(StoreLock::Mode::Shared, error);
    if (!shared) return nullptr;
    if (temporaryAreaIsClean(containerClass, identifier)) return handOutNew();
  }
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, error);
  if (!lock) return nullptr;
  hdm::sweepClass(containerClass, true);

  std::string temp = hdm::temporaryDirectory(containerClass);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(temp, ec)) {
    hdm::Metadata m;
    std::string path = entry.path().string();
    if (hdm::isStagingEntryName(entry.path().filename().string()) || !hdm::readMetadata(path, &m, nullptr) ||
        m.containerClass != containerClass || m.identifier != identifier)
      continue;
    m.ownerPID = hdm::currentPID();
    m.ownerStartTime = hdm::currentStartTime();
    if (!hdm::writeMetadata(path, m, error, AtomicWriteFlush::NoFlush)) return nullptr;
    if (existed) *existed = true;
    return HDMContainerAccess::make(m, path, true);
  }

  return handOutNew();
}

std::optional<std::vector<std::shared_ptr<HDMContainer>>> HDMContainerManager::containersWithClass(
    HDMContainerClass containerClass, TNErrorRef* error) {
  if (!hdm::validateClass(containerClass, error)) return std::nullopt;
  auto handles = [](std::vector<hdm::LiveContainer>& live) {
    std::sort(live.begin(), live.end(), [](const hdm::LiveContainer& a, const hdm::LiveContainer& b) {
      return a.pointer.identifier < b.pointer.identifier;
    });
    std::vector<std::shared_ptr<HDMContainer>> out;
    for (const hdm::LiveContainer& c : live)
      if (auto handle = HDMContainerAccess::makeFound(c.metadata, c.path)) out.push_back(std::move(handle));
    return out;
  };
  std::vector<hdm::LiveContainer> live;
  // Under a scope's shared hold, a class with nothing to sweep is listed
  // without turning the hold exclusive: the handles stay valid for the hold.
  if (hdm::scopeGeneration() != 0 && hdm::sweepClass(containerClass, false, &live, hdm::SweepMode::CheckOnly))
    return handles(live);
  live.clear();
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, error);
  if (!lock) return std::nullopt;
  // The sweep reads every record and the metadata each leads to; nothing
  // changes them while the lock is held, so the listing is taken from it.
  hdm::sweepClass(containerClass, false, &live);
  return handles(live);
}

bool HDMContainerManager::replaceContainer(const std::shared_ptr<HDMContainer>& existing,
                                           const std::shared_ptr<HDMContainer>& staged, TNErrorRef* error,
                                           HDMCompletion completion) {
  if (!staged) {
    TNSetError(error, hdm::makeError(kHDMErrorInvalidArgument, "No staged container to make live"));
    return false;
  }
  HDMContainerClass cls = staged->containerClass();
  const std::string& identifier = staged->identifier();
  if (existing && (existing->containerClass() != cls || existing->identifier() != identifier)) {
    TNSetError(error, hdm::makeError(kHDMErrorWrongState, "Cannot replace %@ with %@: not the same class and identifier",
                                     existing, staged));
    return false;
  }
  // The flushes of a publish come before the store lock, so that other
  // operations wait only for renames: the staged metadata, written without
  // a flush, and the new record, written under a temporary name.
  std::string base = hdm::classDirectory(cls);
  std::string name = staged->containerID();
  std::string livePath = base + "/" + name;
  const std::string expectedStagedPath = hdm::temporaryDirectory(cls) + "/" + name;
  struct stat flushed {};
  bool metadataFlushed = hdm::flushMetadata(expectedStagedPath, nullptr, &flushed);
  PreparedFileWrite record;
  if (!hdm::preparePointer(cls, {staged->containerID(), name, identifier}, &record, error)) return false;
  std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, error);
  if (!lock) return false;

  std::string stagedPath;
  if (!HDMContainerAccess::locate(*staged, &stagedPath, error)) return false;
  if (!staged->isTemporary()) {
    TNSetError(error, hdm::makeError(kHDMErrorWrongState, "Container %@ is not temporary", staged));
    return false;
  }
  hdm::Pointer current;
  TNErrorRef currentError;
  bool hasLive = hdm::readPointer(cls, identifier, &current, &currentError);
  if (!hasLive && currentError->code() != kHDMErrorNoSuchContainer) {
    TNSetError(error, currentError);
    return false;
  }
  std::string existingPath;
  if (existing) {
    if (!hasLive || current.containerID != existing->containerID() ||
        !HDMContainerAccess::locate(*existing, &existingPath, error)) {
      TNSetError(error, hdm::makeError(kHDMErrorNoSuchContainer, "The replaced container %@ is no longer live",
                                       existing));
      return false;
    }
  } else if (hasLive) {
    TNSetError(error, hdm::makeError(kHDMErrorAlreadyExists,
                                     "A live container of class %lld with identifier %@ exists already",
                                     static_cast<long long>(cls), identifier));
    return false;
  }

  if (TNErrorRef injected = checkStep(HDMStep::ReplaceMoveIntoPlace)) {
    TNSetError(error, injected);
    return false;
  }
  // The metadata goes live with the container: flushed again here when it
  // was rewritten (a new file) after the flush above, or not flushed then.
  struct stat now {};
  const std::string metadataPath = stagedPath + "/" + hdm::kMetadataFileName;
  if ((!metadataFlushed || stagedPath != expectedStagedPath || stat(metadataPath.c_str(), &now) != 0 ||
       now.st_dev != flushed.st_dev || now.st_ino != flushed.st_ino) &&
      !hdm::flushMetadata(stagedPath, error))
    return false;
  if (!hdm::ensureDirectory(base, error) || !hdm::renamePath(stagedPath, livePath, error)) return false;

  // Until the record is switched the moved directory is nobody's; a stop
  // here leaves the old container live and the new one to be swept.
  TNErrorRef publishError = checkStep(HDMStep::ReplacePublish);
  TNErrorRef commitError;
  if (!publishError && !record.commit(&commitError))
    publishError = hdm::makeError(kHDMErrorFileSystem, "Could not write the live container record: %@", commitError);
  if (publishError) {
    TNErrorRef undoError;
    if (!hdm::renamePath(livePath, stagedPath, &undoError))
      TNLog(kSyslaneLevelError, "-[HDMContainerManager replaceContainer:withContainer:error:withCompletion:]",
            "Could not move %s back to the staging area: %@", livePath.c_str(), undoError);
    TNSetError(error, publishError);
    return false;
  }
  HDMContainerAccess::setState(*staged, {livePath, false});

  std::vector<std::string> trash;
  TNErrorRef retireError;
  if (existing) {
    // The old container is no longer named, so it is gone whatever happens
    // next; its files go now or at the next sweep.
    retireError = checkStep(HDMStep::ReplaceRetireOld);
    std::string entry = hdm::trashDirectory(cls) + "/" +
                        hdm::trashEntryName(std::filesystem::path(existingPath).filename().string());
    if (!retireError && hdm::ensureDirectory(hdm::trashDirectory(cls), &retireError) &&
        hdm::renamePath(existingPath, entry, &retireError))
      trash.push_back(entry);
    if (retireError)
      TNLog(kSyslaneLevelError, "-[HDMContainerManager replaceContainer:withContainer:error:withCompletion:]",
            "Could not retire replaced container %@: %@", existing, retireError);
  }
  lock.reset();
  removeLater(*this, std::move(trash), retireError, std::move(completion));
  return true;
}

// Errors come only through the completion, which is called even if the lock failed and nothing was
// deleted. One container's failure does not stop the others. With the same container listed twice,
// the first pass detaches it and the second reports kHDMErrorNoSuchContainer.
void HDMContainerManager::deleteContainers(const std::vector<std::shared_ptr<HDMContainer>>& containers,
                                           HDMCompletion completion) {
  std::vector<std::string> trash;
  TNErrorRef firstError;
  {
    std::optional<StoreLock> lock = StoreLock::acquire(StoreLock::Mode::Exclusive, &firstError);
    if (lock) {
      for (const auto& c : containers) {
        if (!c) continue;
        TNErrorRef error = checkStep(HDMStep::Detach);
        std::string path;
        if (!error && HDMContainerAccess::detach(*c, &path, &error)) trash.push_back(path);
        if (error && !firstError) firstError = error;
      }
    }
  }
  removeLater(*this, std::move(trash), firstError, std::move(completion));
}
