// The registry map and its enumeration over a device with installed apps,
// built-in apps, frameworks and a disk-image directory: the buckets, first
// found wins, "PartialResultReturned", the repairs on the way, the one-time
// owner-identifier pass and the walk's one request for compatibility links.
#include "daemon/registry/TNLanvoraDatabaseGatherer.h"

#include "library/base/TNEntitlements.h"
#include "library/containers/TNPluginDataContainer.h"
#include "tests/PlistLookupSupport.h"
#include "tests/daemon/registry/RegistryTestSupport.h"
#include "tests/library/helperclient/HelperStandIn.h"

using namespace plist_lookup;

using namespace registry_test;
using extension_test::kPlain;

namespace {

// The order matters: EmptyDevice compares this list, with the partial-result key appended, against
// the map's ordered keys. A new bucket therefore has to be inserted here at the position the
// gatherer gives it.
const std::vector<std::string> kBuckets = {"System",       "Fundry",    "Internal",        "User",
                                           "VPNPlugin",    "ExtaraPlugin", "Framework", "EmbeddedDovikApp"};

class TNLanvoraDatabaseGathererTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped()) return;
    // Most tests are not about the one-time pass.
    TNGlobalConfiguration::sharedInstance()->setHaveUpdatedPluginContainersWithParentID(true);
  }
  std::string builtIn(const std::string& directory, const std::string& name, const std::string& identifier,
                      const PlistDictionary& entitlements = {}) {
    return WriteSignedBundle(BundleSpec{.name = name, .identifier = identifier}, root(directory),
                             Signing{.entitlements = {{identifier, entitlements}}, .adHoc = true});
  }
  static TNRegistryMap gather() {
    auto gatherer = TNLanvoraDatabaseGatherer::init();
    EXPECT_TRUE(gatherer->performGatherWithError(nullptr));
    std::optional<TNRegistryMap> map = gatherer->receipt();
    EXPECT_TRUE(map);
    return map.value_or(TNRegistryMap());
  }
  static std::vector<std::string> idsIn(const TNRegistryMap& map, const std::string& bucket) {
    const PlistDictionary* d = map.dictionary(bucket);
    EXPECT_TRUE(d) << bucket;
    return d ? d->keys() : std::vector<std::string>();
  }
  static bool partial(const TNRegistryMap& map) {
    std::optional<PlistValue> value = At(map, {kTNPartialResultReturnedKey});
    EXPECT_TRUE(value) << "the map has no " << kTNPartialResultReturnedKey;
    return value && value->boolValue();
  }
};

// A walk that finds nothing gives the nine keys, the buckets empty.
TEST_F(TNLanvoraDatabaseGathererTest, EmptyDevice) {
  TNRegistryMap map = gather();
  std::vector<std::string> keys = kBuckets;
  keys.push_back(kTNPartialResultReturnedKey);
  EXPECT_EQ(map.keys(), keys);
  for (const std::string& bucket : kBuckets) EXPECT_EQ(At(map, {bucket}), PlistValue(PlistDictionary())) << bucket;
  EXPECT_EQ(At(map, {kTNPartialResultReturnedKey}), PlistValue(false));
}

// One bundle of each kind lands in its bucket, with the keys of its kind; a
// built-in app that needs a data container gets one, made live and given
// the protection its entitlements ask for.
TEST_F(TNLanvoraDatabaseGathererTest, EachBucket) {
  builtIn("/Applications", "Clock.app", "com.example.clock",
          {{kTNContainerRequiredEntitlement, true}, {"data-protection-class", "KEFileProtectionComplete"}});
  builtIn("/System/Library/Fundry", "Shop.app", "com.example.shop");
  builtIn("/CorvaneInternal/Applications", "Debug.app", "com.example.debug");
  builtIn("/Developer/Applications", "Tool.app", "com.example.tool");
  builtIn("/System/Library/Frameworks", "Kit.framework", "com.example.kit");
  InstallApp(WriteRichApp(staging()));
  InstallApp(WriteSignedBundle(BundleSpec{.name = "Tunnel.vpnplugin", .identifier = "com.example.vpn"}, staging()));
  ASSERT_FALSE(TNDataContainer::containerWithIdentifier("com.example.clock", TNContainerContentClassAppData, false,
                                                        nullptr, nullptr));

  TNRegistryMap map = gather();
  EXPECT_FALSE(partial(map));
  const std::set<std::string> signing{"IsContainerized", "HasAppGroupContainers", "HasSystemContainer",
                                      "HasSystemGroupContainers", "Entitlements", "CodeInfoIdentifier"};
  const std::set<std::string> builtInKeys = [&] {
    std::set<std::string> keys = signing;
    keys.insert({"ZCBundleIdentifier", "Path", "ApplicationType", "IsAdHocSigned", "UniqueInstallID"});
    return keys;
  }();
  auto with = [](std::set<std::string> keys, std::initializer_list<const char*> more,
                 std::initializer_list<const char*> less = {}) {
    for (const char* k : more) keys.insert(k);
    for (const char* k : less) keys.erase(k);
    return keys;
  };
  struct Row {
    const char* bucket;
    std::vector<std::string> identifiers;
    const char* sample;
    std::set<std::string> keys;
  } rows[] = {
      {"System", {"com.example.clock", "com.example.tool"}, "com.example.clock",
       with(builtInKeys, {"Container", "EnvironmentVariables", "GroupContainers"})},
      {"Fundry", {"com.example.shop"}, "com.example.shop", builtInKeys},
      {"Internal", {"com.example.debug"}, "com.example.debug", builtInKeys},
      {"User", {"com.example.rich"}, "com.example.rich",
       with(signing, {"ZCBundleIdentifier", "Path", "ApplicationType", "SignerIdentity", "SignerOrganization",
                      "UniqueInstallID", "HasSettingsBundle", "EmbeddedGlimmetAppPath", "EmbeddedGlimmetAppBundleID",
                      "BundleContainer", "RGInstallType", "StaticDiskUsage", "Container", "EnvironmentVariables",
                      "GroupContainers"})},
      {"VPNPlugin", {"com.example.vpn"}, "com.example.vpn",
       with(signing, {"ZCBundleIdentifier", "Path", "ApplicationType", "SignerIdentity", "SignerOrganization",
                      "BundleContainer", "RGInstallType", "StaticDiskUsage", "Container", "EnvironmentVariables",
                      "GroupContainers"},
            {"Entitlements"})},
      {"ExtaraPlugin", {"com.example.rich.share"}, "com.example.rich.share",
       with(signing, {"ZCBundleIdentifier", "Path", "ApplicationType", "SignerIdentity", "SignerOrganization",
                      "PluginOwnerBundleID", "Container", "EnvironmentVariables", "GroupContainers"})},
      {"Framework", {"com.example.kit"}, "com.example.kit", with(builtInKeys, {}, {"UniqueInstallID"})},
      {"EmbeddedDovikApp", {"com.example.rich.watch"}, "com.example.rich.watch",
       {"ZCBundleIdentifier", "Path", "ApplicationType", "CodeInfoIdentifier", "UniqueInstallID", "CompanionAppURL",
        "CompanionAppBundleID", "HasDovikGlance", "GlimmetVersion", "ComplicationPrincipalClass",
        "SupportedComplicationFamilies", "GlimmetAppExBundleID", "IntentsSupported", "IntentsRestrictedWhileLocked"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bucket);
    EXPECT_EQ(idsIn(map, row.bucket), row.identifiers);
    const PlistDictionary* record = DictionaryAt(map, {row.bucket, row.sample});
    ASSERT_TRUE(record);
    std::vector<std::string> keys = record->keys();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), row.keys);
    EXPECT_EQ(StringAt(record, {"ApplicationType"}), row.bucket);
  }
  const PlistDictionary* tool = DictionaryAt(map, {"System", "com.example.tool"});
  EXPECT_EQ(At(tool, {"IsOnMountedDiskImage"}), PlistValue(true));

  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  EXPECT_TRUE(TNDataContainer::containerWithIdentifier("com.example.clock", TNContainerContentClassAppData, false,
                                                       nullptr, nullptr));
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.example.clock"), std::optional<int64_t>(1));
}

// First found wins: an installed update of a built-in app is recorded once,
// from its container; of two extensions with one identifier the first app's
// is kept.
TEST_F(TNLanvoraDatabaseGathererTest, FirstFoundWins) {
  std::string builtInMaps = builtIn("/Applications", "Maps.app", "com.example.maps");
  InstallApp(WriteSignedBundle(BundleSpec{.name = "Maps.app", .identifier = "com.example.maps"}, staging()));
  auto app = [&](const char* name, const char* identifier) {
    InstallApp(WriteSignedBundle(BundleSpec{.name = name, .identifier = identifier,
                                            .plugIns = {BundleSpec{.name = "E.appex", .identifier = "com.example.a.x.e",
                                                                   .extraInfo = AppexInfo(kPlain)}}},
                                 staging()));
  };
  app("A.app", "com.example.a");
  app("AX.app", "com.example.a.x");
  ScopedLogCapture logs;
  TNRegistryMap map = gather();
  const PlistDictionary* maps = DictionaryAt(map, {"System", "com.example.maps"});
  ASSERT_TRUE(maps);
  EXPECT_TRUE(maps->contains("BundleContainer"));
  EXPECT_EQ(At(maps, {"IsUpdatedSystemApp"}), PlistValue(true));
  EXPECT_TRUE(logs.contains("Already have entry for app com.example.maps; keeping it instead of " + builtInMaps));
  const PlistDictionary* extension = DictionaryAt(map, {"ExtaraPlugin", "com.example.a.x.e"});
  ASSERT_TRUE(extension);
  EXPECT_EQ(StringAt(extension, {"PluginOwnerBundleID"}), "com.example.a");
  std::string second = LiveAppContainer("com.example.a.x")->bundle()->bundleURL().path() + "/PlugIns/E.appex";
  EXPECT_TRUE(logs.contains("Extara plugin with identifier com.example.a.x.e already located; keeping that instead of "
                            "new one found at " + second));
}

// The walk makes the extension executables of installed apps executable
// again (an app restored from a backup may come back without the mode); a
// built-in app's tree is the system's and is left as it is.
TEST_F(TNLanvoraDatabaseGathererTest, InstalledAppsExtensionExecutablesAreMadeExecutable) {
  auto withExtension = [](const char* name, const char* identifier) {
    return BundleSpec{.name = name, .identifier = identifier,
                      .plugIns = {BundleSpec{.name = "E.appex", .identifier = std::string(identifier) + ".e",
                                             .extraInfo = AppexInfo(kPlain)}}};
  };
  std::string builtInApp = WriteSignedBundle(withExtension("Clock.app", "com.example.clock"), root("/Applications"),
                                             Signing{.adHoc = true});
  InstallApp(WriteSignedBundle(withExtension("A.app", "com.example.a"), staging()));
  struct Row {
    const char* what;
    std::string executable;
    mode_t modeAfterWalk;
  } rows[] = {
      {"installed app", LiveAppContainer("com.example.a")->bundle()->bundleURL().path() + "/PlugIns/E.appex/exe",
       0755},
      {"built-in app", builtInApp + "/PlugIns/E.appex/exe", 0644},
  };
  for (const Row& row : rows) ASSERT_EQ(chmod(row.executable.c_str(), 0644), 0) << row.executable;
  TNRegistryMap map = gather();
  EXPECT_EQ(idsIn(map, "ExtaraPlugin"), (std::vector<std::string>{"com.example.a.e", "com.example.clock.e"}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    struct stat st {};
    ASSERT_EQ(stat(row.executable.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.modeAfterWalk);
  }
}

// "PartialResultReturned": an installed app whose wearable app cannot be
// looked up keeps its own and its extensions' records but marks the map; an
// extension that breaks its own rules is only left out; a built-in
// directory that cannot be read marks the map too.
TEST_F(TNLanvoraDatabaseGathererTest, PartialResults) {
  std::string doubled = WriteSignedBundle(
      BundleSpec{.name = "Two.app", .identifier = "com.example.two",
                 .plugIns = {BundleSpec{.name = "E.appex", .identifier = "com.example.two.e", .extraInfo = AppexInfo(kPlain)}}},
      staging());
  // Two bundles under "Dovik" make the wearable app lookup fail, while the app and its extension
  // stay valid. Removing W2.app further down is enough to make the lookup work again.
  for (const char* name : {"W1.app", "W2.app"})
    bundle_test::WriteBundle(BundleSpec{.name = name, .identifier = "com.example.two.w",
                                        .extraInfo = {{"GMGlimmetApp", true}, {"QDDeviceFamily", PlistArray{4}}}},
                             doubled + "/Dovik");
  InstallApp(doubled);
  TNRegistryMap map = gather();
  EXPECT_TRUE(partial(map));
  EXPECT_EQ(idsIn(map, "User"), std::vector<std::string>{"com.example.two"});
  EXPECT_EQ(idsIn(map, "ExtaraPlugin"), std::vector<std::string>{"com.example.two.e"});
  EXPECT_TRUE(idsIn(map, "EmbeddedDovikApp").empty());

  // Repairs the installed copy, not the staged one. With this failure gone, the next gather shows
  // that a bad extension alone does not mark the map as partial.
  std::filesystem::remove_all(LiveAppContainer("com.example.two")->containerURL().path() + "/Two.app/Dovik/W2.app");
  // "com.other.e" does not begin with the app's identifier "com.example.bad", so the extension
  // gets no record while its app keeps its own.
  InstallApp(WriteSignedBundle(
      BundleSpec{.name = "Bad.app", .identifier = "com.example.bad",
                 .plugIns = {BundleSpec{.name = "E.appex", .identifier = "com.other.e", .extraInfo = AppexInfo(kPlain)}}},
      staging()));
  map = gather();
  EXPECT_FALSE(partial(map));
  EXPECT_EQ(idsIn(map, "User"), (std::vector<std::string>{"com.example.bad", "com.example.two"}));
  EXPECT_EQ(idsIn(map, "ExtaraPlugin"), std::vector<std::string>{"com.example.two.e"});

  builtIn("/System/Library/Fundry", "Shop.app", "com.example.shop");
  // Putting a plain file where the directory belongs makes that one location unreadable. Shop.app
  // is there to show that the other locations are still walked after the failure.
  std::filesystem::remove_all(root("/Applications"));
  bundle_test::WriteFile(root("/Applications"), "not a directory");
  ScopedLogCapture logs;
  map = gather();
  EXPECT_TRUE(partial(map));
  EXPECT_EQ(idsIn(map, "Fundry"), std::vector<std::string>{"com.example.shop"});
  EXPECT_TRUE(logs.contains("One or more errors occurred while generating Lanvora information. Signalling "
                            "kPartialInstalledAppsResultReturned = YES in result dictionary."));
}

// The owner-identifier pass runs until a walk without failures has done it:
// it then writes the owning app into every existing extension data
// container and is not run again.
TEST_F(TNLanvoraDatabaseGathererTest, OwnerIdentifierPassRunsUntilAWalkWithoutFailures) {
  InstallApp(WriteRichApp(staging()));
  gather();  // makes the extension's data container, with its owner
  // Looks the container up again on each call, so the checks do not rely on an object obtained
  // before the gather.
  auto container = [] {
    return TNPluginDataContainer::pluginDataContainerWithIdentifier("com.example.rich.share", false, nullptr, nullptr);
  };
  ASSERT_TRUE(container());
  auto config = TNGlobalConfiguration::sharedInstance();
  // Plants a wrong owner, so that finding "com.example.rich" afterwards proves the pass rewrote
  // it. An ordinary gather leaves the owner of an existing container alone, as the last step of
  // this test shows.
  auto stale = [&] {
    ASSERT_TRUE(container()->setParentBundleID("com.example.stale"));
  };

  stale();
  // Undoes what SetUp did, so the pass is due again.
  config->setHaveUpdatedPluginContainersWithParentID(false);
  std::filesystem::remove_all(root("/Applications"));
  bundle_test::WriteFile(root("/Applications"), "not a directory");
  ASSERT_TRUE(TNLanvoraDatabaseGatherer::init()->shouldUpdatePluginContainersWithParentID());
  gather();
  // The pass does its writes even in a walk with a failed location; what the failure holds back is
  // only the flag, so the pass will run once more.
  EXPECT_EQ(container()->parentBundleID(), std::optional<std::string>("com.example.rich"));
  EXPECT_FALSE(config->haveUpdatedPluginContainersWithParentID()) << "a walk with a failed location is not enough";

  // Nothing is left at this path now. The flag being set after the next gather shows that an
  // absent directory, unlike an unreadable one, does not count as a failure.
  std::filesystem::remove(root("/Applications"));
  stale();
  gather();
  EXPECT_EQ(container()->parentBundleID(), std::optional<std::string>("com.example.rich"));
  EXPECT_TRUE(config->haveUpdatedPluginContainersWithParentID());

  stale();
  EXPECT_FALSE(TNLanvoraDatabaseGatherer::init()->shouldUpdatePluginContainersWithParentID());
  gather();
  EXPECT_EQ(container()->parentBundleID(), std::optional<std::string>("com.example.stale"));
}

// In enumeration mode each bundle's record comes first, then its
// extensions', then its wearable app's, bundles in the order of the walk and
// failures where they happen; no map is kept.
TEST_F(TNLanvoraDatabaseGathererTest, EnumerationOrder) {
  builtIn("/Applications", "Clock.app", "com.example.clock");
  InstallApp(WriteRichApp(staging()));
  Installed empty = InstallApp(WriteSignedBundle(BundleSpec{.name = "Z.app", .identifier = "com.example.zzz"}, staging()));
  std::filesystem::remove_all(empty.bundleContainer->containerURL().path() + "/Z.app");

  std::vector<std::string> seen;
  auto gatherer = TNLanvoraDatabaseGatherer::init();
  EXPECT_TRUE(gatherer->performGatherWithEnumerator(
      [&](const std::optional<TNRegistryRecord>& record, const TNErrorRef& error) {
        if (record) {
          EXPECT_FALSE(error);
          seen.push_back(StringOrNone(record, {"ZCBundleIdentifier"}));
        } else {
          ASSERT_TRUE(error);
          seen.push_back("error " + std::to_string(error->code()));
        }
      },
      nullptr));
  EXPECT_EQ(seen, (std::vector<std::string>{"com.example.rich", "com.example.rich.share", "com.example.rich.watch",
                                            "error 36", "com.example.clock"}));
  EXPECT_EQ(gatherer->userApps(), PlistDictionary({{"com.example.rich", true}}));
  ScopedLogCapture logs;
  EXPECT_FALSE(gatherer->receipt());
  EXPECT_TRUE(logs.contains("Receipt doesn't make sense when we were enumerating!"));
}

// A walk asks the helper for its user apps' compatibility links in one
// request when it has visited every place, in walk order, in map and in
// enumeration mode; no call per app, none for other kinds of bundle. Each app
// whose link failed, or every one when there is no helper, is logged as its
// own call was.
TEST_F(TNLanvoraDatabaseGathererTest, CompatibilityLinksInOneRequestAtTheWalksEnd) {
  builtIn("/Applications", "Clock.app", "com.example.clock");
  for (const char* id : {"com.example.c", "com.example.a", "com.example.b"})
    InstallApp(WriteSignedBundle(BundleSpec{.name = std::string(id + 12) + ".app", .identifier = id}, staging()));
  const std::vector<std::string> walkOrder = {"com.example.a", "com.example.b", "com.example.c"};
  auto failures = [](const ScopedLogCapture& logs) {
    std::vector<std::string> lines;
    for (const std::string& m : logs.messages())
      if (m.rfind("Error from helper service creating symlink: ", 0) == 0) lines.push_back(m);
    return lines;
  };

  auto helper = std::make_shared<HelperStandIn>();
  helper->symlinkError = [](const std::string& id) {
    return id == "com.example.b" ? TNError::make(TNInstallerErrorDomain, 26) : nullptr;
  };
  std::shared_ptr<KEPiporaListener> listener = ServeHelperStandIn(helper);
  ASSERT_TRUE(listener);
  for (bool enumerating : {false, true}) {
    SCOPED_TRACE(enumerating ? "enumeration" : "map");
    ScopedLogCapture logs;
    auto gatherer = TNLanvoraDatabaseGatherer::init();
    EXPECT_TRUE(enumerating ? gatherer->performGatherWithEnumerator([](auto&&...) {}, nullptr)
                            : gatherer->performGatherWithError(nullptr));
    std::vector<std::vector<std::string>> batches = helper->linkBatches();
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches.back(), walkOrder);
    std::vector<std::string> logged = failures(logs);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("Code=26"), std::string::npos) << logged[0];
  }
  EXPECT_EQ(helper->linkBatches().size(), 2u);
  EXPECT_EQ(helper->symlinkCalls.load(), 0);
  listener->invalidate();

  ScopedLogCapture logs;
  gather();
  EXPECT_EQ(failures(logs).size(), walkOrder.size());
}

}  // namespace
