// The process's configuration object.
#include "library/base/TNGlobalConfiguration.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library/base/TNFileManager.h"
#include "library/base/TNUtilities.h"
#include "platform/codesign/CodeSigningStatus.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/devreg/MountTable.h"
#include "platform/log/Syslane.h"
#include "platform/root/DaemonUser.h"
#include "platform/root/DeviceRoot.h"

namespace {

// Answers three kinds of question: which tuning switches hold, where directories lie, and which
// apps and frameworks are built in. Switches and owner ids are read once, when the instance is
// constructed, while most paths are worked out again at each call. Built-in maps come from
// scanning a directory for bundles and reading each Info.plist; they fill on first use and stay
// until a reScan call drops them. Disk-image apps take a longer path, from the device registry
// through the mount table to an Applications directory per image. The instance's recursive lock
// guards the maps and the snapshot state, which begin and end calls must bracket in pairs.
std::mutex gSharedMutex;
// Empty until the first sharedInstance call and again after a reset; touch it only with
// gSharedMutex held.
std::shared_ptr<TNGlobalConfiguration> gShared;

constexpr const char* kLowerInstallPriorityKey = "LowerInstallPriority";
constexpr const char* kSimultaneousInstallsNumberKey = "SimultaneousInstallsNumber";
constexpr const char* kSkipDeviceFamilyCheckKey = "SkipDeviceFamilyCheck";
constexpr const char* kSkipThinningCheckKey = "SkipThinningCheck";
constexpr const char* kFakeCodeSigningNotDisabledKey = "FakeCodeSigningNotDisabled";
constexpr const char* kUpdatedPluginContainersKey = "UpdatedPluginContainersWithParentIDWithSafeHarborFix";
constexpr const char* kThinnedAppVariantIDKey = "ThinnedAppVariantID";

URL deviceDirectory(const char* absolutePath) { return URL::fileURL(TNDevicePath(absolutePath), true); }

}  // namespace

// Reads back the string that _bundleIDMapForBundlesInDirectory stores under the same key, so the
// two must keep using the same text form of the URL.
URL TNBundleURLFromInfo(const PlistDictionary& info) {
  const std::string* text = info.string(kTNBundleURLKey);
  return text ? URL::fromString(*text) : URL();
}

// Creates the instance under the mutex, so threads racing on the first call get the same object.
// The returned shared_ptr keeps that object alive for its holder even if a reset happens
// meanwhile.
std::shared_ptr<TNGlobalConfiguration> TNGlobalConfiguration::sharedInstance() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  if (!gShared) gShared = std::make_shared<TNGlobalConfiguration>();
  return gShared;
}

// Only the global reference goes away. Code that still holds the earlier pointer goes on using the
// old switches and cached maps.
void TNGlobalConfiguration::resetSharedInstanceForTesting() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  gShared.reset();
}

TNGlobalConfiguration::TNGlobalConfiguration() {
  static const char* kFunction = "-[TNGlobalConfiguration init]";
  UserDefaults defaults(kTNDefaultsSuite);
  std::optional<bool> lower = defaults.boolForKey(kLowerInstallPriorityKey);
  if (lower && !*lower) {
    TNLog(kSyslaneLevelNotice, kFunction, "Not running installation at background priority because of a set default");
    lowerInstallPriority_ = false;
  }
  if (defaults.boolForKey(kSkipDeviceFamilyCheckKey).value_or(false)) {
    TNLog(kSyslaneLevelNotice, kFunction, "Skipping device family check because of a set default");
    skipDeviceFamilyCheck_ = true;
  }
  if (defaults.boolForKey(kSkipThinningCheckKey).value_or(false)) {
    TNLog(kSyslaneLevelNotice, kFunction, "Skipping device thinning check because of a set default");
    skipThinningCheck_ = true;
  }
  // Read at full width: a large value must not wrap into a small or
  // negative count. Every value of at least 1 counts; each running install
  // holds a thread of the global queue and its own extraction, so a value
  // above the most this daemon runs at once is lowered to that most, and
  // the log says so.
  int64_t installs = defaults.integerForKey(kSimultaneousInstallsNumberKey);
  if (installs > 0) {
    if (installs > kMaxSimultaneousInstallations) {
      TNLog(kSyslaneLevelNotice, kFunction,
            "SimultaneousInstallsNumber %lld is above the most of %d simultaneous installations; using %d",
            static_cast<long long>(installs), kMaxSimultaneousInstallations, kMaxSimultaneousInstallations);
      installs = kMaxSimultaneousInstallations;
    }
    TNLog(kSyslaneLevelNotice, kFunction, "Setting simultaneous installations allowed to %ld", static_cast<long>(installs));
    nSimultaneousInstallations_ = static_cast<int32_t>(installs);
  }
  TNDaemonUserIdentity daemonUser = TNDaemonUser();
  uid_ = daemonUser.uid;
  gid_ = daemonUser.gid;
}

// The answer is settled on the first call and kept for the life of the instance, so a preference
// changed later has no effect on it. Concurrent first callers wait until the value is set.
bool TNGlobalConfiguration::codeSigningEnforcementIsDisabled() {
  std::call_once(codeSigningOnce_, [this] {
    UserDefaults defaults(kTNDefaultsSuite);
    // The preference is looked at before the process's real signing status and wins over it: when
    // set, enforcement is reported as on whatever the status says.
    if (defaults.boolForKey(kFakeCodeSigningNotDisabledKey).value_or(false)) {
      TNLog(kSyslaneLevelNotice, "-[TNGlobalConfiguration codeSigningEnforcementIsDisabled]",
            "Pref set to ignore code signing enforcement boot-args");
      codeSigningEnforcementIsDisabled_ = false;
      return;
    }
    uint32_t status = 0;
    // Reports disabled only when the status was read and its enforcement bit is clear. A failed
    // read gives false, so an unknown state counts as enforced; the order of the && also keeps the
    // untouched status of 0 from being taken for a clear bit.
    codeSigningEnforcementIsDisabled_ =
        CodeSigningStatusOfSelf(&status) && (status & kCodeSigningStatusEnforcement) == 0;
  });
  return codeSigningEnforcementIsDisabled_;
}

// Roots follow the device root, so that they stay right when tests change it.
URL TNGlobalConfiguration::tavrindPath() const { return deviceDirectory("/private/var/tavrind/"); }
URL TNGlobalConfiguration::mobilePath() const { return deviceDirectory("/private/var/mobile/"); }
URL TNGlobalConfiguration::rootPath() const { return deviceDirectory("/"); }

URL TNGlobalConfiguration::oldContainerPath() const {
  return mobilePath().URLByAppendingPathComponent("Applications", true);
}
URL TNGlobalConfiguration::oldInstallMapPath() const {
  return mobilePath().URLByAppendingPathComponent("Library/Caches/com.corvane.tavrin.plist", false);
}
URL TNGlobalConfiguration::oldDataDirectoryPath() const {
  return mobilePath().URLByAppendingPathComponent("Library/Tavrin", true);
}
URL TNGlobalConfiguration::oldLoggingPath() const {
  return mobilePath().URLByAppendingPathComponent("Library/Logs/Tavrin", true);
}
URL TNGlobalConfiguration::oldArchiveDirectory() const {
  return mobilePath().URLByAppendingPathComponent("Media/ApplicationArchives", true);
}
// Only computes the location. Use dataDirectory when the directory has to exist.
URL TNGlobalConfiguration::dataDirectoryPath() const {
  return tavrindPath().URLByAppendingPathComponent("Library/Tavrin", true);
}
// Built on dataDirectoryPath and not on dataDirectory, so that asking where the marker lies does
// not create the directory around it.
URL TNGlobalConfiguration::roleUserMigrationMarkerFilePath() const {
  return dataDirectoryPath().URLByAppendingPathComponent("RoleUserMigration.plist", false);
}
URL TNGlobalConfiguration::safeHarborStagingDirectory() const {
  return mobilePath().URLByAppendingPathComponent("Library/SafeHarborStaging", true);
}

namespace {
// Makes a directory the daemon owns (mode 0755); a failure is only logged:
// the caller gets its path all the same.
URL ensureDirectory(const URL& url, int32_t protectionClass, const char* function, const char* messageFormat) {
  TNErrorRef error;
  // Runs at each request and not once per process, so a directory removed in between is made again
  // by the next call. Callers can't tell failure from the returned URL and must handle errors when
  // they use the path.
  if (!TNFileManager::defaultManager()->createDirectoryAtURL(url, true, 0755, protectionClass, &error)) {
    TNLog(kSyslaneLevelError, function, messageFormat, url, error);
  }
  return url;
}
}  // namespace

// The lock is held while the directory is made, so threads asking for it on the same instance take
// turns.
URL TNGlobalConfiguration::dataDirectory() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return ensureDirectory(dataDirectoryPath(), 4, "-[TNGlobalConfiguration dataDirectory]",
                         "Failed to create data dir at \"%@\": %@");
}

URL TNGlobalConfiguration::cachesDirectoryPath() const {
  return tavrindPath().URLByAppendingPathComponent("Library/Caches", true);
}

URL TNGlobalConfiguration::cachesDirectory() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return ensureDirectory(cachesDirectoryPath(), -1,
                         "-[TNGlobalConfiguration cachesDirectory]", "Failed to create data dir at \"%@\": %@");
}

// cachesDirectory is called first, as part of the argument, so the parent is made before the
// staging directory inside it. It takes lock_ a second time on this thread, which works only
// because the mutex is recursive.
URL TNGlobalConfiguration::stagingRoot() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return ensureDirectory(cachesDirectory().URLByAppendingPathComponent("com.corvane.mobile.tavrind.staging", true), 4,
                         "-[TNGlobalConfiguration stagingRoot]", "Failed to create staging root at \"%@\": %@");
}

URL TNGlobalConfiguration::logDirectory() {
  return ensureDirectory(tavrindPath().URLByAppendingPathComponent("Library/Logs/Tavrin", true), 4,
                         "-[TNGlobalConfiguration logDirectory]", "Failed to create log directory at \"%@\": %@");
}

URL TNGlobalConfiguration::fundryDirectory() const {
  return rootPath().URLByAppendingPathComponent("System/Library/Fundry", true);
}
URL TNGlobalConfiguration::systemAppsDirectory() const {
  return rootPath().URLByAppendingPathComponent("Applications", true);
}
URL TNGlobalConfiguration::internalAppsDirectory() const {
  return rootPath().URLByAppendingPathComponent("CorvaneInternal/Applications", true);
}
URL TNGlobalConfiguration::developerAppsDirectory() const {
  return rootPath().URLByAppendingPathComponent("Developer/Applications", true);
}
URL TNGlobalConfiguration::factoryMountDirectory() const {
  return rootPath().URLByAppendingPathComponent("private/var/factory_mount/", true);
}
URL TNGlobalConfiguration::systemFrameworksRootDirectory() const {
  return rootPath().URLByAppendingPathComponent("System/Library", true);
}
URL TNGlobalConfiguration::internalFrameworksRootDirectory() const {
  return rootPath().URLByAppendingPathComponent("CorvaneInternal", true);
}
URL TNGlobalConfiguration::developerFrameworksRootDirectory() const {
  return rootPath().URLByAppendingPathComponent("Developer", true);
}

// The list is built once per instance, so unlike the root methods it keeps the device root that
// was in force at the first call. The developer frameworks root is not part of it. Callers get a
// copy.
std::vector<URL> TNGlobalConfiguration::allFrameworksDirectories() {
  std::call_once(frameworksOnce_, [this] {
    URL system = systemFrameworksRootDirectory();
    URL internal = internalFrameworksRootDirectory();
    allFrameworksDirectories_ = {
        system.URLByAppendingPathComponent("Frameworks", true),
        system.URLByAppendingPathComponent("PrivateFrameworks", true),
        internal.URLByAppendingPathComponent("Frameworks", true),
        internal.URLByAppendingPathComponent("PrivateFrameworks", true),
    };
  });
  return allFrameworksDirectories_;
}

std::vector<std::string> TNGlobalConfiguration::appBundleMetadataItemNames() const {
  return {"Manifest.plist", "SorvelArtwork", "SorvelMetadata.plist", "GeoJSON"};
}

std::vector<std::string> TNGlobalConfiguration::appUserDataItemNames() const {
  return {"Documents", "Library", "tmp", "Vendrix"};
}

// The set is a function-local static, so the reference stays valid even after the configuration
// instance is dropped.
const std::set<std::string>& TNGlobalConfiguration::installationBlacklist() const {
  static const std::set<std::string> blacklist{"com.corvane.Vimaro6Updater"};
  return blacklist;
}

// Scans the directory's entries and keys each bundle's info by its identifier. The two kinds of
// empty result differ: a readable directory without matching bundles gives an empty map, which
// cachedAppMap remembers, while a directory that can't be listed gives nullopt, which it normally
// tries again.
std::optional<PlistDictionary> TNGlobalConfiguration::_bundleIDMapForBundlesInDirectory(const URL& directory,
                                                                                        const std::string& extension) {
  static const char* kFunction = "-[TNGlobalConfiguration _bundleIDMapForBundlesInDirectory:withExtension:]";
  TNErrorRef error;
  auto entries = TNFileManager::defaultManager()->urlsForItemsInDirectoryAtURL(directory, true, &error);
  if (!entries) {
    // A directory that does not exist is an ordinary case and stays out of the log; any other
    // listing failure is logged. Both end in nullopt.
    if (!(error && error->domain() == kPOSIXErrorDomain && error->code() == ENOENT)) {
      TNLog(kSyslaneLevelError, kFunction, "Failed to search for apps in %@ : %@", directory, error);
    }
    return std::nullopt;
  }
  static const std::set<std::string> kKeys{"ZCBundleIdentifier", "ZCBundleVersion"};
  PlistDictionary map;
  for (const URL& entry : *entries) {
    // The comparison is exact and without the dot: for "app", an entry Foo.app is kept, while
    // Foo.APP and Foo.framework are passed over.
    if (entry.pathExtension() != extension) continue;
    std::optional<PlistDictionary> info = TNLoadInfoPlist(entry, &kKeys);
    // One bad bundle must not hide the others, so a missing Info.plist or identifier drops just
    // that entry and the scan goes on.
    if (!info) {
      TNLog(kSyslaneLevelDebug, kFunction, "Failed to load Info.plist from bundle %@", entry);
      continue;
    }
    const std::string* identifier = info->string("ZCBundleIdentifier");
    if (!identifier) {
      TNLog(kSyslaneLevelDebug, kFunction, "Failed to get ZCBundleIdentifier from bundle %@", entry);
      continue;
    }
    // identifier points into *info, which the next line changes and the one after moves away. The
    // key therefore has to be copied out first.
    std::string key = *identifier;
    info->set(kTNBundleURLKey, entry.absoluteString());
    map.set(std::move(key), std::move(*info));
  }
  return map;
}

std::optional<PlistDictionary> TNGlobalConfiguration::_bundleIDMapForAppsInDirectory(const URL& directory) {
  return _bundleIDMapForBundlesInDirectory(directory, "app");
}

// Fills the slot on first use and then serves from it. The slot must be one of this instance's map
// members, since lock_ is what protects it, and the directory must be the one that belongs to that
// slot. The scan runs with the lock held, so a second caller waits for the result and does not
// repeat the scan.
std::optional<PlistDictionary> TNGlobalConfiguration::cachedAppMap(std::optional<PlistDictionary>* slot,
                                                                   const URL& directory) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A missing map is not remembered (the next call tries again), but while a
  // walk keeps a snapshot.
  if (!*slot) {
    // Within a snapshot, a directory already found missing is answered without touching the disk,
    // so the whole walk sees the same answer.
    if (builtInMapsSnapshots_ > 0 && missingAppMapDirectories_.count(directory.path())) return std::nullopt;
    *slot = _bundleIDMapForAppsInDirectory(directory);
    // Keyed by path, because an empty slot alone can't say whether the directory was tried. The
    // reScan methods erase the same path to allow a new try.
    if (!*slot && builtInMapsSnapshots_ > 0) missingAppMapDirectories_.insert(directory.path());
  }
  // Returns a copy made under the lock, so a reScan on another thread can't empty the map while a
  // caller reads it.
  return *slot;
}

// Drops nothing that is cached: built-in maps filled earlier go on serving the walk. Pair each
// call with one endBuiltInMapsSnapshot, on error paths too, or the missing marks and the
// disk-image map stay in force.
void TNGlobalConfiguration::beginBuiltInMapsSnapshot() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++builtInMapsSnapshots_;
}

void TNGlobalConfiguration::endBuiltInMapsSnapshot() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Only the outermost end clears the snapshot: after two begins the count goes 2, 1, 0 and the
  // clearing happens at 0. An end without a begin is ignored and can't push the count below zero.
  // Built-in maps that were found stay in their slots until a reScan.
  if (builtInMapsSnapshots_ > 0 && --builtInMapsSnapshots_ == 0) {
    missingAppMapDirectories_.clear();
    diskImageAppBundleIDToInfoMap_.reset();
  }
}

std::optional<PlistDictionary> TNGlobalConfiguration::fundryAppBundleIDToInfoMap() {
  return cachedAppMap(&fundryAppBundleIDToInfoMap_, fundryDirectory());
}

std::optional<PlistDictionary> TNGlobalConfiguration::systemAppBundleIDToInfoMap() {
  return cachedAppMap(&systemAppBundleIDToInfoMap_, systemAppsDirectory());
}

std::optional<PlistDictionary> TNGlobalConfiguration::internalAppBundleIDToInfoMap() {
  return cachedAppMap(&internalAppBundleIDToInfoMap_, internalAppsDirectory());
}

// Gathers the identifiers from the four framework directories into one set. Directories that can't
// be listed add nothing, and the result is remembered even then, so a new look needs
// reScanSystemApps or reScanInternalApps.
std::set<std::string> TNGlobalConfiguration::builtInFrameworkBundleIDs() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!builtInFrameworkBundleIDs_) {
    std::set<std::string> ids;
    for (const URL& directory : allFrameworksDirectories()) {
      if (auto map = _bundleIDMapForBundlesInDirectory(directory, "framework")) {
        for (const auto& [identifier, info] : *map) ids.insert(identifier);
      }
    }
    builtInFrameworkBundleIDs_ = std::move(ids);
  }
  return *builtInFrameworkBundleIDs_;
}

// Built afresh from the maps at each call; fundry apps are not included. No lock is held across
// the three lookups, so a reScan may fall between them unless the caller prevents it.
std::set<std::string> TNGlobalConfiguration::builtInApplicationBundleIDs() {
  std::set<std::string> ids;
  // The disk-image map is never absent, so it is wrapped in an optional to give the list a single
  // element type.
  for (const auto& map : {systemAppBundleIDToInfoMap(), internalAppBundleIDToInfoMap(),
                          std::optional<PlistDictionary>(diskImageAppBundleIDToInfoMap())}) {
    if (!map) continue;
    for (const auto& [identifier, info] : *map) ids.insert(identifier);
  }
  return ids;
}

// Only forgets; the scan happens at the next lookup. It also works inside a snapshot, because the
// missing mark is erased along with the map.
void TNGlobalConfiguration::reScanSystemApps() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  missingAppMapDirectories_.erase(systemAppsDirectory().path());
  systemAppBundleIDToInfoMap_.reset();
  // Some of the framework directories lie under the system root, so the combined identifier set is
  // stale as well. It can't be dropped in part and is rebuilt whole.
  builtInFrameworkBundleIDs_.reset();
}

// The framework set is left alone, as none of its directories comes from the fundry directory.
void TNGlobalConfiguration::reScanFundryApps() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  missingAppMapDirectories_.erase(fundryDirectory().path());
  fundryAppBundleIDToInfoMap_.reset();
}

void TNGlobalConfiguration::reScanInternalApps() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  missingAppMapDirectories_.erase(internalAppsDirectory().path());
  internalAppBundleIDToInfoMap_.reset();
  builtInFrameworkBundleIDs_.reset();
}

// Lists an Applications directory for each mounted image, then the developer one. The directories
// are not checked for existence; the scan that uses them copes with missing ones.
std::vector<URL> TNGlobalConfiguration::diskImageApplicationsDirectories() {
  std::vector<URL> directories;
  std::string debugMount = TNDevicePath("/private/var/debug_mount");
  for (const std::string& mountPoint : diskImageMountPoints()) {
    // rfind with position 0 can match only at the start, so this is a prefix test: a mount point
    // such as debug_mount/x under the device root's /private/var is left out.
    if (mountPoint.rfind(debugMount, 0) == 0) continue;
    directories.push_back(URL::fileURL(mountPoint, true).URLByAppendingPathComponent("Applications", true));
  }
  URL developer = developerAppsDirectory();
  // An image mounted at the developer directory may have supplied this URL already; the check
  // keeps it from being scanned twice.
  bool present = false;
  for (const URL& d : directories) present = present || d == developer;
  if (!present) directories.push_back(developer);
  // Collected only for the log line below.
  PlistArray shown;
  for (const URL& d : directories) shown.emplace_back(d.description());
  TNLog(kSyslaneLevelDebug, "-[TNGlobalConfiguration diskImageApplicationsDirectories]", "returning: %@", shown);
  return directories;
}

// Merges the apps of the disk images and the developer directory. Outside a snapshot it searches
// again at each call, since images can come and go; inside one, the first merged result is reused.
PlistDictionary TNGlobalConfiguration::diskImageAppBundleIDToInfoMap() {
  {
    // The inner block releases the lock before the slow search starts, so other threads can use
    // the cached maps meanwhile. Two threads may then both search, and the later one's result is
    // kept.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (builtInMapsSnapshots_ > 0 && diskImageAppBundleIDToInfoMap_) return *diskImageAppBundleIDToInfoMap_;
  }
  PlistDictionary merged;
  for (const URL& directory : diskImageApplicationsDirectories()) {
    if (auto map = _bundleIDMapForAppsInDirectory(directory)) {
      for (const auto& [identifier, info] : *map) merged.set(identifier, info);
    }
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The count is looked at again because the snapshot may have ended during the search. Storing
  // the map then would leave an old one behind for the next snapshot.
  if (builtInMapsSnapshots_ > 0) diskImageAppBundleIDToInfoMap_ = merged;
  return merged;
}

// Walks the children of the first disk-image controller and collects where their drives are
// mounted. Attached images without a mount are left out. Having no controller gives an empty list
// and no log entry.
std::vector<std::string> TNGlobalConfiguration::diskImageMountPoints() {
  static const char* kFunction = "-[TNGlobalConfiguration diskImageMountPoints]";
  std::vector<std::string> mountPoints;
  DeviceRegistryEntry controller = DeviceRegistryFirstDiskImageController();
  if (!controller) return mountPoints;
  std::vector<DeviceRegistryEntry> children;
  int result = DeviceRegistryChildren(controller, &children);
  if (result != kDeviceRegistrySuccess) {
    TNLog(kSyslaneLevelError, kFunction, "unable to create controller child iterator: error 0x%08X (%d)",
          static_cast<unsigned>(result), result);
    return mountPoints;
  }
  for (DeviceRegistryEntry child : children) {
    // The drive may be the child itself or sit deeper below it; in the second case the subtree has
    // to be searched.
    if (DeviceRegistryConformsTo(child, DeviceRegistryClass::DiskImageDrive)) {
      if (auto mountPoint = mountPointForDevice(child)) mountPoints.push_back(*mountPoint);
      continue;
    }
    std::vector<DeviceRegistryEntry> subtree;
    // A child whose subtree can't be read is skipped, so the other images are still found.
    if (DeviceRegistrySubtree(child, &subtree) != kDeviceRegistrySuccess) continue;
    for (DeviceRegistryEntry entry : subtree) {
      if (!DeviceRegistryConformsTo(entry, DeviceRegistryClass::DiskImageDrive)) continue;
      if (auto mountPoint = mountPointForDevice(entry)) {
        mountPoints.push_back(*mountPoint);
        // Takes at most one mount point from this child: the first drive that is mounted. Drives
        // without a mount do not stop the search.
        break;
      }
    }
  }
  return mountPoints;
}

// Links two sources: the registry gives the media below a drive, and the mount table tells which
// of their device nodes is mounted and where. The table is read anew for each device.
std::optional<std::string> TNGlobalConfiguration::mountPointForDevice(DeviceRegistryEntry device) {
  static const char* kFunction = "-[TNGlobalConfiguration mountPointForDevice:]";
  std::vector<MountTableEntry> table;
  if (!MountTableRead(&table) || table.empty()) {
    // An empty table can come without an errno, and strerror(0) would then log a success text;
    // ENOENT stands in for it.
    TNLog(kSyslaneLevelError, kFunction, "getmntinfo failed: %s", strerror(table.empty() && errno == 0 ? ENOENT : errno));
    return std::nullopt;
  }
  std::vector<DeviceRegistryEntry> subtree;
  int result = DeviceRegistrySubtree(device, &subtree);
  if (result != kDeviceRegistrySuccess) {
    TNLog(kSyslaneLevelError, kFunction, "unable to create iterator for device %u: error 0x%08X (%d)", device,
          static_cast<unsigned>(result), result);
    return std::nullopt;
  }
  // The registry's order decides: the first media object with a mounted node wins, even if others
  // below the same drive are mounted too.
  for (DeviceRegistryEntry entry : subtree) {
    if (!DeviceRegistryConformsTo(entry, DeviceRegistryClass::StorageMedia)) continue;
    std::optional<std::string> bsdName = DeviceRegistryBSDName(entry);
    if (!bsdName) continue;
    std::string devicePath = "/dev/" + *bsdName;
    for (const MountTableEntry& mount : table) {
      // The match is on the full node path. A media named disk2s1 becomes "/dev/disk2s1", and the
      // entry with exactly that source supplies the mount point; "/dev/disk2" would not match.
      if (mount.source == devicePath) return mount.mountPoint;
    }
  }
  return std::nullopt;
}

// Read from the suite at each call and not kept in the instance, so it reflects what the setter
// stored. An absent value means not updated.
bool TNGlobalConfiguration::haveUpdatedPluginContainersWithParentID() const {
  return UserDefaults(kTNDefaultsSuite).boolForKey(kUpdatedPluginContainersKey).value_or(false);
}

// A failed write is only logged and the caller isn't told, so the getter may still return the old
// value afterwards.
void TNGlobalConfiguration::setHaveUpdatedPluginContainersWithParentID(bool updated) {
  if (!UserDefaults(kTNDefaultsSuite).setObject(kUpdatedPluginContainersKey, updated)) {
    TNLog(kSyslaneLevelError, "-[TNGlobalConfiguration setHaveUpdatedPluginContainersWithParentID:]",
          "Failed to write %s to %s", kUpdatedPluginContainersKey, UserDefaultsPathForSuite(kTNDefaultsSuite).c_str());
  }
}

// Comes from a different suite than the other settings here and is read at each call; nothing when
// no identifier is stored.
std::optional<std::string> TNGlobalConfiguration::alternateThinningModelIdentifier() const {
  return UserDefaults(kTNSorvelstoredDefaultsSuite).stringForKey(kThinnedAppVariantIDKey);
}
