// The container protection manager: the class an app's entitlements ask for,
// and the request to the container-manager stand-in (directories only or all
// files by bundle type, a locked device with and without retry, refusals
// only logged).
#include "library/containers/TNContainerProtectionManager.h"

#include <filesystem>
#include <fstream>
#include <future>

#include "library/containers/TNDataContainer.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/dataprotection/DataProtection.h"
#include "platform/holdara/Holdara.h"
#include "tests/BundleTestSupport.h"
#include "tests/TestSupport.h"

namespace fs = std::filesystem;

namespace {

TNCodeSigningInfoRef recordWithEntitlements(std::optional<PlistDictionary> entitlements) {
  return TNCodeSigningInfo::initWithSignerIdentity("Signer", "Org", "com.x.app", std::move(entitlements), false,
                                                   false, false, false);
}

int32_t classOf(const std::string& path) {
  int32_t c = -1;
  TNErrorRef error;
  EXPECT_TRUE(TNFileManager::defaultManager()->dataProtectionClassOfItemAtURL(URL::fileURL(path), &c, &error)) << path;
  return c;
}

class TNContainerProtectionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    manager = HDMContainerManager::defaultManager();
  }
  void TearDown() override {
    manager->setDeviceLockedForTesting(false);
    manager->waitForPendingWorkForTesting();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }
  // A live app data container with one file in Documents.
  std::shared_ptr<TNDataContainer> liveData(const std::string& identifier) {
    TNErrorRef error;
    auto c = HDMAppDataContainer::containerWithIdentifier(identifier, true, nullptr, &error);
    EXPECT_TRUE(c) << (error ? error->description() : "");
    EXPECT_TRUE(c->recreateDefaultStructureWithError(&error));
    std::ofstream(c->url().path() + "/Documents/file") << "x";
    return TNDataContainer::initWithContainer(c);
  }
  std::string dataPath(const std::shared_ptr<TNDataContainer>& c, const std::string& rel) {
    return c->containerURL().path() + "/" + rel;
  }

  ScopedDeviceRoot root;
  std::shared_ptr<HDMContainerManager> manager;  // The container manager lets only the daemon's user (here: this process) write.
  ScopedEnvironmentVariable daemonUID_{"TAVRIN_DAEMON_UID", std::to_string(geteuid())};
};

// Entitlement values to classes: the first of the three entitlements that
// holds a string decides; other types are passed over; unknown names give 0
// with an error line.
TEST_F(TNContainerProtectionManagerTest, EntitlementToClass) {
  struct Case {
    PlistDictionary entitlements;
    TNDataProtectionClass expected;
    bool logsUnknown;
  };
  const Case cases[] = {
      {{{"com.corvane.developer.default-data-protection", "KEFileProtectionComplete"}}, 1, false},
      {{{"data-protection-class", "KEFileProtectionCompleteUnlessOpen"}}, 2, false},
      {{{"DataProtectionClass", "KEFileProtectionCompleteUntilFirstUserAuthentication"}}, 3, false},
      {{{"DataProtectionClass", "KEFileProtectionNone"}}, 4, false},
      {{{"DataProtectionClass", "KEFileProtectionWriteOnly"}}, 2, false},
      {{{"DataProtectionClass", "KEFileProtectionCompleteUntilUserAuthentication"}}, 3, false},
      // A number in the first is passed over; the second's string is used.
      {{{"com.corvane.developer.default-data-protection", 4}, {"data-protection-class", "KEFileProtectionNone"}},
       4,
       false},
      // The first string wins over later ones.
      {{{"data-protection-class", "KEFileProtectionComplete"}, {"DataProtectionClass", "KEFileProtectionNone"}},
       1,
       false},
      {{{"DataProtectionClass", "OtherFileProtectionComplete"}}, 0, true},
      {{{"DataProtectionClass", PlistArray{"KEFileProtectionNone"}}}, 0, false},
      {{}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PlistValue(c.entitlements).description());
    ScopedLogHandle handle(nullptr);
    ScopedLogCapture log;
    EXPECT_EQ(TNContainerProtectionManager::dataProtectionClassForEntitlements(&c.entitlements), c.expected);
    bool logged = false;
    for (const std::string& m : log.messages())
      logged |= m.find("Unknown value for DataProtectionClass entitlement:") != std::string::npos &&
                m.find("defaulting to class 0") != std::string::npos;
    EXPECT_EQ(logged, c.logsUnknown);
  }
  EXPECT_EQ(TNContainerProtectionManager::dataProtectionClassForEntitlements(nullptr), 0);
}

// A user app gets the class on the container's directories and files; a
// system app only on its directories.
TEST_F(TNContainerProtectionManagerTest, UserContentDecidesWhetherFilesChange) {
  auto pm = TNContainerProtectionManager::defaultManager();
  EXPECT_EQ(pm, TNContainerProtectionManager::defaultManager());
  auto record = recordWithEntitlements(PlistDictionary{{"data-protection-class", "KEFileProtectionComplete"}});

  auto user = liveData("com.x.user");
  pm->setDataProtectionOnDataContainer(user, "com.x.user", 4, record, false);
  auto system = liveData("com.x.system");
  pm->setDataProtectionOnDataContainer(system, "com.x.system", 1, record, false);
  manager->waitForPendingWorkForTesting();

  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.user"), 1);
  EXPECT_EQ(classOf(dataPath(user, "Documents")), 1);
  EXPECT_EQ(classOf(dataPath(user, "Documents/file")), 1);
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.system"), 1);
  EXPECT_EQ(classOf(dataPath(system, "Documents")), 1);
  EXPECT_EQ(classOf(dataPath(system, "Documents/file")), kDataProtectionDefaultClass);
}

// Without any of the entitlements (or without a record) the manager is asked for class 0.
TEST_F(TNContainerProtectionManagerTest, NoEntitlementAsksForClassZero) {
  auto pm = TNContainerProtectionManager::defaultManager();
  auto c = liveData("com.x.none");
  pm->setDataProtectionOnDataContainer(c, "com.x.none", 4,
                                       recordWithEntitlements(PlistDictionary{{"data-protection-class",
                                                                               "KEFileProtectionNone"}}),
                                       false);
  manager->waitForPendingWorkForTesting();
  ASSERT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.none"), 4);
  pm->setDataProtectionOnDataContainer(c, "com.x.none", 4, recordWithEntitlements(std::nullopt), false);
  manager->waitForPendingWorkForTesting();
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.none"), 0);
  EXPECT_EQ(classOf(dataPath(c, "Documents/file")), 4);  // class 0 changes no file

  pm->setDataProtectionOnDataContainer(c, "com.x.none", 4, recordWithEntitlements(PlistDictionary{{"data-protection-class",
                                                                                                   "KEFileProtectionNone"}}),
                                       false);
  manager->waitForPendingWorkForTesting();
  pm->setDataProtectionOnDataContainer(c, "com.x.none", 4, nullptr, false);
  manager->waitForPendingWorkForTesting();
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.none"), 0);
}

// While locked, a request with retry waits and is applied at the unlock; one
// without retry is refused, and the refusal is only logged.
TEST_F(TNContainerProtectionManagerTest, LockedDeviceRetriesOnlyWhenAsked) {
  auto pm = TNContainerProtectionManager::defaultManager();
  auto record = recordWithEntitlements(PlistDictionary{{"DataProtectionClass", "KEFileProtectionNone"}});
  auto retried = liveData("com.x.retry");
  auto refused = liveData("com.x.refused");
  ScopedLogHandle handle(nullptr);
  ScopedLogCapture log;
  manager->setDeviceLockedForTesting(true);
  pm->setDataProtectionOnDataContainer(retried, "com.x.retry", 4, record, true);
  pm->setDataProtectionOnDataContainer(refused, "com.x.refused", 4, record, false);
  manager->waitForPendingWorkForTesting();
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.retry"), 0);
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.refused"), 0);
  std::string refusal = "Failed to set data protection on container " + refused->description() + " to 4: " +
                        std::to_string(kHDMErrorDeviceLocked);
  EXPECT_TRUE(log.contains(refusal)) << testing::PrintToString(log.messages());

  manager->setDeviceLockedForTesting(false);
  manager->waitForPendingWorkForTesting();
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.retry"), 4);
  EXPECT_EQ(classOf(dataPath(retried, "Documents/file")), 4);
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.refused"), 0);
  EXPECT_EQ(classOf(dataPath(refused, "Documents/file")), kDataProtectionDefaultClass);
}

// A container that is gone: the manager's refusal is logged, nothing is thrown back.
TEST_F(TNContainerProtectionManagerTest, RefusalForMissingContainerIsOnlyLogged) {
  auto pm = TNContainerProtectionManager::defaultManager();
  auto c = liveData("com.x.gone");
  std::promise<void> destroyed;
  c->container()->destroyContainerWithCompletion([&](TNErrorRef) { destroyed.set_value(); });
  destroyed.get_future().wait();
  ScopedLogHandle handle(nullptr);
  ScopedLogCapture log;
  pm->setDataProtectionOnDataContainer(c, "com.x.gone", 4,
                                       recordWithEntitlements(PlistDictionary{{"DataProtectionClass",
                                                                               "KEFileProtectionComplete"}}),
                                       false);
  manager->waitForPendingWorkForTesting();
  bool logged = false;
  for (const std::string& m : log.messages())
    logged |= m.rfind("Failed to set data protection on container ", 0) == 0 && m.find(" to 1: 21") != std::string::npos;
  EXPECT_TRUE(logged) << testing::PrintToString(log.messages());
}

// Given the bundle, the manager takes the class from the bundle's record (a
// placeholder's comes from its "PlaceholderEntitlements.plist") and its type.
TEST_F(TNContainerProtectionManagerTest, ClassFromTheBundlesRecord) {
  std::string dir = root.path() + "/staging";
  std::string path = bundle_test::WriteBundle({.name = "P.app", .identifier = "com.x.placeholder"}, dir);
  PlistDictionary entitlements{{"data-protection-class", "KEFileProtectionComplete"}};
  TNErrorRef error;
  ASSERT_TRUE(PlistWriteFile(PlistValue(entitlements), path + "/PlaceholderEntitlements.plist", PlistFormat::XML, &error));
  ASSERT_TRUE(TNFileManager::defaultManager()->markBundleAsPlaceholder(URL::fileURL(path, true), &error));
  auto bundle = TNExecutableBundle::initWithBundleURL(URL::fileURL(path, true), &error);
  ASSERT_TRUE(bundle) << error->description();

  auto c = liveData("com.x.placeholder");
  TNContainerProtectionManager::defaultManager()->setDataProtectionOnDataContainer(c, bundle, false);
  manager->waitForPendingWorkForTesting();
  EXPECT_EQ(bundle->codeSignatureVerificationState(), 1u);
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.placeholder"), 1);
  ASSERT_EQ(bundle->bundleType(), TNBundleTypeUserApp);
  EXPECT_EQ(classOf(dataPath(c, "Documents/file")), 1);  // user content: files too
}

}  // namespace
