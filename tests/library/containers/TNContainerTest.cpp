// The container model over the container-manager stand-in: lookups and their
// mended faults, fresh temporary containers, making live by status and reason
// (with the demotion notification), purge, usage, bundle containers and their
// bundles, data, plug-in data and group containers, and all containers of an app.
#include <filesystem>
#include <fstream>

#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNContainer.h"
#include "library/containers/TNDataContainer.h"
#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/containers/TNGroupContainer.h"
#include "library/containers/TNPluginDataContainer.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/plist/PlistSerialization.h"
#include "tests/TestSupport.h"
#include "tests/library/containers/FakeExecutableBundle.h"
#include "tests/MachOTestSupport.h"

namespace fs = std::filesystem;

namespace {

class TNContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    manager = HDMContainerManager::defaultManager();
    DistributedNotificationCenter::defaultCenter()->clearPostedNotificationsForTesting();
    // An app's extensions are listed only when they fit the device's OS.
    SentiqSetAnswerForTesting("ProductVersion", "14.0");
  }
  void TearDown() override {
    manager->setTestHook(nullptr);
    manager->waitForPendingWorkForTesting();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    SentiqResetForTesting();
  }

  // A live container of the class, made through the manager directly.
  std::shared_ptr<HDMContainer> liveHDM(HDMContainerClass cls, const std::string& identifier) {
    TNErrorRef error;
    auto c = HDMContainerWithIdentifier(cls, identifier, true, nullptr, &error);
    EXPECT_TRUE(c) << error->description();
    return c;
  }
  // A live bundle container holding a bundle directory.
  std::shared_ptr<HDMContainer> liveBundle(HDMContainerClass cls, const FakeBundleSpec& specifier) {
    auto c = liveHDM(cls, specifier.identifier);
    FakeBundleWrite(specifier, c->url().path());
    return c;
  }
  bool contains(const ScopedLogCapture& log, const std::string& needle) {
    for (const std::string& m : log.messages())
      if (m.find(needle) != std::string::npos) return true;
    return false;
  }

  ScopedDeviceRoot root;
  std::shared_ptr<HDMContainerManager> manager;  // The container manager lets only the daemon's user (here: this process) write.
  ScopedEnvironmentVariable daemonUID_{"TAVRIN_DAEMON_UID", std::to_string(geteuid())};
};

// Without a container the lookup answers 21, or with createIfNeeded a fresh
// temporary container and created YES.
TEST_F(TNContainerTest, LookupCreatesTemporaryOnlyWhenAsked) {
  TNErrorRef error;
  bool created = true;
  EXPECT_FALSE(TNContainer::containerWithIdentifier("com.x.a", 2, false, &created, &error));
  EXPECT_THAT(error, HasDomainAndCode(HDMErrorDomain, 21));
  EXPECT_FALSE(created);

  auto fresh = TNDataContainer::containerWithIdentifier("com.x.a", 2, true, &created, &error);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(created);
  EXPECT_EQ(fresh->status(), TNContainerStatusTemporary);
  EXPECT_EQ(fresh->contentClass(), 2);

  ASSERT_TRUE(fresh->makeContainerLiveWithError(&error));
  auto found = TNDataContainer::containerWithIdentifier("com.x.a", 2, true, &created, &error);
  ASSERT_TRUE(found);
  EXPECT_FALSE(created);
  EXPECT_EQ(found->status(), TNContainerStatusLive);
  EXPECT_EQ(found->containerURL(), fresh->containerURL());
}

// Mended: a class outside 1-8 is refused with an error value, and "created"
// stays NO when no container could be made.
TEST_F(TNContainerTest, LookupFailuresNeverClaimCreation) {
  for (TNContainerContentClass bad : {0, 9, -3}) {
    ScopedLogCapture log;
    TNErrorRef error;
    bool created = true;
    EXPECT_FALSE(TNContainer::containerWithIdentifier("com.x.a", bad, true, &created, &error));
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4)) << bad;
    EXPECT_FALSE(created);
    EXPECT_TRUE(contains(log, "Unknown HDMContainerContentClass: "));
  }
  manager->failStepForTesting(HDMStep::CreateTemporary);
  TNErrorRef error;
  bool created = true;
  EXPECT_FALSE(TNDataContainer::containerWithIdentifier("com.x.a", 2, true, &created, &error));
  EXPECT_FALSE(created);
  EXPECT_THAT(error, HasDomainAndCode(HDMErrorDomain, kHDMErrorFileSystem));

  FakeBundleSpec specifier{"A.app", "com.x.a"};
  auto bundle = FakeBundleMake(specifier, URL::fileURL(root.path(), true));
  created = true;
  EXPECT_FALSE(TNDataContainer::dataContainerForExecutableBundle(bundle, false, true, &created, &error));
  EXPECT_FALSE(created);
}

// A temporary container left over is destroyed and a fresh one handed out;
// when it cannot be got rid of, the request fails with code 4.
TEST_F(TNContainerTest, LeftOverTemporaryIsReplacedByAFreshOne) {
  TNErrorRef error;
  auto leftOver = manager->temporaryContainerWithContentClass(1, "com.x.left", nullptr, &error);
  ASSERT_TRUE(leftOver);
  std::string leftPath = leftOver->url().path();
  auto fresh = TNBundleContainer::tempAppBundleContainerWithIdentifier("com.x.left", &error);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->container()->containerID(), leftOver->containerID());
  manager->waitForPendingWorkForTesting();
  EXPECT_FALSE(fs::exists(leftPath));

  ScopedLogCapture log;
  manager->failStepForTesting(HDMStep::Detach);
  EXPECT_FALSE(TNBundleContainer::tempAppBundleContainerWithIdentifier("com.x.left", &error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
  EXPECT_THAT(error, HasDescription("Unable to get a fresh temporary container with class 1 for identifier com.x.left."));
  manager->waitForPendingWorkForTesting();
  EXPECT_TRUE(contains(log, "Failed to destroy already existing temp container com.x.left : "));
}

// Make-live by status: a nil existing container needs reason 3; a live one
// succeeds even when its structure cannot be re-made; a failed replace keeps
// the temporary status.
TEST_F(TNContainerTest, MakeLiveByStatus) {
  TNErrorRef error;
  auto temp = TNDataContainer::tempContainerWithIdentifier("com.x.m", 2, &error);
  ASSERT_TRUE(temp);
  EXPECT_FALSE(temp->makeContainerLiveReplacingContainer(nullptr, TNContainerReplacementReasonReplace, &error));
  EXPECT_THAT(error, HasCode(4));
  EXPECT_THAT(error, HasDescription("Existing container was nil but replacement reason was not NewContainer; given 2"));
  EXPECT_EQ(temp->status(), TNContainerStatusTemporary);

  manager->failStepForTesting(HDMStep::ReplacePublish);
  EXPECT_FALSE(temp->makeContainerLiveWithError(&error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 22));
  ASSERT_TRUE(error->underlyingError());
  EXPECT_EQ(error->underlyingError()->domain(), HDMErrorDomain);
  EXPECT_EQ(temp->status(), TNContainerStatusTemporary);
  manager->setTestHook(nullptr);

  ASSERT_TRUE(temp->makeContainerLiveWithError(&error));
  EXPECT_EQ(temp->status(), TNContainerStatusLive);

  ScopedLogCapture log;
  manager->failStepForTesting(HDMStep::RecreateDefaultStructure);
  EXPECT_TRUE(temp->makeContainerLiveWithError(&error));
  EXPECT_TRUE(contains(log, "Failed to re-create default container structure for container "));
  EXPECT_EQ(temp->status(), TNContainerStatusLive);
}

// A safe harbor made live loses its description; a temporary container that
// carries one becomes a safe harbor when made live.
TEST_F(TNContainerTest, SafeHarborStatus) {
  TNErrorRef error;
  auto temp = TNDataContainer::tempContainerWithIdentifier("com.x.sh", 2, &error);
  ASSERT_TRUE(temp);
  ASSERT_TRUE(temp->container()->setInfoValue(PlistValue(PlistDictionary{{"k", "v"}}), kTNSafeHarborInfoKey, &error));
  ASSERT_TRUE(temp->makeContainerLiveWithError(&error));
  EXPECT_EQ(temp->status(), TNContainerStatusSafeHarbor);

  auto harbor = TNDataContainer::containerWithIdentifier("com.x.sh", 2, false, nullptr, &error);
  ASSERT_TRUE(harbor);
  EXPECT_EQ(harbor->status(), TNContainerStatusSafeHarbor);
  manager->failStepForTesting(HDMStep::SetInfoValue);
  EXPECT_FALSE(harbor->makeContainerLiveWithError(&error));
  EXPECT_THAT(error, HasCode(22));
  EXPECT_EQ(harbor->status(), TNContainerStatusSafeHarbor);
  manager->setTestHook(nullptr);

  ASSERT_TRUE(harbor->makeContainerLiveWithError(&error));
  EXPECT_EQ(harbor->status(), TNContainerStatusLive);
  EXPECT_FALSE(harbor->container()->infoValueForKey(kTNSafeHarborInfoKey, &error));
  EXPECT_THAT(error, HasDomainAndCode(HDMErrorDomain, 24));
  EXPECT_EQ(TNDataContainer::containerWithIdentifier("com.x.sh", 2, false, nullptr, &error)->status(),
            TNContainerStatusLive);
}

// Downgrading an app to a placeholder posts one demotion notification once the
// old container is gone (saying whether that failed); a VPN plug-in posts none.
TEST_F(TNContainerTest, DemotionNotification) {
  struct Case {
    TNContainerContentClass cls;
    TNContainerReplacementReason reason;
    bool removalFails;
    size_t posts;
  };
  for (Case c : {Case{1, 1, false, 1}, Case{1, 1, true, 1}, Case{5, 1, false, 0}, Case{1, 2, false, 0}}) {
    SCOPED_TRACE(testing::Message() << c.cls << "/" << c.reason << "/" << c.removalFails);
    auto center = DistributedNotificationCenter::defaultCenter();
    center->clearPostedNotificationsForTesting();
    TNErrorRef error;
    auto old = TNContainer::initWithContainer(liveHDM(c.cls, "com.x.demote"));
    auto staged = TNContainer::tempContainerWithIdentifier("com.x.demote", c.cls, &error);
    ASSERT_TRUE(old && staged);
    if (c.removalFails) manager->failStepForTesting(HDMStep::RemoveFiles);
    ASSERT_TRUE(staged->makeContainerLiveReplacingContainer(old, c.reason, &error));
    manager->waitForPendingWorkForTesting();
    manager->setTestHook(nullptr);
    auto posted = center->postedNotificationsForTesting();
    ASSERT_EQ(posted.size(), c.posts);
    if (c.posts) {
      EXPECT_EQ(posted[0].name, "TavrinDemotionCompleteNotification");
      EXPECT_EQ(posted[0].userInfo, (PlistDictionary{{"ZCBundleIdentifier", "com.x.demote"},
                                                     {"TavrinDemotionCompleteErrorOccurred", c.removalFails}}));
      EXPECT_EQ(posted[0].options, static_cast<unsigned>(kDistributedNotificationDeliverImmediately |
                                                         kDistributedNotificationPostToAllSessions));
    }
    manager->deleteContainers({staged->container()}, nullptr);
    manager->waitForPendingWorkForTesting();
  }
}

// Purge empties data containers only; usage is the manager's figure.
TEST_F(TNContainerTest, PurgeAndUsage) {
  TNErrorRef error;
  auto data = TNDataContainer::initWithContainer(liveHDM(2, "com.x.p"));
  std::string file = data->containerURL().path() + "/Documents/f";
  std::ofstream(file) << std::string(10000, 'x');
  EXPECT_GE(data->diskUsage(), 10000u);
  ASSERT_TRUE(data->purgeContentWithError(&error));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(data->containerURL().path() + "/Documents"));

  auto bundle = TNContainer::initWithContainer(liveHDM(1, "com.x.p"));
  EXPECT_FALSE(bundle->purgeContentWithError(&error));
  EXPECT_THAT(error, HasDescription("Container (1) for identifier com.x.p is not a data container."));

  manager->failStepForTesting(HDMStep::Wipe);
  EXPECT_FALSE(data->purgeContentWithError(&error));
  EXPECT_THAT(error, HasDescription("Failed to wipe container for identifier com.x.p."));
  EXPECT_TRUE(error->underlyingError());

  ScopedLogCapture log;
  manager->failStepForTesting(HDMStep::DiskUsage);
  EXPECT_EQ(data->diskUsage(), 0u);
  EXPECT_TRUE(contains(log, "Error getting disk usage for com.x.p (2): "));
}

// A live bundle container loads its bundle; one whose bundle directory is
// missing is still answered, without a bundle; temporary ones load nothing.
TEST_F(TNContainerTest, BundleContainerLoadsItsBundle) {
  liveBundle(1, {"A.app", "com.x.app"});
  liveHDM(1, "com.x.empty");
  liveBundle(5, {"V.vpnplugin", "com.x.vpn", 6});
  TNErrorRef error;
  auto app = TNBundleContainer::appBundleContainerWithIdentifier("com.x.app", false, nullptr, &error);
  ASSERT_TRUE(app && app->bundle());
  EXPECT_EQ(app->bundle()->identifier(), "com.x.app");
  EXPECT_EQ(app->bundle()->bundleContainer(), app);

  ScopedLogCapture log;
  auto empty = TNBundleContainer::appBundleContainerWithIdentifier("com.x.empty", false, nullptr, &error);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->bundle());
  EXPECT_TRUE(contains(log, "Failed to find executable bundle in container "));

  auto vpn = TNBundleContainer::vpnPluginBundleContainerWithIdentifier("com.x.vpn", false, nullptr, &error);
  ASSERT_TRUE(vpn && vpn->bundle());
  auto all = TNBundleContainer::containersWithClass(1, &error);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto temp = TNBundleContainer::tempAppBundleContainerWithIdentifier("com.x.app", &error);
  ASSERT_TRUE(temp);
  EXPECT_FALSE(temp->bundle());

  // The bundle container for an identifier falls back to the VPN plug-in's.
  EXPECT_EQ(TNContainer::_bundleContainerForIdentifier("com.x.vpn", &error)->contentClass(), 5);
  EXPECT_FALSE(TNContainer::_bundleContainerForIdentifier("com.x.none", &error));
  EXPECT_THAT(error, HasDomainAndCode(HDMErrorDomain, 21));
}

// A staged bundle moves into a temporary container and follows it when the
// container is made live; a failed move leaves it where it was.
TEST_F(TNContainerTest, CaptureBundleByMovingThenMakeLive) {
  TN_REQUIRE_MACHO_FIXTURES();
  FakeBundleSpec specifier{"A.app", "com.x.cap", 2, 0x000E0000};
  URL staging = URL::fileURL(root.path() + "/staging", true);
  auto bundle = FakeBundleMake(specifier, staging);
  TNErrorRef error;
  auto container = TNBundleContainer::tempAppBundleContainerWithIdentifier("com.x.cap", &error);
  ASSERT_TRUE(container);
  ASSERT_TRUE(container->captureBundleByMoving(bundle, &error)) << error->description();
  EXPECT_FALSE(fs::exists(staging.path() + "/A.app"));
  EXPECT_TRUE(fs::is_directory(container->containerURL().path() + "/A.app"));
  EXPECT_EQ(container->bundle(), bundle);
  EXPECT_EQ(bundle->bundleContainer(), container);

  URL stagedURL = container->containerURL();
  ASSERT_TRUE(container->makeContainerLiveWithError(&error));
  EXPECT_NE(container->containerURL(), stagedURL);
  EXPECT_EQ(bundle->bundleParentDirectoryURL(), container->containerURL());
  EXPECT_TRUE(fs::is_directory(bundle->bundleURL().path()));

  // The highest linked SDK version is computed once and kept with the
  // container: a changed executable does not change the answer.
  EXPECT_EQ(container->bundleMaxLinkedSDKVersion(), 0x000E0000u);
  fs::copy_file(macho_test::Fixture("arm64-sdk15.2"), bundle->executableURL().path(),
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(bundle->maxLinkedSDKVersion(), 0x000F0200u);
  EXPECT_EQ(container->bundleMaxLinkedSDKVersion(), 0x000E0000u);
  EXPECT_EQ(*container->container()->infoValueForKey(kTNBundleMaxLinkedSDKVersionInfoKey, &error),
            PlistValue(0x000E0000u));

  auto other = FakeBundleMake({"Gone.app", "com.x.gone"}, staging);
  fs::remove_all(other->bundleURL().path());
  auto target = TNBundleContainer::tempAppBundleContainerWithIdentifier("com.x.gone", &error);
  EXPECT_FALSE(target->captureBundleByMoving(other, &error));
  EXPECT_THAT(error, HasCode(20));
  EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "ApplicationMoveFailed"));
  EXPECT_FALSE(target->bundle());

  // A zero version is never kept.
  auto zero = TNBundleContainer::initWithContainer(liveBundle(1, {"Z.app", "com.x.zero"}));
  EXPECT_EQ(zero->bundleMaxLinkedSDKVersion(), 0u);
  EXPECT_FALSE(zero->container()->infoValueForKey(kTNBundleMaxLinkedSDKVersionInfoKey, &error));
}

// The data container of a bundle: none for class 0, a fresh temporary one
// when asked, the plug-in kind for an app extension.
TEST_F(TNContainerTest, DataContainerOfABundle) {
  URL parent = URL::fileURL(root.path(), true);
  TNErrorRef error;
  auto framework = FakeBundleMake({"F.framework", "com.x.f", 0}, parent);
  EXPECT_FALSE(TNDataContainer::dataContainerForExecutableBundle(framework, true, false, nullptr, &error));
  EXPECT_THAT(error, HasDescription("Can't get data container for bundle " + framework->description()));

  auto app = FakeBundleMake({"A.app", "com.x.d", 2}, parent);
  bool created = false;
  auto temp = TNDataContainer::dataContainerForExecutableBundle(app, false, true, &created, &error);
  ASSERT_TRUE(temp);
  EXPECT_TRUE(created);
  EXPECT_EQ(temp->status(), TNContainerStatusTemporary);
  EXPECT_FALSE(TNDataContainer::dataContainerForExecutableBundle(app, false, false, &created, &error));
  EXPECT_THAT(error, HasCode(21));

  auto extension = FakeBundleMake({"E.appex", "com.x.d.e", 4}, parent);
  auto pluginData = TNPluginDataContainer::dataContainerForExecutableBundle(extension, true, false, &created, &error);
  ASSERT_TRUE(pluginData);
  EXPECT_EQ(pluginData->contentClass(), 4);
}

// Protection class and owning-app identifier: read once and cached, kept
// only when stored.
TEST_F(TNContainerTest, StoredValues) {
  TNErrorRef error;
  auto data = TNDataContainer::initWithContainer(liveHDM(2, "com.x.v"));
  EXPECT_EQ(data->contentProtectionClass(), 3);
  data->setContentProtectionClass(1);
  EXPECT_EQ(data->contentProtectionClass(), 1);
  EXPECT_EQ(TNDataContainer::containerWithIdentifier("com.x.v", 2, false, nullptr, &error)->contentProtectionClass(), 1);
  ScopedLogCapture log;
  manager->failStepForTesting(HDMStep::SetInfoValue);
  data->setContentProtectionClass(4);
  EXPECT_EQ(data->contentProtectionClass(), 1);
  EXPECT_TRUE(contains(log, "Failed to save content protection class value on data container com.x.v : "));
  manager->setTestHook(nullptr);

  auto plugin = TNPluginDataContainer::pluginDataContainerWithIdentifier("com.x.e", true, nullptr, &error);
  ASSERT_TRUE(plugin);
  EXPECT_FALSE(plugin->parentBundleID());
  EXPECT_TRUE(contains(log, "Failed to get parent bundle ID for plugin data container com.x.e : "));
  plugin->setParentBundleID("com.x.app");
  EXPECT_EQ(plugin->parentBundleID(), "com.x.app");
  manager->failStepForTesting(HDMStep::SetInfoValue);
  plugin->setParentBundleID("com.x.other");
  manager->setTestHook(nullptr);
  // The cache was cleared, the stored value is the earlier one.
  EXPECT_EQ(plugin->parentBundleID(), "com.x.app");
}

// A group container is made live on lookup; an existing one gets its
// structure back each time.
TEST_F(TNContainerTest, GroupContainer) {
  TNErrorRef error;
  EXPECT_FALSE(TNGroupContainer::groupContainerWithIdentifier("group.x", false, &error));
  EXPECT_THAT(error, HasDomainAndCode(HDMErrorDomain, 21));
  auto group = TNGroupContainer::groupContainerWithIdentifier("group.x", true, &error);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->status(), TNContainerStatusLive);
  fs::remove_all(group->containerURL().path() + "/Library");
  auto again = TNGroupContainer::groupContainerWithIdentifier("group.x", false, &error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->containerURL(), group->containerURL());
  EXPECT_TRUE(fs::is_directory(group->containerURL().path() + "/Library/Caches"));
}

// Everything an app has, in order: bundle containers, each VPN plug-in's data
// after its bundle container, the app's data, its extensions' data, groups
// (a group shared by the app and an extension once).
TEST_F(TNContainerTest, AllContainersOfAnApp) {
  FakeBundleSpec extension{"E.appex", "com.x.app.e", 4};
  FakeBundleSpec noData{"N.appex", "com.x.app.n", 4};
  FakeBundleSpec app{"A.app", "com.x.app", 2, 0, std::vector<std::string>{"com.x.vpn", "com.x.vpn.missing"},
                     {extension, noData}};
  liveBundle(1, app);
  liveBundle(5, {"V.vpnplugin", "com.x.vpn", 6});
  auto appData = liveHDM(2, "com.x.app");
  auto vpnData = liveHDM(6, "com.x.vpn");
  auto extData = liveHDM(4, "com.x.app.e");
  PlistDictionary shared{{"com.corvane.Holdara.Entitlements",
                          PlistDictionary{{"com.corvane.security.application-groups", PlistArray{"group.shared"}}}}};
  PlistDictionary own{{"com.corvane.Holdara.Entitlements",
                       PlistDictionary{{"com.corvane.security.application-groups",
                                        PlistArray{"group.shared", "group.ext"}}}}};
  ASSERT_EQ(container_set_code_signing_info_for_identifier("com.x.app", PlistValue(shared), PlistValue()), 1u);
  ASSERT_EQ(container_set_code_signing_info_for_identifier("com.x.app.e", PlistValue(own), PlistValue()), 1u);
  auto g1 = liveHDM(7, "group.shared");
  auto g2 = liveHDM(7, "group.ext");

  TNErrorRef error;
  EXPECT_TRUE(TNContainer::allContainersForIdentifier("com.x.app", 0, &error)->empty());

  ScopedLogCapture log;
  auto all = TNContainer::allContainersForIdentifier("com.x.app", 1 | 2 | 8, &error);
  ASSERT_TRUE(all) << error->description();
  std::vector<std::pair<TNContainerContentClass, std::string>> got;
  for (const auto& c : *all) got.emplace_back(c->contentClass(), c->container()->identifier());
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], std::make_pair(1, std::string("com.x.app")));
  EXPECT_EQ(got[1], std::make_pair(5, std::string("com.x.vpn")));
  EXPECT_EQ(got[2], std::make_pair(6, std::string("com.x.vpn")));
  EXPECT_EQ(got[3], std::make_pair(2, std::string("com.x.app")));
  EXPECT_EQ(got[4], std::make_pair(4, std::string("com.x.app.e")));
  std::set<std::string> groups{got[5].second, got[6].second};
  EXPECT_EQ(groups, (std::set<std::string>{"group.shared", "group.ext"}));
  EXPECT_TRUE(std::dynamic_pointer_cast<TNBundleContainer>((*all)[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<TNPluginDataContainer>((*all)[4]));
  EXPECT_TRUE(std::dynamic_pointer_cast<TNGroupContainer>((*all)[5]));
  EXPECT_TRUE(contains(log, "Failed to find VPN plugin bundle container with ID com.x.vpn.missing : "));
  EXPECT_TRUE(contains(log, "Failed to fetch plugin data container for plugin <TNExtaraPluginBundle : path = "));

  auto dataOnly = TNContainer::allContainersForIdentifier("com.x.app", 2, &error);
  ASSERT_TRUE(dataOnly);
  EXPECT_EQ(dataOnly->size(), 3u);  // VPN data, app data, extension data

  EXPECT_FALSE(TNContainer::allContainersForIdentifier("com.x.none", 4 | 2, &error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 26));
  auto none = TNContainer::allContainersForIdentifier("com.x.none", 1 | 2, &error);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A built-in app without a bundle container is found through the
// configuration's maps: its data container and its extensions' data.
TEST_F(TNContainerTest, AllContainersOfABuiltInApp) {
  FakeBundleWrite({"Sys.app", "com.x.sys", 2, 0, std::nullopt, {{"S.appex", "com.x.sys.e", 4}}}, root("/Applications"));
  liveHDM(2, "com.x.sys");
  liveHDM(4, "com.x.sys.e");
  TNErrorRef error;
  auto all = TNContainer::allContainersForIdentifier("com.x.sys", 2, &error);
  ASSERT_TRUE(all) << error->description();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]->contentClass(), 2);
  EXPECT_EQ((*all)[1]->contentClass(), 4);

  ScopedLogCapture log;
  auto unknown = TNContainer::allContainersForIdentifier("com.x.unknown", 2, &error);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
  EXPECT_TRUE(contains(log, "Failed to find app with bundle ID com.x.unknown"));
}

}  // namespace
