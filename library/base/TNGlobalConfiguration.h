// The configuration of the process: tuning switches from the user-defaults
// suite, the fixed roots and every path below them (the daemon's own
// directories made each time they are asked for), the owner ids, the maps of
// built-in apps and frameworks, the disk-image app directories and the
// install blacklist.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/devreg/DeviceRegistry.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

// The info-dictionary key of a bundle map entry that holds the bundle's URL
// (as its absolute string).
inline constexpr const char* kTNBundleURLKey = "com.corvane.Tavrin.bundleURL";
// The bundle URL of a map entry; an empty URL when it has none.
URL TNBundleURLFromInfo(const PlistDictionary& info);
inline constexpr const char* kTNDefaultsSuite = "com.corvane.tavrin";
inline constexpr const char* kTNSorvelstoredDefaultsSuite = "com.corvane.sorvelstored";

class TNGlobalConfiguration {
 public:
  static std::shared_ptr<TNGlobalConfiguration> sharedInstance();
  // Drops the shared instance so that the next sharedInstance reads the
  // defaults and the device root afresh (tests change both).
  static void resetSharedInstanceForTesting();

  // Reads the switches from the suite now; roots follow the device root.
  TNGlobalConfiguration();

  bool lowerInstallPriority() const { return lowerInstallPriority_; }
  bool skipDeviceFamilyCheck() const { return skipDeviceFamilyCheck_; }
  bool skipThinningCheck() const { return skipThinningCheck_; }
  int32_t nSimultaneousInstallations() const { return nSimultaneousInstallations_; }
  // The owner of installed content: the daemon's user, read once (TNDaemonUser).
  uint32_t uid() const { return uid_; }
  uint32_t gid() const { return gid_; }
  bool codeSigningEnforcementIsDisabled();

  URL tavrindPath() const;
  URL mobilePath() const;
  URL rootPath() const;

  URL oldContainerPath() const;
  URL oldInstallMapPath() const;
  URL oldDataDirectoryPath() const;
  URL oldLoggingPath() const;
  URL oldArchiveDirectory() const;
  URL dataDirectoryPath() const;
  URL dataDirectory();
  URL roleUserMigrationMarkerFilePath() const;
  // Where clients stage the directories they register as safe harbors: the
  // helper takes a staged directory only from inside it.
  URL safeHarborStagingDirectory() const;
  // The caches directory's location, without making it.
  URL cachesDirectoryPath() const;
  URL cachesDirectory();
  URL stagingRoot();
  URL logDirectory();
  URL fundryDirectory() const;
  URL systemAppsDirectory() const;
  URL internalAppsDirectory() const;
  URL developerAppsDirectory() const;
  URL factoryMountDirectory() const;
  URL systemFrameworksRootDirectory() const;
  URL internalFrameworksRootDirectory() const;
  URL developerFrameworksRootDirectory() const;

  // In the set's order: system Frameworks, PrivateFrameworks, internal Frameworks, PrivateFrameworks.
  std::vector<URL> allFrameworksDirectories();
  std::vector<std::string> appBundleMetadataItemNames() const;
  std::vector<std::string> appUserDataItemNames() const;
  const std::set<std::string>& installationBlacklist() const;

  // Maps from bundle identifier to {ZCBundleIdentifier, ZCBundleVersion,
  // kTNBundleURLKey}; nothing when the directory is missing or unreadable.
  std::optional<PlistDictionary> fundryAppBundleIDToInfoMap();
  std::optional<PlistDictionary> systemAppBundleIDToInfoMap();
  std::optional<PlistDictionary> internalAppBundleIDToInfoMap();
  std::set<std::string> builtInFrameworkBundleIDs();
  std::set<std::string> builtInApplicationBundleIDs();
  void reScanSystemApps();
  void reScanFundryApps();
  void reScanInternalApps();

  std::vector<URL> diskImageApplicationsDirectories();
  PlistDictionary diskImageAppBundleIDToInfoMap();
  // While a walk over every installed bundle runs (it holds the
  // all-identifiers lock exclusively), the three built-in maps and the
  // disk-image map are read once and kept, missing ones too, instead of at
  // every bundle; they are read afresh after the last walk ends. Calls nest.
  void beginBuiltInMapsSnapshot();
  void endBuiltInMapsSnapshot();
  std::optional<PlistDictionary> _bundleIDMapForBundlesInDirectory(const URL& directory, const std::string& extension);
  std::optional<PlistDictionary> _bundleIDMapForAppsInDirectory(const URL& directory);
  std::vector<std::string> diskImageMountPoints();
  std::optional<std::string> mountPointForDevice(DeviceRegistryEntry device);

  bool haveUpdatedPluginContainersWithParentID() const;
  void setHaveUpdatedPluginContainersWithParentID(bool updated);
  std::optional<std::string> alternateThinningModelIdentifier() const;

  static constexpr int32_t kDefaultSimultaneousInstallations = 4;
  // The most installs run at once; a larger setting is lowered to it.
  static constexpr int32_t kMaxSimultaneousInstallations = 64;

 private:
  std::optional<PlistDictionary> cachedAppMap(std::optional<PlistDictionary>* slot, const URL& directory);

  std::recursive_mutex lock_;
  std::once_flag codeSigningOnce_;
  bool codeSigningEnforcementIsDisabled_ = false;
  bool lowerInstallPriority_ = true;
  bool skipDeviceFamilyCheck_ = false;
  bool skipThinningCheck_ = false;
  std::once_flag frameworksOnce_;
  std::vector<URL> allFrameworksDirectories_;
  std::optional<PlistDictionary> fundryAppBundleIDToInfoMap_;
  std::optional<PlistDictionary> systemAppBundleIDToInfoMap_;
  std::optional<PlistDictionary> internalAppBundleIDToInfoMap_;
  std::optional<std::set<std::string>> builtInFrameworkBundleIDs_;
  int builtInMapsSnapshots_ = 0;
  std::set<std::string> missingAppMapDirectories_;  // in the snapshot
  std::optional<PlistDictionary> diskImageAppBundleIDToInfoMap_;  // in the snapshot
  int32_t nSimultaneousInstallations_ = kDefaultSimultaneousInstallations;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
};

// Keeps the built-in maps as first read (beginBuiltInMapsSnapshot) for its lifetime.
class TNBuiltInMapsSnapshot {
 public:
  explicit TNBuiltInMapsSnapshot(std::shared_ptr<TNGlobalConfiguration> config) : config_(std::move(config)) {
    config_->beginBuiltInMapsSnapshot();
  }
  ~TNBuiltInMapsSnapshot() { config_->endBuiltInMapsSnapshot(); }
  TNBuiltInMapsSnapshot(const TNBuiltInMapsSnapshot&) = delete;
  TNBuiltInMapsSnapshot& operator=(const TNBuiltInMapsSnapshot&) = delete;

 private:
  std::shared_ptr<TNGlobalConfiguration> config_;
};
