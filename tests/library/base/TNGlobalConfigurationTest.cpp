// The configuration: paths below a device root, directories made on each
// ask, switches from the defaults suite, built-in maps, disk-image directories.
#include "library/base/TNGlobalConfiguration.h"

#include "library/base/TNFileManager.h"
#include "platform/codesign/CodeSigningStatus.h"
#include "platform/dataprotection/DataProtection.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/devreg/DeviceRegistry.h"
#include "platform/devreg/MountTable.h"
#include "tests/FileTestSupport.h"

using namespace filetest;

namespace {

class TNGlobalConfigurationTest : public TempDirTest {
 protected:
  void TearDown() override {
    DeviceRegistrySetSysfsRootForTesting("");
    MountTableSetPathForTesting("");
    CodeSigningStatusSet(kCodeSigningStatusEnforcement);
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    TempDirTest::TearDown();
  }
  void setDefault(const std::string& key, PlistValue value) {
    ASSERT_TRUE(UserDefaults(kTNDefaultsSuite).setObject(key, std::move(value)));
  }
  // An app bundle with an Info.plist.
  void makeApp(const std::string& at, const std::string& identifier, const char* version = "1") {
    makeDir(at);
    PlistDictionary info{{"ZCBundleIdentifier", identifier}};
    if (version) info.set("ZCBundleVersion", version);
    ASSERT_TRUE(PlistWriteFile(PlistValue(info), at + "/Info.plist", PlistFormat::XML, nullptr));
  }
  // One attached loop device with its mount point, in a fake sysfs and mountinfo.
  void fakeDiskImages(const std::vector<std::pair<int, std::string>>& mounted) {
    std::string sysfs = path("sys");
    makeDir(sysfs);
    makeDir(sysfs + "/block");
    std::string mountinfo;
    for (const auto& [loop, mountPoint] : mounted) {
      std::string dev = sysfs + "/block/loop" + std::to_string(loop);
      makeDir(dev);
      makeDir(dev + "/loop");
      writeFile(dev + "/loop/backing_file", "/images/dev.img\n");
      mountinfo += "40 1 7:" + std::to_string(loop) + " / " + mountPoint + " ro,relatime - ext4 /dev/loop" +
                   std::to_string(loop) + " ro\n";
    }
    mountinfo += "22 1 8:1 / / rw - ext4 /dev/vda rw\n";
    writeFile(path("mountinfo"), mountinfo);
    DeviceRegistrySetSysfsRootForTesting(sysfs);
    MountTableSetPathForTesting(path("mountinfo"));
  }
};

// Every path lies below the device root where the system puts it.
TEST_F(TNGlobalConfigurationTest, PathsBelowDeviceRoot) {
  TNGlobalConfiguration config;
  struct Case {
    URL url;
    std::string expected;
    bool isDirectory;
  } cases[] = {
      {config.tavrindPath(), "/private/var/tavrind", true},
      {config.mobilePath(), "/private/var/mobile", true},
      {config.oldContainerPath(), "/private/var/mobile/Applications", true},
      {config.oldInstallMapPath(), "/private/var/mobile/Library/Caches/com.corvane.tavrin.plist", false},
      {config.oldDataDirectoryPath(), "/private/var/mobile/Library/Tavrin", true},
      {config.oldLoggingPath(), "/private/var/mobile/Library/Logs/Tavrin", true},
      {config.oldArchiveDirectory(), "/private/var/mobile/Media/ApplicationArchives", true},
      {config.dataDirectoryPath(), "/private/var/tavrind/Library/Tavrin", true},
      {config.roleUserMigrationMarkerFilePath(), "/private/var/tavrind/Library/Tavrin/RoleUserMigration.plist", false},
      {config.stagingRoot(), "/private/var/tavrind/Library/Caches/com.corvane.mobile.tavrind.staging", true},
      {config.logDirectory(), "/private/var/tavrind/Library/Logs/Tavrin", true},
      {config.fundryDirectory(), "/System/Library/Fundry", true},
      {config.systemAppsDirectory(), "/Applications", true},
      {config.internalAppsDirectory(), "/CorvaneInternal/Applications", true},
      {config.developerAppsDirectory(), "/Developer/Applications", true},
      {config.factoryMountDirectory(), "/private/var/factory_mount", true},
      {config.developerFrameworksRootDirectory(), "/Developer", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.url.path(), dir_ + c.expected);
    EXPECT_EQ(c.url.hasDirectoryPath(), c.isDirectory) << c.expected;
  }
  EXPECT_EQ(config.rootPath().path(), dir_);
  std::vector<std::string> frameworks;
  for (const URL& u : config.allFrameworksDirectories()) frameworks.push_back(u.path().substr(dir_.size()));
  EXPECT_EQ(frameworks, (std::vector<std::string>{"/System/Library/Frameworks", "/System/Library/PrivateFrameworks",
                                                  "/CorvaneInternal/Frameworks", "/CorvaneInternal/PrivateFrameworks"}));
  // Without a setting the daemon's user is the process's own (platform/root/DaemonUser).
  EXPECT_EQ(config.uid(), geteuid());
  EXPECT_EQ(config.gid(), getegid());
  EXPECT_EQ(config.installationBlacklist(), std::set<std::string>{"com.corvane.Vimaro6Updater"});
  EXPECT_EQ(config.appUserDataItemNames(), (std::vector<std::string>{"Documents", "Library", "tmp", "Vendrix"}));
}

// The daemon's directories are made on every ask, with mode 0755 and class 4;
// the staging root makes the caches directory first.
TEST_F(TNGlobalConfigurationTest, DirectoriesMadeOnEachAsk) {
  TNGlobalConfiguration config;
  auto fm = TNFileManager::defaultManager();
  for (int round = 0; round < 2; ++round) {
    URL data = config.dataDirectory();
    ASSERT_TRUE(S_ISDIR(lstatOf(data.path()).st_mode)) << round;
    EXPECT_EQ(permissionsOf(data.path()), 0755u);
    int32_t cls = 0;
    TNErrorRef error;
    ASSERT_TRUE(fm->dataProtectionClassOfItemAtURL(data, &cls, &error));
    EXPECT_EQ(cls, 4);
    removeTree(data.path());
  }
  URL staging = config.stagingRoot();
  EXPECT_TRUE(S_ISDIR(lstatOf(staging.path()).st_mode));
  EXPECT_TRUE(S_ISDIR(lstatOf(config.logDirectory().path()).st_mode));

  // A file in the way is logged and the path returned all the same.
  std::string logPath = config.logDirectory().path();
  removeTree(logPath);
  writeFile(logPath, "");
  ScopedLogCapture log;
  EXPECT_EQ(config.logDirectory().path(), dir_ + "/private/var/tavrind/Library/Logs/Tavrin");
  EXPECT_TRUE(logHas(log, "Failed to create log directory at"));
}

// SimultaneousInstallsNumber: every value of at least 1 counts, a value
// above the most is lowered to the most with a log line, and anything below
// 1 keeps the default 4.
TEST_F(TNGlobalConfigurationTest, SimultaneousInstalls) {
  TN_REQUIRE_PLIST_CODECS();
  const int32_t most = TNGlobalConfiguration::kMaxSimultaneousInstallations;
  struct Case {
    PlistValue value;
    int32_t expected;
    bool lowered;
  } cases[] = {
      {PlistValue(), 4, false},       {PlistValue(0), 4, false},       {PlistValue(-3), 4, false},
      {PlistValue(1), 1, false},      {PlistValue(most), most, false}, {PlistValue(most + 1), most, true},
      {PlistValue(1000), most, true},
      {PlistValue(4294967297LL), most, true},  // would wrap to 1 in 32 bits
      {PlistValue("7"), 7, false},
  };
  for (const Case& c : cases) {
    setDefault("SimultaneousInstallsNumber", c.value);
    ScopedLogCapture log;
    EXPECT_EQ(TNGlobalConfiguration().nSimultaneousInstallations(), c.expected) << c.value.description();
    EXPECT_EQ(logHas(log, "is above the most of"), c.lowered) << c.value.description();
  }
}

// LowerInstallPriority: absent and true give YES, false gives NO; the skip switches follow their keys.
TEST_F(TNGlobalConfigurationTest, Switches) {
  TN_REQUIRE_PLIST_CODECS();
  EXPECT_TRUE(TNGlobalConfiguration().lowerInstallPriority());
  setDefault("LowerInstallPriority", false);
  EXPECT_FALSE(TNGlobalConfiguration().lowerInstallPriority());
  setDefault("LowerInstallPriority", true);
  EXPECT_TRUE(TNGlobalConfiguration().lowerInstallPriority());
  EXPECT_FALSE(TNGlobalConfiguration().skipDeviceFamilyCheck());
  setDefault("SkipDeviceFamilyCheck", true);
  setDefault("SkipThinningCheck", true);
  TNGlobalConfiguration config;
  EXPECT_TRUE(config.skipDeviceFamilyCheck());
  EXPECT_TRUE(config.skipThinningCheck());

  // The persistent flag and the media store's value are read on every call.
  EXPECT_FALSE(config.haveUpdatedPluginContainersWithParentID());
  config.setHaveUpdatedPluginContainersWithParentID(true);
  EXPECT_TRUE(config.haveUpdatedPluginContainersWithParentID());
  EXPECT_FALSE(config.alternateThinningModelIdentifier());
  ASSERT_TRUE(UserDefaults(kTNSorvelstoredDefaultsSuite).setObject("ThinnedAppVariantID", "model1,2"));
  EXPECT_EQ(config.alternateThinningModelIdentifier(), std::optional<std::string>("model1,2"));
}

// Enforcement off is believed unless FakeCodeSigningNotDisabled says otherwise.
TEST_F(TNGlobalConfigurationTest, CodeSigningEnforcement) {
  EXPECT_FALSE(TNGlobalConfiguration().codeSigningEnforcementIsDisabled());
  CodeSigningStatusSet(0);
  EXPECT_TRUE(TNGlobalConfiguration().codeSigningEnforcementIsDisabled());
  CodeSigningStatusSetFailForTesting(true);
  EXPECT_FALSE(TNGlobalConfiguration().codeSigningEnforcementIsDisabled());
  CodeSigningStatusSetFailForTesting(false);
  TN_REQUIRE_PLIST_CODECS();
  setDefault("FakeCodeSigningNotDisabled", true);
  EXPECT_FALSE(TNGlobalConfiguration().codeSigningEnforcementIsDisabled());
}

// A missing apps directory gives no map without a log and is tried again.
TEST_F(TNGlobalConfigurationTest, MissingAppsDirectoryRetried) {
  TN_REQUIRE_PLIST_CODECS();
  TNGlobalConfiguration config;
  ScopedLogCapture log;
  EXPECT_FALSE(config.systemAppBundleIDToInfoMap());
  EXPECT_FALSE(logHasLevelAtMost(log, kSyslaneLevelWarning));
  makeDir(path("Applications"));
  makeApp(path("Applications/A.app"), "com.example.a");
  auto map = config.systemAppBundleIDToInfoMap();
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->contains("com.example.a"));
}

// The map builder: only the exact extension, identifier required, version
// optional, the URL recorded, a cached map until a rescan.
TEST_F(TNGlobalConfigurationTest, BundleMaps) {
  TN_REQUIRE_PLIST_CODECS();
  makeDir(path("Applications"));
  makeApp(path("Applications/A.app"), "com.example.a", "2.0");
  makeApp(path("Applications/B.APP"), "com.example.upper");
  makeApp(path("Applications/NoVersion.app"), "com.example.nover", nullptr);
  makeDir(path("Applications/NoPlist.app"));
  makeApp(path("Applications/C.app"), "");
  symlink(path("Applications/A.app").c_str(), path("Applications/Link.app").c_str());
  TNGlobalConfiguration config;
  auto map = config.systemAppBundleIDToInfoMap();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->keys().size(), 3u) << PlistValue(*map).description();  // a, nover, "" identifier
  const PlistDictionary* a = map->dictionary("com.example.a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->string("ZCBundleVersion"), "2.0");
  EXPECT_EQ(TNBundleURLFromInfo(*a).path(), path("Applications/A.app"));
  EXPECT_FALSE(map->contains("com.example.upper"));
  EXPECT_FALSE(map->dictionary("com.example.nover")->contains("ZCBundleVersion"));

  makeApp(path("Applications/D.app"), "com.example.d");
  EXPECT_FALSE(config.systemAppBundleIDToInfoMap()->contains("com.example.d")) << "cached";
  config.reScanSystemApps();
  EXPECT_TRUE(config.systemAppBundleIDToInfoMap()->contains("com.example.d"));

  makeDir(path("System"));
  makeDir(path("System/Library"));
  makeDir(path("System/Library/Frameworks"));
  makeApp(path("System/Library/Frameworks/F.framework"), "com.example.f");
  EXPECT_EQ(config.builtInFrameworkBundleIDs(), std::set<std::string>{"com.example.f"});
  std::set<std::string> apps = config.builtInApplicationBundleIDs();
  EXPECT_TRUE(apps.count("com.example.a"));
  EXPECT_FALSE(apps.count("com.example.f"));
}

// Two bundles with one identifier: the one listed later wins.
TEST_F(TNGlobalConfigurationTest, DuplicateIdentifierLaterWins) {
  TN_REQUIRE_PLIST_CODECS();
  makeDir(path("Applications"));
  makeApp(path("Applications/One.app"), "com.example.same");
  makeApp(path("Applications/Two.app"), "com.example.same");
  TNGlobalConfiguration config;
  auto listing = TNFileManager::defaultManager()->urlsForItemsInDirectoryAtURL(config.systemAppsDirectory(), true, nullptr);
  ASSERT_TRUE(listing);
  auto map = config.systemAppBundleIDToInfoMap();
  ASSERT_TRUE(map);
  EXPECT_EQ(TNBundleURLFromInfo(*map->dictionary("com.example.same")).path(), listing->back().path());
}

// Disk-image directories: none mounted gives exactly the root's
// Developer/Applications; one at <root>/Developer gives it once; one below
// the debug mount is left out.
TEST_F(TNGlobalConfigurationTest, DiskImageDirectories) {
  TNGlobalConfiguration config;
  std::string developerApps = dir_ + "/Developer/Applications";
  fakeDiskImages({});
  auto none = config.diskImageApplicationsDirectories();
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].path(), developerApps);

  fakeDiskImages({{0, dir_ + "/Developer"}, {3, dir_ + "/private/var/debug_mount/x"}, {5, "/mnt/other\\040image"}});
  auto dirs = config.diskImageApplicationsDirectories();
  std::vector<std::string> paths;
  for (const URL& u : dirs) paths.push_back(u.path());
  EXPECT_EQ(paths, (std::vector<std::string>{developerApps, "/mnt/other image/Applications"}));

  // An iterator failure is logged and gives no mount points.
  DeviceRegistrySetFailIteratorsForTesting(true);
  ScopedLogCapture log;
  EXPECT_TRUE(config.diskImageMountPoints().empty());
  DeviceRegistrySetFailIteratorsForTesting(false);
  EXPECT_TRUE(logHas(log, "unable to create controller child iterator: error 0xE00002BD"));
}

// The same identifier on two disk images: the later directory's entry wins.
TEST_F(TNGlobalConfigurationTest, DiskImageMapLaterWins) {
  TN_REQUIRE_PLIST_CODECS();
  std::string image = path("image");
  makeDir(image);
  makeDir(image + "/Applications");
  makeApp(image + "/Applications/X.app", "com.example.x");
  makeDir(path("Developer"));
  makeDir(path("Developer/Applications"));
  makeApp(path("Developer/Applications/X.app"), "com.example.x");
  fakeDiskImages({{1, image}});
  TNGlobalConfiguration config;
  PlistDictionary map = config.diskImageAppBundleIDToInfoMap();
  ASSERT_TRUE(map.dictionary("com.example.x"));
  EXPECT_EQ(TNBundleURLFromInfo(*map.dictionary("com.example.x")).path(), path("Developer/Applications/X.app"));
}

// A walk's snapshot: a missing built-in map and the disk-image map stay as
// first read while it lasts (nested ones too), a rescan of the system apps
// reads them again, and once the last snapshot ends every map is read afresh.
TEST_F(TNGlobalConfigurationTest, BuiltInMapsSnapshotLastsForTheWalk) {
  TN_REQUIRE_PLIST_CODECS();
  fakeDiskImages({});
  TNGlobalConfiguration config;
  config.beginBuiltInMapsSnapshot();
  config.beginBuiltInMapsSnapshot();
  EXPECT_FALSE(config.systemAppBundleIDToInfoMap());
  EXPECT_FALSE(config.internalAppBundleIDToInfoMap());
  EXPECT_TRUE(config.diskImageAppBundleIDToInfoMap().empty());
  makeDir(path("Applications"));
  makeApp(path("Applications/A.app"), "com.example.a");
  makeDir(path("CorvaneInternal"));
  makeDir(path("CorvaneInternal/Applications"));
  makeApp(path("CorvaneInternal/Applications/I.app"), "com.example.i");
  makeDir(path("Developer"));
  makeDir(path("Developer/Applications"));
  makeApp(path("Developer/Applications/D.app"), "com.example.d");
  EXPECT_FALSE(config.systemAppBundleIDToInfoMap()) << "missing in the snapshot";
  EXPECT_TRUE(config.diskImageAppBundleIDToInfoMap().empty()) << "kept in the snapshot";
  config.reScanSystemApps();
  ASSERT_TRUE(config.systemAppBundleIDToInfoMap());
  EXPECT_TRUE(config.systemAppBundleIDToInfoMap()->contains("com.example.a"));

  config.endBuiltInMapsSnapshot();
  EXPECT_FALSE(config.internalAppBundleIDToInfoMap()) << "an outer snapshot still lasts";
  config.endBuiltInMapsSnapshot();
  ASSERT_TRUE(config.internalAppBundleIDToInfoMap());
  EXPECT_TRUE(config.internalAppBundleIDToInfoMap()->contains("com.example.i"));
  EXPECT_TRUE(config.diskImageAppBundleIDToInfoMap().contains("com.example.d"));
  // Without a snapshot the disk-image map follows the directory at each ask.
  makeApp(path("Developer/Applications/E.app"), "com.example.e");
  EXPECT_TRUE(config.diskImageAppBundleIDToInfoMap().contains("com.example.e"));
  config.endBuiltInMapsSnapshot();  // one end too many changes nothing
  EXPECT_FALSE(config.diskImageAppBundleIDToInfoMap().empty());
}

}  // namespace
