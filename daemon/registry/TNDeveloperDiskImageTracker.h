// The developer-disk-image tracker: apps on mounted developer disk images are
// never installed, so the tracker tells the application registry about them.
// Per disk-image applications directory it remembers which apps the registry
// was told about and the directory's modification time ("DiskImagesInfo.plist"
// in the data directory); when a directory appears, changes or goes it
// registers the apps found and unregisters those gone, unregistrations first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/registry/TNDeveloperDiskImageTracking.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

class WorkQueue;

inline constexpr const char* kTNDiskImagesInfoFileName = "DiskImagesInfo.plist";
inline constexpr const char* kTNDiskImageIDToPathMapKey = "IDToPathMap";
inline constexpr const char* kTNDiskImageTimeKey = "Time";
// Set on an entry when the registry refused a change for its directory: the
// next check rescans the directory and tells the registry again, whatever the
// directory's time.
inline constexpr const char* kTNDiskImageRetryKey = "RGRetryNeeded";

class TNDeveloperDiskImageTracker : public TNDeveloperDiskImageTracking,
                                    public std::enable_shared_from_this<TNDeveloperDiskImageTracker> {
 public:
  // The process's tracker, made on first use; it is then also the registry
  // requests' TNDeveloperDiskImageTracking::sharedTracker().
  static std::shared_ptr<TNDeveloperDiskImageTracker> sharedTracker();
  // Lets the registry work queued so far finish, then drops the process's
  // tracker, so that the next use reads the map of the current device root.
  static void resetSharedTrackerForTesting();

  const std::shared_ptr<WorkQueue>& mapAccessQueue() const { return mapAccessQueue_; }
  const std::shared_ptr<WorkQueue>& rgRegisterQueue() const { return rgRegisterQueue_; }
  // A copy of the map, taken on mapAccessQueue.
  PlistDictionary map();

  // Checks every configured disk-image applications directory and every
  // directory recorded earlier (so that an image no longer mounted has its
  // apps unregistered).
  void checkDeveloperMount();
  // The disk-image-mounted event: checks "<mountPoint>/Applications" when
  // mountPoint is where a developer disk image is mounted; a null mount point,
  // a debug image and any other directory are logged and ignored.
  void imageMounted(const char* mountPoint);
  // Checks one directory, synchronously.
  void checkMountPoint(const URL& directory);

  // What the registry was just told by a fetch: for every configured
  // directory, the apps of the map's "System" bucket that lie in it.
  void recordLastRGDict(const TNRegistryMap& map, const TNDiskImageDirectoryTimes& timesBeforeGather) override;
  // The same for one directory, with its time from before the gather.
  void recordLastRGDict(const TNRegistryMap& map, const URL& directory, std::optional<int64_t> timeBeforeGather);
  // What the registry was just told by an enumeration (identifier to bundle path).
  void recordLastRGDiskImageAppPathMap(const PlistDictionary& paths,
                                       const TNDiskImageDirectoryTimes& timesBeforeGather) override;

  // The records of the apps in directory and of their app extensions, by
  // identifier; nothing when the directory cannot be listed. Runs on the
  // caller's queue and records nothing.
  std::optional<PlistDictionary> scanDirectory(const URL& directory) override;
  bool isKnownMountPoint(const URL& mountPoint) override;
  TNDiskImageDirectoryTimes diskImageDirectoryTimes() override;

  URL _dirMapURL() const;
  // The directory's modification time in whole seconds (lstat), or nothing.
  static std::optional<int64_t> _dirStatTime(const URL& directory);

  // Returns once the registry calls queued so far have been made and what
  // they changed in the map is written.
  void waitForRegistryWorkForTesting();

 private:
  TNDeveloperDiskImageTracker();

  void _onQueue_checkMountPoint(const URL& directory);
  // Writes the directory's new entry (apps given) or removes it (none), then
  // queues the registry calls: unregistrations, then registrations.
  void _onQueue_RegisterAppsWithRG(const std::optional<PlistDictionary>& apps,
                                   const std::optional<PlistDictionary>& unregister, const URL& dir,
                                   std::optional<int64_t> dirStatTime);
  // After the registry refused some of a directory's changes: keeps what it
  // may still hold in the entry and marks the entry for another try.
  void _onQueue_noteRefusals(const std::string& dir, const PlistDictionary& refusedUnregistrations);
  // The directory's entry becomes the pairs the registry was told about.
  void _onQueue_recordPairs(const char* function, const std::string& dir, const PlistDictionary& pairs,
                            std::optional<int64_t> time);
  void _onQueue_writeMap();

  std::shared_ptr<WorkQueue> mapAccessQueue_;
  std::shared_ptr<WorkQueue> rgRegisterQueue_;
  PlistDictionary map_;
};
