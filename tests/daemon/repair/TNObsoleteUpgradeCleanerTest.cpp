// The clean-up of built-in apps' obsolete updates over real built-in
// directories and installed updates: which updates go (numeric versions, the
// internal switch, the two maps walked), what stays, and the removal itself:
// only under a termination assertion, waited for, every failure reported.
#include "daemon/repair/TNObsoleteUpgradeCleaner.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "daemon/boot/TNBootTimeWork.h"
#include "daemon/install/TNInstallableBundle.h"
#include "library/base/TNEntitlements.h"
#include "platform/sysversion/SystemVersion.h"
#include "platform/vitrel/Vitrel.h"
#include "tests/library/helperclient/HelperStandIn.h"
#include "tests/daemon/registry/RegistryTestSupport.h"

using namespace registry_test;

namespace {

class TNObsoleteUpgradeCleanerTest : public RegistryTest {
 protected:
  void TearDown() override {
    HDMContainerManager::defaultManager()->setTestHook(nullptr);
    VitrelSetModeForTesting(VitrelTestMode::Grant);
    TNObsoleteUpgradeCleaner::setDestroyWaitForTesting(TNObsoleteUpgradeCleaner::kDefaultDestroyWait);
    TNObsoleteUpgradeCleaner::setClockForTesting(nullptr);
    RegistryTest::TearDown();
  }

  // A built-in app in a device directory, signed ad hoc as built-in code is;
  // a null version leaves ZCBundleVersion out.
  void builtIn(const std::string& directory, const std::string& identifier, const PlistValue& version) {
    PlistDictionary info;
    if (!version.isNull()) info.set("ZCBundleVersion", version);
    WriteSignedBundle(BundleSpec{.name = identifier + ".app", .identifier = identifier, .extraInfo = info},
                      root(directory), Signing{.entitlements = {}, .adHoc = true});
  }
  // An update installed in a bundle container, with the data container its
  // entitlement asks for.
  Installed update(const std::string& identifier, const PlistValue& version) {
    PlistDictionary info;
    if (!version.isNull()) info.set("ZCBundleVersion", version);
    return InstallApp(WriteSignedBundle(
        BundleSpec{.name = "Update.app", .identifier = identifier, .extraInfo = info}, staging(),
        Signing{.entitlements = {{identifier, {{kTNContainerRequiredEntitlement, true}}}}}));
  }
  static bool hasBundleContainer(const std::string& identifier) {
    return HDMContainerWithIdentifier(kHDMAppBundleClass, identifier, false, nullptr, nullptr) != nullptr;
  }
  // Holds every removal of container files on the manager's thread until
  // released (or the scope ends).
  class HeldRemovals {
   public:
    HeldRemovals() {
      HDMContainerManager::defaultManager()->setTestHook([this](HDMStep step) -> TNErrorRef {
        if (step != HDMStep::RemoveFiles) return nullptr;
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [this] { return released_; });
        return nullptr;
      });
    }
    ~HeldRemovals() {
      release();
      HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
      HDMContainerManager::defaultManager()->setTestHook(nullptr);
    }
    void release() {
      std::lock_guard<std::mutex> guard(mutex_);
      released_ = true;
      changed_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
  };
  static bool hasDataContainer(const std::string& identifier) {
    return HDMContainerWithIdentifier(kHDMAppDataClass, identifier, false, nullptr, nullptr) != nullptr;
  }
};

// Which updates go: those of system and internal apps that are not newer
// than the built-in copy, versions compared by their digit runs; an update
// or built-in copy without a version string, an update without its bundle,
// and updates of Fundry, disk-image and user apps stay. Each removal runs
// while a critical termination assertion for that app is held, and is
// finished (its files gone) when the clean-up returns; the data container
// stays for the built-in copy.
TEST_F(TNObsoleteUpgradeCleanerTest, RemovesOnlyUpdatesNoNewerThanTheBuiltInCopy) {
  struct Row {
    const char* directory;  // of the built-in copy; nullptr: none
    std::string identifier;
    PlistValue builtInVersion;
    PlistValue updateVersion;
    bool removed;
  };
  const std::vector<Row> rows = {
      {"/Applications", "com.example.newer", "9.3", "10.0", false},
      {"/Applications", "com.example.same", "9.3", "9.3", true},
      {"/Applications", "com.example.older", "9.3", "9.2", true},
      {"/Applications", "com.example.unversioned", "9.3", PlistValue(12), false},
      {"/Applications", "com.example.builtinunversioned", PlistValue(9), "1.0", false},
      {"/Applications", "com.example.nobundle", "9.3", "1.0", false},
      {"/CorvaneInternal/Applications", "com.example.internalolder", "2.0", "1.5", true},
      {"/CorvaneInternal/Applications", "com.example.internalnewer", "2.0", "2.10", false},
      {"/System/Library/Fundry", "com.example.fundry", "3.0", "1.0", false},
      {"/Developer/Applications", "com.example.diskimage", "3.0", "1.0", false},
      {nullptr, "com.example.user", PlistValue(), "1.0", false},
  };
  for (const Row& row : rows)
    if (row.directory) builtIn(row.directory, row.identifier, row.builtInVersion);
  std::map<std::string, std::string> bundleDirectories;
  for (const Row& row : rows) {
    Installed installed = update(row.identifier, row.updateVersion);
    ASSERT_TRUE(installed.bundleContainer) << row.identifier;
    bundleDirectories[row.identifier] = installed.bundleContainer->containerURL().path();
  }
  const std::string emptied = bundleDirectories["com.example.nobundle"];
  std::filesystem::remove_all(emptied + "/Update.app");

  // What is held whenever a container stops existing.
  std::mutex mutex;
  std::vector<std::vector<VitrelHeldAssertion>> heldAtDestroy;
  HDMContainerManager::defaultManager()->setTestHook([&](HDMStep step) -> TNErrorRef {
    if (step == HDMStep::Detach) {
      std::lock_guard<std::mutex> guard(mutex);
      heldAtDestroy.push_back(VitrelHeldAssertionsForTesting());
    }
    return nullptr;
  });
  ScopedLogCapture log;
  TNErrorRef error;
  EXPECT_TRUE(TNObsoleteUpgradeCleaner().cleanUpgradesWithError(&error));
  EXPECT_FALSE(error);

  std::vector<std::string> removed;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.identifier);
    EXPECT_EQ(hasBundleContainer(row.identifier), !row.removed);
    EXPECT_EQ(std::filesystem::exists(bundleDirectories[row.identifier]), !row.removed);
    if (row.removed) {
      EXPECT_TRUE(hasDataContainer(row.identifier));
      removed.push_back(row.identifier);
    }
  }
  std::vector<std::string> destroyedUnder;
  for (const auto& held : heldAtDestroy) {
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].reason, VitrelTerminationReason::Critical);
    destroyedUnder.push_back(held[0].bundleIdentifier);
  }
  std::sort(destroyedUnder.begin(), destroyedUnder.end());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(destroyedUnder, removed);
  EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
  for (const std::string& line : std::vector<std::string>{
           "Container for com.example.older had version 9.2 while bundled version was 9.3; removing containerized "
           "version.",
           std::string("Preserving containerized version of com.example.newer because it has a higher version that "
                       "what's built in"),
           "App installed in container " + bundleDirectories["com.example.unversioned"] +
               " for bundle ID com.example.unversioned doesn't have a ZCBundleVersion or its value is not a string",
           std::string("Installed app with bundle ID com.example.builtinunversioned doesn't have a ZCBundleVersion "
                       "defined or its value is not a string"),
           "Failed to locate bundle in container " + emptied,
       })
    EXPECT_TRUE(log.contains(line)) << line;
}

// With the internal-behaviour switch on, an update as new as the built-in
// copy stays; an older one still goes.
TEST_F(TNObsoleteUpgradeCleanerTest, InternalSwitchKeepsEqualVersions) {
  SentiqSetAnswerForTesting(kTNInternalBehaviorProperty, true);
  builtIn("/Applications", "com.example.same", "4.1");
  builtIn("/Applications", "com.example.older", "4.1");
  update("com.example.same", "4.1");
  update("com.example.older", "4.0.9");
  ScopedLogCapture log;
  EXPECT_TRUE(TNObsoleteUpgradeCleaner().cleanUpgradesWithError(nullptr));
  EXPECT_TRUE(hasBundleContainer("com.example.same"));
  EXPECT_FALSE(hasBundleContainer("com.example.older"));
  EXPECT_TRUE(log.contains("INTERNAL-ONLY: Preserving containerized version of com.example.same even though it has "
                           "the same version as what's built in."));
}

// A device without internal apps has no folder for them: nothing to check
// there, and nothing to report as a failure.
TEST_F(TNObsoleteUpgradeCleanerTest, MissingAppFolderIsAnEmptyMap) {
  builtIn("/Applications", "com.example.older", "4.1");
  update("com.example.older", "4.0");
  std::filesystem::remove_all(root("/CorvaneInternal/Applications"));
  TNGlobalConfiguration::sharedInstance()->reScanSystemApps();
  ScopedLogCapture log;
  TNErrorRef error;
  EXPECT_TRUE(TNObsoleteUpgradeCleaner().cleanUpgradesWithError(&error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(hasBundleContainer("com.example.older"));
  for (const std::string& message : log.messages()) EXPECT_EQ(message.find("app map"), std::string::npos) << message;
}

// An update whose app cannot be held back stays where it is, and the
// clean-up says so: no assertion granted, or none made at all. The walk goes
// on with the next app.
TEST_F(TNObsoleteUpgradeCleanerTest, NoAssertionNoRemoval) {
  builtIn("/Applications", "com.example.held", "2.0");
  builtIn("/Applications", "com.example.next", "2.0");
  for (VitrelTestMode mode : {VitrelTestMode::Refuse, VitrelTestMode::NoAssertion}) {
    SCOPED_TRACE(static_cast<int>(mode));
    update("com.example.held", "1.0");
    update("com.example.next", "1.0");
    VitrelSetModeForTesting(mode);
    TNErrorRef error;
    EXPECT_FALSE(TNObsoleteUpgradeCleaner().cleanUpgradesWithError(&error));
    ASSERT_THAT(error, HasCode(4));
    const std::string message = *error->localizedDescription();
    EXPECT_EQ(message.rfind("Obsolete updates of built-in apps could not be removed: ", 0), 0u) << message;
    EXPECT_NE(message.find("com.example.held"), std::string::npos) << message;
    EXPECT_NE(message.find("com.example.next"), std::string::npos) << message;
    const TNErrorRef underlying = error->underlyingError();
    ASSERT_TRUE(underlying);
    EXPECT_EQ(underlying->localizedDescription()->rfind(
                  "Could not get a termination assertion for com.example.held; keeping its update in ", 0),
              0u)
        << underlying->description();
    EXPECT_TRUE(hasBundleContainer("com.example.held"));
    EXPECT_TRUE(hasBundleContainer("com.example.next"));
    EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
    VitrelSetModeForTesting(VitrelTestMode::Grant);
  }
}

// A destroy that fails, or that has not finished when the wait's bound runs
// out, makes the clean-up fail with the cause; the assertion is given back
// either way, and a destroy that finishes after the wait gave up harms
// nothing.
TEST_F(TNObsoleteUpgradeCleanerTest, DestroyFailingOrUnfinishedIsReported) {
  builtIn("/Applications", "com.example.app", "2.0");
  auto manager = HDMContainerManager::defaultManager();

  update("com.example.app", "1.0");
  manager->failStepForTesting(HDMStep::Detach);
  TNErrorRef error;
  EXPECT_FALSE(TNObsoleteUpgradeCleaner().cleanUpgradesWithError(&error));
  ASSERT_TRUE(error && error->underlyingError());
  EXPECT_EQ(error->underlyingError()->localizedDescription()->rfind("Failed to destroy bundle container ", 0), 0u);
  EXPECT_THAT(error->underlyingError()->underlyingError(), HasDomainAndCode(HDMErrorDomain, kHDMErrorFileSystem));
  EXPECT_TRUE(hasBundleContainer("com.example.app"));
  EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());

  // The files' removal waits until the test lets it go.
  HeldRemovals held;
  TNObsoleteUpgradeCleaner::setDestroyWaitForTesting(std::chrono::milliseconds(0));
  error = nullptr;
  EXPECT_FALSE(TNObsoleteUpgradeCleaner().cleanUpgradesWithError(&error));
  ASSERT_TRUE(error && error->underlyingError());
  EXPECT_EQ(error->underlyingError()->localizedDescription()->rfind("Timed out after 0 ms waiting for bundle container ", 0),
            0u)
      << error->underlyingError()->description();
  EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
  held.release();
  manager->waitForPendingWorkForTesting();
  EXPECT_FALSE(hasBundleContainer("com.example.app"));
}

// The bound holds for the whole clean-up, not for each update: once the
// clean-up's time is spent, no further destroy is waited for. The clock
// stands at the deadline from the first look on, so a wait for each update
// of its own full time would hang here.
TEST_F(TNObsoleteUpgradeCleanerTest, OneDeadlineForEveryDestroy) {
  builtIn("/Applications", "com.example.first", "2.0");
  builtIn("/Applications", "com.example.second", "2.0");
  update("com.example.first", "1.0");
  update("com.example.second", "1.0");
  auto manager = HDMContainerManager::defaultManager();
  HeldRemovals held;
  const std::chrono::milliseconds limit = std::chrono::hours(1);
  TNObsoleteUpgradeCleaner::setDestroyWaitForTesting(limit);
  const auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(24);
  std::atomic<int> looks{0};
  TNObsoleteUpgradeCleaner::setClockForTesting([&] { return looks++ == 0 ? start : start + limit; });

  ScopedLogCapture log;
  TNErrorRef error;
  EXPECT_FALSE(TNObsoleteUpgradeCleaner().cleanUpgradesWithError(&error));
  held.release();
  manager->waitForPendingWorkForTesting();
  ASSERT_TRUE(error);
  EXPECT_THAT(error->descriptionText(), ::testing::HasSubstr("com.example.first"));
  EXPECT_THAT(error->descriptionText(), ::testing::HasSubstr("com.example.second"));
  size_t timedOut = 0;
  for (const auto& line : log.lines())
    if (line.function == "_CheckApp_block_invoke" &&
        line.message.find("Timed out after 0 ms waiting for bundle container ") != std::string::npos)
      ++timedOut;
  EXPECT_EQ(timedOut, 2u);
  EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
  // Asked for all the same: both updates are gone once the manager is through.
  EXPECT_FALSE(hasBundleContainer("com.example.first"));
  EXPECT_FALSE(hasBundleContainer("com.example.second"));
}

// The OS-update work of the first start after boot runs the clean-up: while
// an obsolete update cannot be removed the new build stays unrecorded (so the
// next start tries again); once it is gone the build is recorded.
TEST_F(TNObsoleteUpgradeCleanerTest, OSUpdateWorkRecordsTheBuildOnlyOnceTheUpdatesAreGone) {
  auto helper = std::make_shared<HelperStandIn>();
  std::shared_ptr<KEPiporaListener> listener = ServeHelperStandIn(helper);
  ASSERT_TRUE(listener);
  const std::string version = SystemVersionPath();
  std::filesystem::create_directories(std::filesystem::path(version).parent_path());
  ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"BuildVersion", "22A100"}}), version, PlistFormat::XML,
                             nullptr));
  const std::string record =
      TNGlobalConfiguration::sharedInstance()->dataDirectory().URLByAppendingPathComponent("LastBuildInfo.plist").path();
  builtIn("/Applications", "com.example.app", "2.0");
  update("com.example.app", "1.0");

  VitrelSetModeForTesting(VitrelTestMode::Refuse);
  EXPECT_FALSE(TNRunOSUpdateWork());
  EXPECT_TRUE(hasBundleContainer("com.example.app"));
  EXPECT_FALSE(std::filesystem::exists(record));

  VitrelSetModeForTesting(VitrelTestMode::Grant);
  EXPECT_TRUE(TNRunOSUpdateWork());
  EXPECT_FALSE(hasBundleContainer("com.example.app"));
  EXPECT_TRUE(std::filesystem::exists(record));
  listener->invalidate();
}

}  // namespace
