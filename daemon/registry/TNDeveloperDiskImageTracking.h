// What the registry requests need of the developer-disk-image tracker: being
// told what the registry last heard about disk-image apps, knowing which
// developer disk images are mounted, and the records of the apps in one
// disk-image applications directory. The tracker installs itself as the
// process's instance; until one is installed there is none, and the requests
// go without it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/registry/TNLanvoraDatabaseGatherer.h"
#include "platform/foundation/URL.h"

// The modification times of the disk-image applications directories, by
// path (nothing for one that could not be examined).
using TNDiskImageDirectoryTimes = std::map<std::string, std::optional<int64_t>>;

class TNDeveloperDiskImageTracking {
 public:
  virtual ~TNDeveloperDiskImageTracking() = default;

  // The process's tracker, or nil.
  static std::shared_ptr<TNDeveloperDiskImageTracking> sharedTracker();
  static void setSharedTracker(std::shared_ptr<TNDeveloperDiskImageTracking> tracker);

  // Taken before a gather and handed back with what it found: a directory
  // is recorded with the time it had before the gather looked into it, so an
  // app added meanwhile shows as a change at the next check.
  virtual TNDiskImageDirectoryTimes diskImageDirectoryTimes() = 0;
  // The registry map a fetch just returned.
  virtual void recordLastRGDict(const TNRegistryMap& map, const TNDiskImageDirectoryTimes& timesBeforeGather) = 0;
  // Identifier to bundle path of the disk-image apps an enumeration just sent.
  virtual void recordLastRGDiskImageAppPathMap(const PlistDictionary& paths,
                                               const TNDiskImageDirectoryTimes& timesBeforeGather) = 0;
  // Whether mountPoint is where a developer disk image the tracker knows is
  // mounted. Only such a directory is scanned for a client: a scan creates
  // data containers for whatever identifiers the apps in it name.
  virtual bool isKnownMountPoint(const URL& mountPoint) = 0;
  // The records of the apps in directory and of their extensions, by
  // identifier; nothing when the directory cannot be listed.
  virtual std::optional<PlistDictionary> scanDirectory(const URL& directory) = 0;
};
