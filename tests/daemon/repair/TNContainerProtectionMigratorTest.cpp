// Built-in apps' data containers over real built-in directories: which
// bundles and extensions get a live data container, which of those get their
// data protection, what the walk leaves alone, and how failures come out.
#include "daemon/repair/TNContainerProtectionMigrator.h"

#include <atomic>

#include "library/base/TNEntitlements.h"
#include "library/containers/TNPluginDataContainer.h"
#include "tests/FileTestSupport.h"
#include "tests/daemon/registry/RegistryTestSupport.h"

using namespace registry_test;
using extension_test::AppexInfo;
using extension_test::Changed;
using extension_test::kPlain;

namespace {

const PlistDictionary kProtected{{"data-protection-class", "KEFileProtectionComplete"}};

class TNContainerProtectionMigratorTest : public RegistryTest {
 protected:
  void TearDown() override {
    HDMContainerManager::defaultManager()->setTestHook(nullptr);
    RegistryTest::TearDown();
  }

  // A built-in app in a device directory with its extensions, each signed
  // ad hoc (as built-in code is) with the entitlements given by identifier.
  std::string builtIn(const std::string& directory, const std::string& name, const std::string& identifier,
                      std::vector<BundleSpec> extensions, std::map<std::string, PlistDictionary> entitlements) {
    return WriteSignedBundle(BundleSpec{.name = name, .identifier = identifier, .plugIns = std::move(extensions)},
                             root(directory), Signing{.entitlements = std::move(entitlements), .adHoc = true});
  }
  static BundleSpec extension(const std::string& name, const std::string& identifier) {
    return BundleSpec{.name = name, .identifier = identifier, .extraInfo = AppexInfo(kPlain)};
  }
  static std::shared_ptr<HDMContainer> data(HDMContainerClass contentClass, const std::string& identifier) {
    return HDMContainerWithIdentifier(contentClass, identifier, false, nullptr, nullptr);
  }
  static std::optional<int64_t> protection(HDMContainerClass contentClass, const std::string& identifier) {
    return HDMProtectionClassForTesting(contentClass, identifier);
  }

  // Runs the migrator and answers its result; *requests (when given) counts
  // the protection requests that reached the container manager.
  bool migrate(TNErrorRef* error, int* requests = nullptr) {
    auto manager = HDMContainerManager::defaultManager();
    auto count = std::make_shared<std::atomic<int>>(0);
    manager->setTestHook([count](HDMStep step) -> TNErrorRef {
      if (step == HDMStep::DataProtection) ++*count;
      return nullptr;
    });
    bool ok = std::make_shared<TNContainerProtectionMigrator>()->createBuiltInAppContainersWithError(error);
    manager->waitForPendingWorkForTesting();
    manager->setTestHook(nullptr);
    if (requests) *requests = count->load();
    return ok;
  }
};

// Over one device: a built-in app that needs a data container gets it live
// and protected; one that needs none gets none, but its extensions do, with
// their owner recorded; an extension that fails its metadata rules gets
// nothing; one whose signature fails gets a live container and no protection
// request. Internal, Fundry and disk-image apps are walked too; installed
// apps in bundle containers are not.
TEST_F(TNContainerProtectionMigratorTest, GivesBuiltInAppsAndExtensionsTheirContainers) {
  builtIn("/Applications", "Clock.app", "com.example.clock", {},
          {{"com.example.clock", Changed(kProtected, {{kTNContainerRequiredEntitlement, true}})}});
  std::string notes =
      builtIn("/Applications", "Notes.app", "com.example.notes",
              {extension("Share.appex", "com.example.notes.share"), extension("Stray.appex", "com.other.stray"),
               extension("Broken.appex", "com.example.notes.broken")},
              {{"com.example.notes.share", kProtected},
               {"com.other.stray", kProtected},
               {"com.example.notes.broken", kProtected}});
  filetest::flipByte(notes + "/PlugIns/Broken.appex/exe", 0x100);
  builtIn("/CorvaneInternal/Applications", "Debug.app", "com.example.debug", {},
          {{"com.example.debug", {{kTNContainerRequiredEntitlement, true}}}});
  builtIn("/System/Library/Fundry", "Shop.app", "com.example.shop", {},
          {{"com.example.shop", {{kTNContainerRequiredEntitlement, true}}}});
  builtIn("/Developer/Applications", "Tool.app", "com.example.tool", {extension("Widget.appex", "com.example.tool.widget")},
          {});
  InstallApp(WriteSignedBundle(
      BundleSpec{.name = "User.app", .identifier = "com.example.user",
                 .plugIns = {extension("Share.appex", "com.example.user.share")}},
      staging()));
  ASSERT_TRUE(data(kHDMAppDataClass, "com.example.user"));

  ScopedLogCapture log;
  TNErrorRef error;
  int requests = 0;
  EXPECT_TRUE(migrate(&error, &requests));
  EXPECT_FALSE(error);

  struct Row {
    HDMContainerClass contentClass;
    const char* identifier;
    bool live;
    int64_t protectionClass;  // as applied; 0: none
  };
  const Row rows[] = {
      {kHDMAppDataClass, "com.example.clock", true, 1},
      {kHDMAppDataClass, "com.example.notes", false, 0},
      {kHDMExtaraPluginDataClass, "com.example.notes.share", true, 1},
      {kHDMExtaraPluginDataClass, "com.other.stray", false, 0},
      {kHDMExtaraPluginDataClass, "com.example.notes.broken", true, 0},
      {kHDMAppDataClass, "com.example.debug", true, 0},
      {kHDMAppDataClass, "com.example.shop", true, 0},
      {kHDMAppDataClass, "com.example.tool", false, 0},
      {kHDMExtaraPluginDataClass, "com.example.tool.widget", true, 0},
      {kHDMExtaraPluginDataClass, "com.example.user.share", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.identifier);
    std::shared_ptr<HDMContainer> container = data(row.contentClass, row.identifier);
    ASSERT_EQ(container != nullptr, row.live);
    if (!container) continue;
    EXPECT_FALSE(container->isTemporary());
    EXPECT_EQ(protection(row.contentClass, row.identifier), std::optional<int64_t>(row.protectionClass));
  }
  auto share = TNPluginDataContainer::pluginDataContainerWithIdentifier("com.example.notes.share", false, nullptr,
                                                                        nullptr);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->parentBundleID(), std::optional<std::string>("com.example.notes"));
  // Clock, Debug and Shop, and the two extensions whose signature holds.
  EXPECT_EQ(requests, 5);
  EXPECT_TRUE(log.contains("Ignoring plugin at " + notes +
                           "/PlugIns/Stray.appex due to validation issue(s). See previous log messages for details."));
  bool brokenLogged = false;
  for (const std::string& line : log.messages())
    brokenLogged |= line.rfind("Failed to validate code signing for app ", 0) == 0 && line.find(notes) != std::string::npos;
  EXPECT_TRUE(brokenLogged);
}

// A second run finds every container in place and only asks for the
// protection again.
TEST_F(TNContainerProtectionMigratorTest, SecondRunKeepsTheContainers) {
  builtIn("/Applications", "Clock.app", "com.example.clock", {extension("Share.appex", "com.example.clock.share")},
          {{"com.example.clock", Changed(kProtected, {{kTNContainerRequiredEntitlement, true}})}});
  ASSERT_TRUE(migrate(nullptr));
  std::shared_ptr<HDMContainer> first = data(kHDMAppDataClass, "com.example.clock");
  ASSERT_TRUE(first);
  bundle_test::WriteFile(first->url().path() + "/Documents/kept.txt", "kept");
  std::string extensionID = data(kHDMExtaraPluginDataClass, "com.example.clock.share")->containerID();

  int requests = 0;
  ASSERT_TRUE(migrate(nullptr, &requests));
  EXPECT_EQ(data(kHDMAppDataClass, "com.example.clock")->containerID(), first->containerID());
  EXPECT_EQ(data(kHDMExtaraPluginDataClass, "com.example.clock.share")->containerID(), extensionID);
  EXPECT_TRUE(std::filesystem::exists(first->url().path() + "/Documents/kept.txt"));
  EXPECT_EQ(requests, 2);
}

// An app whose extensions cannot be listed still gets its own container and
// the walk goes on; a built-in place that cannot be listed fails the whole
// request (with code 27) once everything else was walked.
TEST_F(TNContainerProtectionMigratorTest, ListingFailures) {
  std::string clock = builtIn("/Applications", "Clock.app", "com.example.clock", {},
                              {{"com.example.clock", {{kTNContainerRequiredEntitlement, true}}}});
  bundle_test::WriteFile(clock + "/PlugIns", "not a directory");
  builtIn("/CorvaneInternal/Applications", "Debug.app", "com.example.debug", {},
          {{"com.example.debug", {{kTNContainerRequiredEntitlement, true}}}});

  ScopedLogCapture log;
  TNErrorRef error;
  EXPECT_TRUE(migrate(&error));
  EXPECT_TRUE(data(kHDMAppDataClass, "com.example.clock"));
  EXPECT_TRUE(data(kHDMAppDataClass, "com.example.debug"));
  bool listingLogged = false;
  for (const std::string& line : log.messages())
    listingLogged |= line.rfind("Failed to get plugin bundles for bundle ", 0) == 0;
  EXPECT_TRUE(listingLogged);

  std::filesystem::remove_all(root("/System/Library/Fundry"));
  bundle_test::WriteFile(root("/System/Library/Fundry"), "not a directory");
  builtIn("/Developer/Applications", "Tool.app", "com.example.tool", {extension("Widget.appex", "com.example.tool.widget")},
          {});
  EXPECT_FALSE(migrate(&error));
  EXPECT_THAT(error, HasCode(27));
  ASSERT_TRUE(error && error->localizedDescription());
  EXPECT_EQ(error->localizedDescription()->rfind("Failed to enumerate ", 0), 0u);
  EXPECT_NE(error->localizedDescription()->find(root("/System/Library/Fundry")), std::string::npos);
  EXPECT_TRUE(data(kHDMExtaraPluginDataClass, "com.example.tool.widget"));
}

}  // namespace
