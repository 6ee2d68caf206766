// What the registry requests need of the developer-disk-image tracker: being
// told what the registry last heard about disk-image apps, knowing which
// developer disk images are mounted, and the records of the apps in one
// disk-image applications directory. The tracker installs itself as the
// process's instance; until one is installed there is none, and the requests
// go without it.
#pragma once

#include <memory>
#include <optional>

#include "daemon/registry/TNLanvoraDatabaseGatherer.h"
#include "platform/foundation/URL.h"

class TNDeveloperDiskImageTracking {
 public:
  virtual ~TNDeveloperDiskImageTracking() = default;

  // The process's tracker, or nil.
  static std::shared_ptr<TNDeveloperDiskImageTracking> sharedTracker();
  static void setSharedTracker(std::shared_ptr<TNDeveloperDiskImageTracking> tracker);

  // The registry map a fetch just returned.
  virtual void recordLastRGDict(const TNRegistryMap& map) = 0;
  // Identifier to bundle path of the disk-image apps an enumeration just sent.
  virtual void recordLastRGDiskImageAppPathMap(const PlistDictionary& paths) = 0;
  // Whether mountPoint is where a developer disk image the tracker knows is
  // mounted. Only such a directory is scanned for a client: a scan creates
  // data containers for whatever identifiers the apps in it name.
  virtual bool isKnownMountPoint(const URL& mountPoint) = 0;
  // The records of the apps in directory and of their extensions, by
  // identifier; nothing when the directory cannot be listed.
  virtual std::optional<PlistDictionary> scanDirectory(const URL& directory) = 0;
};
