// The installable bundle's finalize and records over signed fixture apps and
// the on-disk container manager: a new install with its records key by key;
// an upgrade that keeps its data; placeholders and the demotion to one; a
// failure at each step of finalize, with what is live after it; safe harbors
// taken over; and replacing a VPN plug-in whose sessions must stop first.
#include <sys/stat.h>

#include <mutex>

#include "daemon/registry/TNInstalledInfoGatherer.h"
#include "daemon/uninstall/TNUninstalledAppList.h"
#include "library/base/TNEntitlements.h"
#include "platform/installlog/InstallTransactionLog.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/vpn/VPNSessionControl.h"
#include "tests/PlistLookupSupport.h"
#include "tests/daemon/install/InstallStateSupport.h"
#include "tests/daemon/install/InstallableBundleTestSupport.h"
#include "tests/daemon/registry/RecordTable.h"

using namespace plist_lookup;

namespace fs = std::filesystem;

namespace {

using namespace installable_test;
using namespace install_state;
using namespace record_table;
using signed_test::ExtensionInfo;
using signed_test::kFullAppIdentifier;
using signed_test::kPlainExtensionPoint;
using signed_test::kWearableIdentifier;

constexpr const char* kApp = "com.example.a";
constexpr const char* kGroup = "group.com.example.shared";

PlistDictionary Entitlements(const std::string& identifier, PlistDictionary more = {}) {
  PlistDictionary entitlements{{"application-identifier", std::string(signed_test::kTeam) + "." + identifier}};
  for (const auto& [key, value] : more) entitlements.set(key, value);
  return entitlements;
}

SignedBundle Extension(const std::string& name, const std::string& identifier, PlistDictionary extra = {}) {
  return SignedBundle{.name = name, .identifier = identifier, .info = ExtensionInfo(kPlainExtensionPoint, extra)};
}

// "com.example.a" at a version: both carry the extension "share"; version 1
// also "old", which version 2 drops, and version 2 "new".
SignedBundle AppVersion(const char* version) {
  SignedBundle app{.name = "A.app", .identifier = kApp, .entitlements = Entitlements(kApp),
                   .info = PlistDictionary{{"ZCBundleVersion", version}}};
  const std::string prefix = std::string(kApp) + ".";
  app.plugIns.push_back(Extension("Share.appex", prefix + "share"));
  bool first = std::string(version) == "1.0";
  app.plugIns.push_back(first ? Extension("Old.appex", prefix + "old") : Extension("New.appex", prefix + "new"));
  return app;
}

SignedBundle VPNPlugin(const char* version) {
  return SignedBundle{.name = "Tunnel.vpnplugin", .identifier = "com.example.tunnel",
                      .entitlements = Entitlements("com.example.tunnel", {{"com.corvane.networking.vpn.configuration",
                                                                           true}}),
                      .info = PlistDictionary{{"ZCBundleVersion", version}}};
}

// The uninstalled-app list keeps entries only while the app-sync directory is recent.
void MarkUninstalled(const std::string& identifier) {
  fs::create_directories(TNDevicePath("/var/mobile/Library/ApplicationSync"));
  TNUninstalledAppList::sharedList()->addIdentifier(identifier);
  ASSERT_TRUE(TNUninstalledAppList::sharedList()->uninstalledDictionary().contains(identifier));
}

const PlistDictionary& RecordOf(const StagesRun& run, const std::string& identifier) {
  static const PlistDictionary none;
  for (const PlistValue& value : run.records)
    if (const PlistDictionary* record = value.dictionary(); record && StringAt(record, {"ZCBundleIdentifier"}) == identifier)
      return *record;
  ADD_FAILURE() << "no record of " << identifier;
  return none;
}

std::vector<std::string> RecordIdentifiers(const StagesRun& run) {
  std::vector<std::string> identifiers;
  for (const PlistValue& value : run.records) identifiers.push_back(StringOrNone(value, {"ZCBundleIdentifier"}));
  return identifiers;
}

class FinalizeTest : public InstallableBundleTest {
 protected:
  void SetUp() override {
    InstallableBundleTest::SetUp();
    DistributedNotificationCenter::defaultCenter()->clearPostedNotificationsForTesting();
    VPNSessionResetForTesting();
  }
  void TearDown() override {
    HDMContainerManager::defaultManager()->setTestHook(nullptr);
    TNInstallableBundle::setVPNStopWaitLimitForTesting(std::nullopt);
    VPNSessionResetForTesting();
    InstallableBundleTest::TearDown();
  }
  static std::vector<DistributedNotification> demotions() {
    std::vector<DistributedNotification> out;
    for (const auto& posted : DistributedNotificationCenter::defaultCenter()->postedNotificationsForTesting())
      if (posted.name == kTNDemotionCompleteNotificationName) out.push_back(posted);
    return out;
  }
};

// A new install of an app with extensions, app groups and a wearable app:
// every container becomes live, the install is counted and logged, the app
// leaves the uninstalled-app list, and the receipt holds the records of the
// app, its extensions in order and its wearable app, key by key.
TEST_F(FinalizeTest, NewInstallWithItsRecords) {
  SignedBundle layout = FullApp(Wearable::V2);
  layout.entitlements->set(kTNApplicationGroupsEntitlement, PlistArray{PlistValue(kGroup)});
  layout.plugIns[0].entitlements = PlistDictionary{{kTNApplicationGroupsEntitlement, PlistArray{PlistValue(kGroup)}}};
  MarkUninstalled(kFullAppIdentifier);
  auto installable = stage(layout);
  StagesRun run = RunAllStages(*installable);
  ASSERT_TRUE(run.succeeded()) << run.describe();

  EXPECT_EQ(progress_, (std::vector<std::pair<std::string, uint32_t>>{{"PreflightingApplication", 30},
                                                                       {"VerifyingApplication", 40},
                                                                       {"CreatingContainer", 50},
                                                                       {"InstallingApplication", 60},
                                                                       {"PostflightingApplication", 70},
                                                                       {"SandboxingApplication", 80},
                                                                       {"GeneratingApplicationMap", 90}}));
  const std::string container = LivePath(kHDMAppBundleClass, kFullAppIdentifier);
  ASSERT_EQ(installable->bundleContainer()->containerURL().path(), container);
  EXPECT_EQ(installable->bundleContainer()->status(), TNContainerStatusLive);
  const std::string app = container + "/Full.app";
  EXPECT_EQ(installable->bundle()->bundleURL().path(), app);
  const std::string data = LivePath(kHDMAppDataClass, kFullAppIdentifier);
  ASSERT_FALSE(data.empty());
  for (const char* extension : {"com.example.full.share", "com.example.full.today"}) {
    auto extensionData = TNPluginDataContainer::pluginDataContainerWithIdentifier(extension, false, nullptr, nullptr);
    ASSERT_TRUE(extensionData) << extension;
    EXPECT_EQ(extensionData->status(), TNContainerStatusLive);
    EXPECT_EQ(extensionData->parentBundleID(), std::optional<std::string>(kFullAppIdentifier));
  }
  EXPECT_EQ(TallixCopyValueForScalarKey("InstallCount.com.example.full"), std::optional<int64_t>(1));
  EXPECT_EQ(TallixCopyValueForScalarKey("UpdateCount.com.example.full"), std::nullopt);
  EXPECT_FALSE(TNUninstalledAppList::sharedList()->uninstalledDictionary().contains(kFullAppIdentifier));
  bool created = false;
  for (const auto& entry : InstallTransactionLogReadEntries())
    created = created || (entry.scenario == "CreateContainer" && entry.bundleIdentifier == kFullAppIdentifier &&
                          entry.success);
  EXPECT_TRUE(created);

  EXPECT_EQ(RecordIdentifiers(run), (std::vector<std::string>{kFullAppIdentifier, "com.example.full.share",
                                                              "com.example.full.today", kWearableIdentifier}));
  auto environment = [](const std::string& path) {
    return PlistValue(PlistDictionary{{"HOME", path}, {"ZCFIXED_USER_HOME", path}, {"TMPDIR", path + "/tmp"}});
  };
  auto groupsAt = [](const PlistValue& value) {
    const PlistDictionary* groups = value.dictionary();
    return groups && groups->keys() == std::vector<std::string>{kGroup} && groups->string(kGroup) &&
           fs::is_directory(StringOrNone(groups, {kGroup}));
  };
  PlistDictionary appEntitlements = *layout.entitlements;
  ExpectRecord(RecordOf(run, kFullAppIdentifier),
               {{"IsContainerized", true},
                {"HasAppGroupContainers", true},
                {"HasSystemContainer", false},
                {"HasSystemGroupContainers", false},
                {"ZCBundleIdentifier", kFullAppIdentifier},
                {"Path", app},
                {"ApplicationType", "User"},
                {"Entitlements", appEntitlements},
                {"SignerIdentity", "Fixture Platform Signing"},
                {"SignerOrganization", "Fixture Platform"},
                {"CodeInfoIdentifier", kFullAppIdentifier},
                {"UniqueInstallID", IsHexID()},
                {"EmbeddedGlimmetAppPath", app + "/Dovik/Watch.app"},
                {"EmbeddedGlimmetAppBundleID", kWearableIdentifier},
                {"BundleContainer", container},
                {"RGInstallType", PlistValue(0)},
                {"StaticDiskUsage", IsPositiveNumber()},
                {"Container", data},
                {"EnvironmentVariables", environment(data)},
                {"GroupContainers", Check(groupsAt)}},
               "app");
  const std::string shareData = LivePath(kHDMExtaraPluginDataClass, "com.example.full.share");
  ExpectRecord(RecordOf(run, "com.example.full.share"),
               {{"IsContainerized", true},
                {"HasAppGroupContainers", true},
                {"HasSystemContainer", false},
                {"HasSystemGroupContainers", false},
                {"ZCBundleIdentifier", "com.example.full.share"},
                {"Path", app + "/PlugIns/Share.appex"},
                {"ApplicationType", "ExtaraPlugin"},
                {"Entitlements", *layout.plugIns[0].entitlements},
                {"SignerIdentity", "Fixture Platform Signing"},
                {"SignerOrganization", "Fixture Platform"},
                {"CodeInfoIdentifier", "com.example.full.share"},
                {"PluginOwnerBundleID", kFullAppIdentifier},
                {"Container", shareData},
                {"EnvironmentVariables", environment(shareData)},
                {"GroupContainers", Check(groupsAt)}},
               "extension with a group");
  const PlistDictionary& today = RecordOf(run, "com.example.full.today");
  EXPECT_EQ(StringAt(today, {"Container"}), LivePath(kHDMExtaraPluginDataClass, "com.example.full.today"));
  EXPECT_EQ(At(today, {"HasAppGroupContainers"}), PlistValue(false));
  ExpectRecord(RecordOf(run, kWearableIdentifier),
               {{"ZCBundleIdentifier", kWearableIdentifier},
                {"Path", app + "/Dovik/Watch.app"},
                {"ApplicationType", "EmbeddedDovikApp"},
                {"CodeInfoIdentifier", kWearableIdentifier},
                {"UniqueInstallID", IsHexID()},
                {"CompanionAppURL", app},
                {"CompanionAppBundleID", kFullAppIdentifier},
                {"GlimmetVersion", "2.0"},
                {"GlimmetAppExBundleID", std::string(kWearableIdentifier) + ".wearableextension"}},
               "wearable app");
}

// An upgrade keeps the app's data: the live data containers move to new
// directory names with what the app wrote in them, the new bundle container
// replaces the old one, the data of an extension the new version dropped is
// deleted, and that of one it still carries but that does not fit this
// device is kept. The update is counted as one.
TEST_F(FinalizeTest, UpgradeKeepsItsData) {
  SignedBundle v1 = AppVersion("1.0");
  v1.plugIns.push_back(Extension("Later.appex", "com.example.a.later"));
  ASSERT_TRUE(install(v1).succeeded());
  const std::string oldContainer = LivePath(kHDMAppBundleClass, kApp);
  const std::string oldData = LivePath(kHDMAppDataClass, kApp);
  const std::string oldShare = LivePath(kHDMExtaraPluginDataClass, "com.example.a.share");
  WriteMarker(kHDMAppDataClass, kApp, "app data");
  for (const char* extension : {"com.example.a.share", "com.example.a.old", "com.example.a.later"})
    WriteMarker(kHDMExtaraPluginDataClass, extension, extension);

  SignedBundle v2 = AppVersion("2.0");
  v2.plugIns.push_back(Extension("Later.appex", "com.example.a.later", {{"MinimumOSVersion", "15.0"}}));
  StagesRun run = install(v2);
  ASSERT_TRUE(run.succeeded()) << run.describe();

  EXPECT_EQ(LiveVersion(kApp), "2.0");
  EXPECT_NE(LivePath(kHDMAppBundleClass, kApp), oldContainer);
  EXPECT_FALSE(fs::exists(oldContainer));
  EXPECT_NE(LivePath(kHDMAppDataClass, kApp), oldData);
  EXPECT_EQ(Marker(kHDMAppDataClass, kApp), "app data");
  EXPECT_NE(LivePath(kHDMExtaraPluginDataClass, "com.example.a.share"), oldShare);
  EXPECT_EQ(Marker(kHDMExtaraPluginDataClass, "com.example.a.share"), "com.example.a.share");
  EXPECT_EQ(LivePath(kHDMExtaraPluginDataClass, "com.example.a.old"), "");
  EXPECT_EQ(Marker(kHDMExtaraPluginDataClass, "com.example.a.later"), "com.example.a.later");
  auto added = TNPluginDataContainer::pluginDataContainerWithIdentifier("com.example.a.new", false, nullptr, nullptr);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->parentBundleID(), std::optional<std::string>(kApp));
  EXPECT_EQ(TallixCopyValueForScalarKey("InstallCount.com.example.a"), std::optional<int64_t>(1));
  EXPECT_EQ(TallixCopyValueForScalarKey("UpdateCount.com.example.a"), std::optional<int64_t>(1));
  EXPECT_TRUE(demotions().empty());
  EXPECT_EQ(RecordIdentifiers(run),
            (std::vector<std::string>{kApp, "com.example.a.share", "com.example.a.new"}));
  EXPECT_EQ(*RecordOf(run, kApp).string("Container"), LivePath(kHDMAppDataClass, kApp));
}

// A placeholder install counts nothing and asks for no data protection, but
// takes the app off the uninstalled-app list. Over an installed app with
// "DowngradeToPlaceholder" it replaces the app's bundle container as a
// demotion, which is announced once the old container is gone; the app's
// data stays.
TEST_F(FinalizeTest, PlaceholdersAndTheDemotionToOne) {
  struct Case {
    const char* what;
    bool installedFirst;
    PlistDictionary options;
    bool demotion;
  };
  const Case cases[] = {
      {"placeholder of a new app", false, {{"PackageType", "Placeholder"}}, false},
      {"demotion of an installed app", true, {{"PackageType", "Placeholder"}, {"DowngradeToPlaceholder", true}}, true},
  };
  const PlistDictionary complete{{"com.corvane.developer.default-data-protection", "KEFileProtectionComplete"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDevice();
    DistributedNotificationCenter::defaultCenter()->clearPostedNotificationsForTesting();
    SignedBundle app = AppVersion("1.0");
    for (const auto& [key, value] : complete) app.entitlements->set(key, value);
    if (c.installedFirst) {
      ASSERT_TRUE(install(app).succeeded());
      WriteMarker(kHDMAppDataClass, kApp, "app data");
      ASSERT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, kApp), std::optional<int64_t>(1));
    }
    std::optional<int64_t> installs = TallixCopyValueForScalarKey("InstallCount.com.example.a");
    MarkUninstalled(kApp);
    // What the placeholder's entitlements ask for is not applied.
    PlistData entitlements;
    ASSERT_TRUE(PlistEncodeXML(PlistValue(PlistDictionary{{"com.corvane.developer.default-data-protection",
                                                           "KEFileProtectionNone"}}),
                               &entitlements, nullptr));
    app.files.push_back({"PlaceholderEntitlements.plist", std::string(entitlements.begin(), entitlements.end())});
    StagesRun run = install(app, c.options);
    ASSERT_TRUE(run.succeeded()) << run.describe();

    auto container = TNBundleContainer::appBundleContainerWithIdentifier(kApp, false, nullptr, nullptr);
    ASSERT_TRUE(container && container->bundle());
    EXPECT_TRUE(container->bundle()->isPlaceholder());
    EXPECT_EQ(TallixCopyValueForScalarKey("InstallCount.com.example.a"), installs);
    EXPECT_EQ(TallixCopyValueForScalarKey("UpdateCount.com.example.a"), std::nullopt);
    EXPECT_FALSE(TNUninstalledAppList::sharedList()->uninstalledDictionary().contains(kApp));
    EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, kApp), std::optional<int64_t>(c.installedFirst ? 1 : 0));
    EXPECT_EQ(*RecordOf(run, kApp).find("IsPlaceholder"), PlistValue(true));
    std::vector<DistributedNotification> posted = demotions();
    if (!c.demotion) {
      EXPECT_TRUE(posted.empty());
      continue;
    }
    EXPECT_EQ(Marker(kHDMAppDataClass, kApp), "app data");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].userInfo, (PlistDictionary{{"ZCBundleIdentifier", kApp},
                                                   {kTNDemotionCompleteErrorOccurredKey, false}}));
  }
}

// A failure at each step of an upgrade's finalize, and what is live after
// it. The data containers become live first (moved to new directory names),
// then the bundle container replaces the installed one, then the safe harbor
// of the new extension is taken over and the dropped extension's data is
// deleted. Whatever fails, every piece of user data is still in a live data
// container or in its safe harbor, and the old app runs until the new bundle
// container is live; failures after that are only logged.
TEST_F(FinalizeTest, FailureAtEachStepOfAnUpgrade) {
  struct Case {
    const char* what;
    HDMStep step;
    int nth;       // 0: nothing fails
    int64_t code;  // 0: finalize succeeds
    const char* liveVersion;
    bool appDataMoved;
    bool shareDataMoved;
    bool droppedDataKept;
    bool harborTakenOver;
  };
  const Case cases[] = {
      {"nothing fails", HDMStep::Wipe, 0, 0, "2.0", true, true, false, true},
      {"moving the app's data", HDMStep::RegenerateMove, 1, 4, "1.0", false, false, true, false},
      {"recording the app's data's new place", HDMStep::RegeneratePublish, 1, 4, "1.0", false, false, true, false},
      {"moving the extension's data", HDMStep::RegenerateMove, 2, 4, "1.0", true, false, true, false},
      {"moving the bundle container into place", HDMStep::ReplaceMoveIntoPlace, 1, 22, "1.0", true, true, true,
       false},
      {"recording the bundle container as live", HDMStep::ReplacePublish, 1, 22, "1.0", true, true, true, false},
      {"retiring the old bundle container", HDMStep::ReplaceRetireOld, 1, 0, "2.0", true, true, false, true},
      {"naming the safe harbor's new owner", HDMStep::SetInfoValue, 1, 0, "2.0", true, true, false, true},
      {"taking over the safe harbor", HDMStep::SetInfoValue, 2, 22, "2.0", true, true, true, false},
      {"deleting the dropped extension's data", HDMStep::Detach, 1, 0, "2.0", true, true, true, true},
      {"applying data protection", HDMStep::DataProtection, 1, 0, "2.0", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDevice();
    ASSERT_TRUE(install(AppVersion("1.0")).succeeded());
    WriteMarker(kHDMAppDataClass, kApp, "app data");
    WriteMarker(kHDMExtaraPluginDataClass, "com.example.a.share", "share data");
    WriteMarker(kHDMExtaraPluginDataClass, "com.example.a.old", "old data");
    MakeSafeHarbor(kHDMExtaraPluginDataClass, "com.example.a.new", "harbor data");
    const std::string oldContainer = LivePath(kHDMAppBundleClass, kApp);
    const std::string oldData = LivePath(kHDMAppDataClass, kApp);
    const std::string oldShare = LivePath(kHDMExtaraPluginDataClass, "com.example.a.share");

    auto installable = stage(AppVersion("2.0"));
    StagesRun staged = RunAllStages(*installable, Stage::Postflight);
    ASSERT_TRUE(staged.succeeded()) << staged.describe();
    TNErrorRef error;
    auto runs = FailNthStep(c.step, c.nth);
    bool finalized = installable->finalizeInstallationWithError(&error);
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
    HDMContainerManager::defaultManager()->setTestHook(nullptr);
    EXPECT_GE(*runs, c.nth) << "the step to fail did not run";
    if (c.code) {
      EXPECT_FALSE(finalized);
      EXPECT_THAT(error, HasCode(c.code)) << Described(error);
    } else {
      EXPECT_TRUE(finalized) << Described(error);
    }
    installable.reset();
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();

    EXPECT_EQ(LiveVersion(kApp), c.liveVersion);
    EXPECT_EQ(LivePath(kHDMAppBundleClass, kApp) == oldContainer, std::string(c.liveVersion) == "1.0");
    EXPECT_EQ(TemporaryCount(kHDMAppBundleClass), 0u) << "a bundle container never made live is destroyed";
    EXPECT_EQ(LivePath(kHDMAppDataClass, kApp) != oldData, c.appDataMoved);
    EXPECT_EQ(LivePath(kHDMExtaraPluginDataClass, "com.example.a.share") != oldShare, c.shareDataMoved);
    EXPECT_EQ(Marker(kHDMAppDataClass, kApp), "app data");
    EXPECT_EQ(Marker(kHDMExtaraPluginDataClass, "com.example.a.share"), "share data");
    EXPECT_EQ(Marker(kHDMExtaraPluginDataClass, "com.example.a.old"), c.droppedDataKept ? "old data" : "");
    EXPECT_EQ(Marker(kHDMExtaraPluginDataClass, "com.example.a.new"), "harbor data");
    EXPECT_EQ(IsSafeHarbor(kHDMExtaraPluginDataClass, "com.example.a.new"), !c.harborTakenOver);
  }
}

// An upgrade whose new version still carries an extension, left out as unfit
// for this device (it needs a capability the device lacks), keeps that
// extension's data; only the data of an extension the new version no longer
// carries is deleted.
TEST_F(FinalizeTest, UpgradeKeepsTheDataOfAnExtensionLeftOutAsUnfit) {
  freshDevice();
  ASSERT_TRUE(install(AppVersion("1.0")).succeeded());
  WriteMarker(kHDMExtaraPluginDataClass, "com.example.a.share", "share data");
  WriteMarker(kHDMExtaraPluginDataClass, "com.example.a.old", "old data");
  SignedBundle next = AppVersion("2.0");
  next.plugIns[0] = Extension("Share.appex", "com.example.a.share",
                              {{"QDRequiredDeviceCapabilities", PlistArray{PlistValue("nfc")}}});
  StagesRun run = install(next);
  ASSERT_TRUE(run.succeeded()) << run.describe();
  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  EXPECT_EQ(LiveVersion(kApp), "2.0");
  EXPECT_EQ(Marker(kHDMExtaraPluginDataClass, "com.example.a.share"), "share data");
  EXPECT_EQ(Marker(kHDMExtaraPluginDataClass, "com.example.a.old"), "");
}

// A new install whose app data waits in a safe harbor takes the harbor over
// only once the bundle container is live: a failure before that leaves the
// harbor as it was. Without a harbor, a data container made live before the
// bundle container failed stays live beside no app; one that failed itself
// is destroyed.
TEST_F(FinalizeTest, FailureAtEachStepOfANewInstall) {
  struct Case {
    const char* what;
    bool harbor;
    HDMStep step;
    int nth;
    int64_t code;
    bool appLive;
    bool dataLive;      // a live data container that is not a safe harbor
    bool harborLeft;    // the harbor is still a safe harbor
  };
  const Case cases[] = {
      {"harbor, nothing fails", true, HDMStep::Wipe, 0, 0, true, true, false},
      {"harbor, the bundle container fails", true, HDMStep::ReplaceMoveIntoPlace, 1, 22, false, false, true},
      {"harbor, taking it over fails", true, HDMStep::SetInfoValue, 1, 22, true, false, true},
      {"no harbor, the bundle container fails", false, HDMStep::ReplaceMoveIntoPlace, 2, 22, false, true, false},
      {"no harbor, the data container fails", false, HDMStep::ReplaceMoveIntoPlace, 1, 22, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDevice();
    if (c.harbor) MakeSafeHarbor(kHDMAppDataClass, "com.example.b", "harbor data");
    SignedBundle app{.name = "B.app", .identifier = "com.example.b", .entitlements = Entitlements("com.example.b")};
    auto installable = stage(app);
    StagesRun staged = RunAllStages(*installable, Stage::Postflight);
    ASSERT_TRUE(staged.succeeded()) << staged.describe();
    TNErrorRef error;
    FailNthStep(c.step, c.nth);
    bool finalized = installable->finalizeInstallationWithError(&error);
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
    HDMContainerManager::defaultManager()->setTestHook(nullptr);
    EXPECT_EQ(finalized, c.code == 0) << Described(error);
    if (c.code) {
      EXPECT_THAT(error, HasCode(c.code));
    }
    installable.reset();
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();

    EXPECT_EQ(LiveVersion("com.example.b") == "1.0", c.appLive);
    EXPECT_EQ(!LivePath(kHDMAppDataClass, "com.example.b").empty() && !IsSafeHarbor(kHDMAppDataClass, "com.example.b"),
              c.dataLive);
    EXPECT_EQ(IsSafeHarbor(kHDMAppDataClass, "com.example.b"), c.harborLeft);
    if (c.harbor) {
      EXPECT_EQ(Marker(kHDMAppDataClass, "com.example.b"), "harbor data");
    }
    for (HDMContainerClass cls : {kHDMAppBundleClass, kHDMAppDataClass}) EXPECT_EQ(TemporaryCount(cls), 0u);
  }
}

// Replacing an installed VPN plug-in stops all of its sessions, and waits for
// the answer, before any container of the new one is made live; its records
// name both its containers. A new plug-in stops nothing.
TEST_F(FinalizeTest, ReplacingAVPNPluginStopsItsSessionsFirst) {
  StagesRun first = install(VPNPlugin("1.0"));
  ASSERT_TRUE(first.succeeded()) << first.describe();
  EXPECT_TRUE(VPNSessionStopCallsForTesting().empty());
  VPNSessionStartForTesting("com.example.tunnel");
  VPNSessionStartForTesting("com.example.tunnel");
  WriteMarker(kHDMVPNPluginDataClass, "com.example.tunnel", "tunnel data");

  auto installable = stage(VPNPlugin("2.0"));
  StagesRun staged = RunAllStages(*installable, Stage::Postflight);
  ASSERT_TRUE(staged.succeeded()) << staged.describe();
  TNErrorRef error;
  // What the session control had answered when the first container moved.
  std::mutex mutex;
  std::optional<std::vector<VPNSessionStopCall>> atFirstMove;
  HDMContainerManager::defaultManager()->setTestHook([&](HDMStep step) -> TNErrorRef {
    std::lock_guard<std::mutex> lock(mutex);
    if ((step == HDMStep::RegenerateMove || step == HDMStep::ReplaceMoveIntoPlace) && !atFirstMove)
      atFirstMove = VPNSessionStopCallsForTesting();
    return nullptr;
  });
  ASSERT_TRUE(installable->finalizeInstallationWithError(&error)) << Described(error);
  HDMContainerManager::defaultManager()->setTestHook(nullptr);
  ASSERT_TRUE(atFirstMove);
  ASSERT_EQ(atFirstMove->size(), 1u);
  EXPECT_EQ((*atFirstMove)[0].pluginType, "com.example.tunnel");
  EXPECT_EQ((*atFirstMove)[0].sessionsStopped, 2u);
  EXPECT_TRUE((*atFirstMove)[0].answered);
  EXPECT_EQ(VPNSessionCountForTesting("com.example.tunnel"), 0u);

  std::optional<PlistArray> records = installable->lanvoraDictionariesWithError(&error);
  ASSERT_TRUE(records) << Described(error);
  ASSERT_EQ(records->size(), 1u);
  const PlistDictionary& record = *(*records)[0].dictionary();
  EXPECT_EQ(StringAt(record, {"ApplicationType"}), "VPNPlugin");
  EXPECT_EQ(StringAt(record, {"BundleContainer"}), LivePath(kHDMVPNPluginBundleClass, "com.example.tunnel"));
  EXPECT_EQ(StringAt(record, {"Container"}), LivePath(kHDMVPNPluginDataClass, "com.example.tunnel"));
  EXPECT_EQ(LiveVersion("com.example.tunnel"), "2.0");
  EXPECT_EQ(Marker(kHDMVPNPluginDataClass, "com.example.tunnel"), "tunnel data");
}

// Sessions that do not stop within the bound fail finalize with a clear
// error before anything is made live: the installed plug-in and its data
// stay as they were.
TEST_F(FinalizeTest, VPNSessionsThatDoNotStopInTime) {
  ASSERT_TRUE(install(VPNPlugin("1.0")).succeeded());
  WriteMarker(kHDMVPNPluginDataClass, "com.example.tunnel", "tunnel data");
  const std::string data = LivePath(kHDMVPNPluginDataClass, "com.example.tunnel");
  VPNSessionStartForTesting("com.example.tunnel");
  VPNSessionHoldAnswersForTesting(true);
  TNInstallableBundle::setVPNStopWaitLimitForTesting(std::chrono::nanoseconds(0));

  auto installable = stage(VPNPlugin("2.0"));
  StagesRun staged = RunAllStages(*installable, Stage::Postflight);
  ASSERT_TRUE(staged.succeeded()) << staged.describe();
  TNErrorRef error;
  EXPECT_FALSE(installable->finalizeInstallationWithError(&error));
  ExpectError(error, 4, "",
              "Timed out after 0 seconds waiting for the sessions of VPN plugin com.example.tunnel to stop; it is not "
              "replaced");
  installable.reset();
  VPNSessionHoldAnswersForTesting(false);
  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  EXPECT_EQ(LiveVersion("com.example.tunnel"), "1.0");
  EXPECT_EQ(LivePath(kHDMVPNPluginDataClass, "com.example.tunnel"), data);
  EXPECT_EQ(Marker(kHDMVPNPluginDataClass, "com.example.tunnel"), "tunnel data");
  EXPECT_EQ(TemporaryCount(kHDMVPNPluginBundleClass), 0u);
}

}  // namespace
