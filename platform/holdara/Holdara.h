// Stands in for the platform's container manager: app and data containers on disk below the device root, keyed by (content class 1-8, identifier), shared by every process through a file lock.
// It does not do: per-user ownership or sandboxing (files belong to whoever made them, so users sharing a container need file permissions for it), quotas, real encryption classes.
// Failure: operations answer false/nil with an HDMErrorDomain error (21 no such container, 24 no such info value, others in HDMErrors.h); statuses of the container_* functions are 1 for success, else such a code. Bad input never crashes and never touches an existing container.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/holdara/HDMErrors.h"
#include "platform/plist/PlistValue.h"
#include "platform/queue/WorkQueue.h"

// The content class of a container (1-8).
using HDMContainerClass = int64_t;
enum : HDMContainerClass {
  kHDMAppBundleClass = 1,
  kHDMAppDataClass = 2,
  kHDMExtaraPluginBundleClass = 3,
  kHDMExtaraPluginDataClass = 4,
  kHDMVPNPluginBundleClass = 5,
  kHDMVPNPluginDataClass = 6,
  kHDMSharedDataClass = 7,
  kHDMFrameworkClass = 8,
};
bool HDMContainerClassIsValid(HDMContainerClass containerClass);
// Classes 2, 4, 6 and 7.
bool HDMContainerClassIsData(HDMContainerClass containerClass);
// The folders the store keeps for a class (the class folder, its temporary
// containers, live records and trash): whoever makes containers of the class
// must be able to write them all. Empty for a class outside 1-8.
std::vector<std::string> HDMClassDirectories(HDMContainerClass containerClass);
// Makes the store's state folder and lock file when they are missing (the
// daemon's user's when root makes them), so that a process of another user
// may use the store before the daemon ever has.
[[nodiscard]] bool HDMPrepareStore(TNErrorRef* error);

using HDMCompletion = std::function<void(TNErrorRef error)>;

class HDMContainerManager;
namespace hdm {
struct Metadata;
}

// One container. The object is this process's handle; the container itself is
// on disk and may be changed by other processes. Properties are what the
// handle last saw.
class HDMContainer : public std::enable_shared_from_this<HDMContainer> {
 public:
  virtual ~HDMContainer() = default;
  HDMContainer(const HDMContainer&) = delete;
  HDMContainer& operator=(const HDMContainer&) = delete;

  URL url() const;
  const std::string& identifier() const { return identifier_; }
  HDMContainerClass containerClass() const { return containerClass_; }
  bool isTemporary() const;
  // The container's information values as stored now; empty when unreadable.
  PlistDictionary info() const;
  // The manager's name for the container; it outlives directory renames.
  const std::string& containerID() const { return containerID_; }

  // The value, else nothing with error 24 (or 21 when the container is gone).
  std::optional<PlistValue> infoValueForKey(const std::string& key, TNErrorRef* error) const;
  // The information values as the lookup or listing that made this handle
  // read them, handed out once (nothing afterwards, and for handles made
  // otherwise): who wraps a handle just found needs not read them again.
  std::optional<PlistDictionary> takeInfoReadAtLookup();
  // A null value removes the key (removing an absent key succeeds).
  [[nodiscard]] bool setInfoValue(const PlistValue& value, const std::string& key, TNErrorRef* error);
  // Makes the standard subdirectories that are missing (data containers:
  // Documents, Library, Library/Caches, Library/Preferences, tmp; groups:
  // Library, Library/Caches, Library/Preferences; bundle containers: none).
  [[nodiscard]] bool recreateDefaultStructureWithError(TNErrorRef* error);
  // Moves a live container to a new directory name, content and values kept.
  [[nodiscard]] bool regenerateDirectoryUUIDWithError(TNErrorRef* error);
  // Bytes the content occupies on disk; 0 with the error on failure.
  uint64_t diskUsageWithError(TNErrorRef* error) const;
  // Empties a data container (its values are kept) and re-makes its structure.
  [[nodiscard]] bool wipeAllMyContainerContent(TNErrorRef* error);
  // The container stops existing at once; its files are removed later, and
  // then completion (may be empty) runs on the manager's thread.
  void destroyContainerWithCompletion(HDMCompletion completion);

  std::string description() const;

 protected:
  HDMContainer() = default;

 private:
  friend class HDMContainerManager;
  friend struct HDMContainerAccess;

  std::string containerID_;
  std::string identifier_;
  HDMContainerClass containerClass_ = 0;
  mutable std::mutex mutex_;
  std::string path_;        // guarded by mutex_
  bool temporary_ = false;  // guarded by mutex_
  std::optional<PlistDictionary> infoReadAtLookup_;  // guarded by mutex_
  // Where a live container was found and what its metadata said, under the
  // scope hold of that generation (hdm::scopeGeneration); guarded by mutex_.
  uint64_t foundInGeneration_ = 0;
  std::shared_ptr<const hdm::Metadata> foundMetadata_;
};

// The kinds of data containers (classes 2, 4, 6, 7) derive from this.
class HDMDataContainer : public HDMContainer {
 protected:
  HDMDataContainer() = default;
};

// Lookups of live containers, one kind per content class.
std::shared_ptr<HDMContainer> HDMContainerWithIdentifier(HDMContainerClass containerClass,
                                                         const std::string& identifier,
                                                         bool createIfNecessary, bool* existed,
                                                         TNErrorRef* error);

template <HDMContainerClass kClass, class Base>
class HDMContainerKind final : public Base {
 public:
  static constexpr HDMContainerClass kContentClass = kClass;
  // The live container, else nil with error 21.
  static std::shared_ptr<HDMContainer> containerWithIdentifier(const std::string& identifier,
                                                               TNErrorRef* error) {
    return HDMContainerWithIdentifier(kClass, identifier, false, nullptr, error);
  }
  // As above; with createIfNecessary a missing container is made live at once
  // (existed NO). existed is YES when the container was there already.
  static std::shared_ptr<HDMContainer> containerWithIdentifier(const std::string& identifier,
                                                               bool createIfNecessary, bool* existed,
                                                               TNErrorRef* error) {
    return HDMContainerWithIdentifier(kClass, identifier, createIfNecessary, existed, error);
  }

 private:
  friend struct HDMContainerAccess;
  HDMContainerKind() = default;
};

using HDMAppContainer = HDMContainerKind<kHDMAppBundleClass, HDMContainer>;
using HDMAppDataContainer = HDMContainerKind<kHDMAppDataClass, HDMDataContainer>;
using HDMExtaraPluginContainer = HDMContainerKind<kHDMExtaraPluginBundleClass, HDMContainer>;
using HDMExtaraPluginDataContainer = HDMContainerKind<kHDMExtaraPluginDataClass, HDMDataContainer>;
using HDMVPNPluginContainer = HDMContainerKind<kHDMVPNPluginBundleClass, HDMContainer>;
using HDMVPNPluginDataContainer = HDMContainerKind<kHDMVPNPluginDataClass, HDMDataContainer>;
using HDMSharedDataContainer = HDMContainerKind<kHDMSharedDataClass, HDMDataContainer>;
using HDMFrameworkContainer = HDMContainerKind<kHDMFrameworkClass, HDMContainer>;

// Steps of the manager's operations, for the test hook.
enum class HDMStep {
  CreateTemporary,       // a fresh temporary container is made
  ReplaceMoveIntoPlace,  // the staged directory is renamed into the live area
  ReplacePublish,        // the staged container becomes the live one
  ReplaceRetireOld,      // the replaced container is moved out for deletion
  Detach,                // delete/destroy: a container stops existing
  RemoveFiles,           // the removal of a deleted container's files
  SetInfoValue,
  RecreateDefaultStructure,
  RegenerateMove,
  RegeneratePublish,
  DiskUsage,
  Wipe,
  CodeSigningWrite,      // set or clear of the code-signing cache
  CodeSigningRead,
  DataProtection,
  GroupPaths,
};
const char* HDMStepName(HDMStep step);
// Called at each step; an error makes the step fail with it. A test may also
// end the process from it to leave an operation half-done.
using HDMTestHook = std::function<TNErrorRef(HDMStep step)>;

class HDMContainerManager {
 public:
  static std::shared_ptr<HDMContainerManager> defaultManager();

  // A fresh temporary container, owned by this process (it is removed once the
  // process is gone). When one of this class and identifier was still there,
  // it is handed out with existed YES (and becomes this process's).
  std::shared_ptr<HDMContainer> temporaryContainerWithContentClass(HDMContainerClass containerClass,
                                                                   const std::string& identifier,
                                                                   bool* existed, TNErrorRef* error);
  // Every live container of the class.
  std::optional<std::vector<std::shared_ptr<HDMContainer>>> containersWithClass(
      HDMContainerClass containerClass, TNErrorRef* error);
  // The staged (temporary) container becomes the live one of its class and
  // identifier at once; existing (the live one of the same class and
  // identifier, or nil when there is none) stops existing and its files are
  // removed later, after which completion runs on the manager's thread. On
  // failure nothing changed and completion is not called.
  [[nodiscard]] bool replaceContainer(const std::shared_ptr<HDMContainer>& existing,
                                      const std::shared_ptr<HDMContainer>& staged, TNErrorRef* error,
                                      HDMCompletion completion);
  // Every container stops existing at once; their files are removed later,
  // then completion runs once with the first error, or nil.
  void deleteContainers(const std::vector<std::shared_ptr<HDMContainer>>& containers,
                        HDMCompletion completion);

  // Test hooks.
  // Returns once all work handed to the manager's thread so far has run
  // (protection requests parked while the device is locked do not count).
  void waitForPendingWorkForTesting();
  void setTestHook(HDMTestHook hook);
  // Makes every run of one step fail with error (a default one when null).
  void failStepForTesting(HDMStep step, TNErrorRef error = nullptr);
  // While locked (this also sets the per-file classes' lock switch), data
  // protection cannot be applied; requests that asked for a retry wait and
  // run when the device is unlocked again.
  void setDeviceLockedForTesting(bool locked);
  bool deviceLocked() const;

  // Internal: runs work on the manager's thread.
  void schedule(std::function<void()> work);
  // Internal: the hook's answer for a step (nil: go on).
  TNErrorRef checkStep(HDMStep step) const;
  // Internal: protection requests waiting for the device to unlock. A request
  // notes unlockCount() before it tries; when an unlock came in between it
  // runs again at once, else it waits for the next unlock.
  uint64_t unlockCount() const;
  void park(std::function<void()> work, uint64_t unlockCountBeforeTry);

  HDMContainerManager();

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  size_t pending_ = 0;
  std::shared_ptr<WorkQueue> queue_;
  HDMTestHook hook_;
  bool locked_ = false;
  uint64_t unlocks_ = 0;
  std::vector<std::function<void()>> parked_;
};

// Holds the store's lock shared on the calling thread for its lifetime, for a
// walk over many containers: meanwhile that thread's operations take no lock
// of their own (one that changes the store turns the held lock exclusive while
// it does, which can let another process in between), and what they read of
// the store stays true while the lock stays held, so they read it only once.
// Other threads and processes lock as ever: readers beside the holder,
// writers after it. Whoever holds a scope must not wait for anyone who may
// need the lock exclusively (another process, the manager's thread) without
// letting it go first (Released). Scopes nest; each thread has its own.
class HDMStoreLockScope {
 public:
  HDMStoreLockScope();
  ~HDMStoreLockScope();
  HDMStoreLockScope(const HDMStoreLockScope&) = delete;
  HDMStoreLockScope& operator=(const HDMStoreLockScope&) = delete;

  // While one exists, the calling thread's scope holds no lock (its
  // operations lock as without a scope); the lock is taken again after.
  class Released {
   public:
    Released();
    ~Released();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
  };
};

// The code-signing cache: one record (dictionary) per identifier, kept across
// restarts. Only root and the daemon's user (TNDaemonUser, platform/root/)
// may write it. options (a dictionary, or null) is kept beside the record.
uint64_t container_set_code_signing_info_for_identifier(const char* identifier,
                                                        const PlistValue& record,
                                                        const PlistValue& options);
// The record, or nothing with *error set (21 when none is stored).
std::optional<PlistValue> container_copy_code_signing_info_for_identifier(const char* identifier,
                                                                          uint64_t* error);
// The options stored beside the record (for tests and diagnostics).
std::optional<PlistValue> container_copy_code_signing_options_for_identifier(const char* identifier,
                                                                             uint64_t* error);
// Drops every record; false with *error set on failure (left alone on success).
bool container_invalidate_code_signing_cache(uint64_t* error);

// Sets the protection class (0-4) of the live container of that class and
// identifier, later, on the manager's thread; callback (may be empty) gets the
// status. The class goes on the container's directories, and with userContent
// (content a user installed: user apps, VPN plug-ins, app extensions) on its
// files too; class 0 asks for nothing and only is recorded. While the device
// is locked (either switch) a request with retryIfLocked waits for the next
// unlock through setDeviceLockedForTesting; one without it fails with
// kHDMErrorDeviceLocked.
void container_set_data_protection_for_current_user(uint64_t containerClass, const char* identifier,
                                                    int64_t protectionClass, bool userContent,
                                                    bool retryIfLocked,
                                                    std::function<void(uint64_t status)> callback);
// The protection class last set on the live container (0 when none was set).
std::optional<int64_t> HDMProtectionClassForTesting(HDMContainerClass containerClass,
                                                    const std::string& identifier);

// The group identifiers that the identifier's cached code-signing record
// entitles it to ("com.corvane.security.application-groups"): an array of
// strings, or nothing with *status set (21 when no record is cached).
std::optional<PlistValue> container_group_container_identifiers_for_current_user(const char* identifier,
                                                                                 uint64_t* status);
// Group identifier to group container path for each of those groups, making
// missing group containers live at once.
std::optional<PlistValue> container_create_or_lookup_app_group_paths_for_current_user(
    const char* identifier, uint64_t* status);
