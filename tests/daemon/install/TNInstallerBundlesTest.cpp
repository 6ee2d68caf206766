// The bundles of a package, their termination assertions and identifier
// locks, and how a run lets go of them: in order, on every path, also when a
// stage throws and when nothing but the installables still refer to the
// installer.
#include "library/base/installation_locks.h"
#include "library/base/TNErrors.h"
#include "tests/daemon/install/InstallTestSupport.h"

namespace installtest {
namespace {

using filetest::exists;
using filetest::makeDir;
using filetest::writeFile;

class InstallerBundlesTest : public InstallerTest {
 protected:
  // An installer of a "Payload" directory holding the given bundles, unpacked.
  std::shared_ptr<TNInstaller> payloadInstaller(const std::vector<bundle_test::BundleSpec>& bundles) {
    dir_ = perInstallDirectory();
    std::string item = dir_ + "/Package";
    makeDir(item);
    makeDir(item + "/Payload");
    for (const auto& bundle : bundles) bundle_test::WriteBundle(bundle, item + "/Payload");
    return extractedInstaller(item);
  }
  URL payload() const { return URL::fileURL(dir_ + "/extracted/Payload", true); }

  static std::vector<std::string> heldIdentifiers() {
    std::vector<std::string> ids;
    for (const VitrelHeldAssertion& held : VitrelHeldAssertionsForTesting()) ids.push_back(held.bundleIdentifier);
    return ids;
  }
  static int writersHeld() { return TNInstallationLocksSnapshotForTesting().identifierWriterCount; }

  std::string dir_;
};

// "app" and "vpnplugin" entries become bundles; "bundle" entries are logged
// and left out, links and everything else silently.
TEST_F(InstallerBundlesTest, BundlesOfAPackage) {
  auto installer = payloadInstaller({App("A.app", "com.x.a"), App("B.vpnplugin", "com.x.b"),
                                     App("C.bundle", "com.x.c"), App("D.other", "com.x.d")});
  ASSERT_EQ(symlink("A.app", (dir_ + "/extracted/Payload/L.app").c_str()), 0);
  ScopedLogCapture log;
  TNErrorRef error;
  std::optional<TNInstaller::ExecutableBundles> bundles = installer->_bundlesAtURL(payload(), &error);
  ASSERT_TRUE(bundles) << error->description();
  std::set<std::string> ids;
  for (const auto& bundle : *bundles) ids.insert(bundle->identifier());
  EXPECT_EQ(ids, (std::set<std::string>{"com.x.a", "com.x.b"}));
  EXPECT_EQ(bundles->size(), 2u);
  EXPECT_TRUE(filetest::logHas(log, "Ignoring potential carrier bundle: file://" + dir_ + "/extracted/Payload/C.bundle"));
  EXPECT_FALSE(filetest::logHas(log, "D.other"));
  EXPECT_EQ(TNInstaller::_manifestPathForBase(installer->stagingURL(), "com.x.a").description(),
            "file://" + dir_ + "/extracted/com.corvane.deltainstallcommands.com.x.a");
}

// Only "bundle" entries: an empty list, no error.
TEST_F(InstallerBundlesTest, OnlyCarrierBundlesGiveAnEmptyList) {
  auto installer = payloadInstaller({App("C.bundle", "com.x.c")});
  TNErrorRef error;
  std::optional<TNInstaller::ExecutableBundles> bundles = installer->_bundlesAtURL(payload(), &error);
  ASSERT_TRUE(bundles);
  EXPECT_TRUE(bundles->empty());
}

// One unreadable bundle fails the whole package with that bundle's error; a
// directory that cannot be listed is code 6.
TEST_F(InstallerBundlesTest, BundleAndListingFailures) {
  auto installer = payloadInstaller({App("A.app", "com.x.a"), App("Bad.app", "")});
  ScopedLogCapture log;
  TNErrorRef error;
  EXPECT_FALSE(installer->_bundlesAtURL(payload(), &error));
  ASSERT_TRUE(error);
  TNErrorRef direct;
  EXPECT_FALSE(TNExecutableBundle::bundleForURL(URL::fileURL(dir_ + "/extracted/Payload/Bad.app", true), &direct));
  EXPECT_EQ(error->code(), direct->code());
  EXPECT_EQ(error->domain(), direct->domain());
  EXPECT_TRUE(filetest::logHas(log, "Failed to create bundle for file://" + dir_ + "/extracted/Payload/Bad.app"));

  TNErrorRef listing;
  URL missing = URL::fileURL(dir_ + "/extracted/Nothing", true);
  EXPECT_FALSE(installer->_bundlesAtURL(missing, &listing));
  EXPECT_THAT(listing, HasDomainAndCode(TNInstallerErrorDomain, 6));
  EXPECT_THAT(listing, HasDescription("Failed to inspect package at " + missing.path()));
  EXPECT_THAT(listing, HasUserInfoString("LegacyErrorString", "PackageInspectionFailed"));
  EXPECT_THAT(listing->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
}

// A critical assertion per bundle, in order, then one write lock per
// identifier (a repeated one once), announced with the percent unchanged.
TEST_F(InstallerBundlesTest, AssertionsThenLocks) {
  auto installer = payloadInstaller({App("A.app", "com.x.a"), App("B.app", "com.x.b"), App("A2.app", "com.x.a")});
  TNErrorRef error;
  auto bundles = installer->_bundlesAtURL(payload(), &error);
  ASSERT_TRUE(bundles);
  pair_.connection->sendProgressWithStatus("InspectingPackage", 20);
  installer->_acquireTerminationAssertionsForBundles(*bundles);
  ASSERT_TRUE(installer->outstandingTerminationAssertions());
  EXPECT_EQ(installer->outstandingTerminationAssertions()->size(), 3u);
  std::vector<std::string> inOrder;
  for (const auto& bundle : *bundles) inOrder.push_back(bundle->identifier());
  EXPECT_EQ(heldIdentifiers(), inOrder);
  for (const VitrelHeldAssertion& held : VitrelHeldAssertionsForTesting())
    EXPECT_EQ(held.reason, VitrelTerminationReason::Critical);

  installer->_writeLockBundles(*bundles);
  EXPECT_EQ(installer->lockedIdentifiers(), inOrder);
  EXPECT_EQ(writersHeld(), 2);
  EXPECT_EQ(pair_.recorder->waitFor(2)[1], std::make_pair(std::string("TakingInstallLock"), uint64_t(20)));

  installer->_cleanUpAfterRun();
  EXPECT_EQ(writersHeld(), 0);
  EXPECT_TRUE(heldIdentifiers().empty());
  EXPECT_FALSE(installer->lockedIdentifiers());
  EXPECT_FALSE(installer->outstandingTerminationAssertions());
}

// A refused assertion is skipped without an error; the locks are taken all the same.
TEST_F(InstallerBundlesTest, RefusedAssertionsAreSkipped) {
  auto installer = payloadInstaller({App("A.app", "com.x.a")});
  TNErrorRef error;
  auto bundles = installer->_bundlesAtURL(payload(), &error);
  ASSERT_TRUE(bundles);
  VitrelSetModeForTesting(VitrelTestMode::Refuse);
  installer->_acquireTerminationAssertionsForBundles(*bundles);
  VitrelSetModeForTesting(VitrelTestMode::Grant);
  ASSERT_TRUE(installer->outstandingTerminationAssertions());
  EXPECT_TRUE(installer->outstandingTerminationAssertions()->empty());
  installer->_writeLockBundles(*bundles);
  EXPECT_EQ(writersHeld(), 1);
  installer->_cleanUpAfterRun();
}

// An installable that notes what is still held when the clean-up lets it go.
class ObservingInstallable : public TNInstallable {
 public:
  using TNInstallable::TNInstallable;
  ~ObservingInstallable() override {
    if (onRelease) onRelease();
  }
  bool performPreflightWithError(TNErrorRef*) override {
    progressBlock()("PreflightingApplication", 30);
    if (throwInPreflight) throw TNException("TNTestException", "thrown in a stage");
    return true;
  }
  std::function<void()> onRelease;
  bool throwInPreflight = false;
};

// Holds locks, assertions and an installable, as a run does before its stages.
struct HeldRun {
  std::shared_ptr<ObservingInstallable> installable;
};
HeldRun holdRun(TNInstaller& installer, const URL& payloadURL) {
  TNErrorRef error;
  auto bundles = installer._bundlesAtURL(payloadURL, &error);
  EXPECT_TRUE(bundles);
  installer._acquireTerminationAssertionsForBundles(*bundles);
  installer._writeLockBundles(*bundles);
  auto installable = std::make_shared<ObservingInstallable>((*bundles)[0], installer.stagingURL(),
                                                            installer.packageFormat(), installer.options());
  installable->setProgressBlock(installer._progressBlockForInstallables());
  installer.setOrderedInstallables(std::vector<std::shared_ptr<TNInstallable>>{installable});
  return {installable};
}

// The clean-up lets go of the locks, then the assertions, then the
// installables, and removes the per-install directory last.
TEST_F(InstallerBundlesTest, CleanUpReleasesLocksBeforeTheStagingDirectory) {
  auto installer = payloadInstaller({App("A.app", "com.x.a")});
  HeldRun run = holdRun(*installer, payload());
  bool observed = false;
  run.installable->onRelease = [&] {
    observed = true;
    EXPECT_EQ(writersHeld(), 0);
    EXPECT_TRUE(heldIdentifiers().empty());
    EXPECT_TRUE(exists(dir_ + "/extracted/Payload/A.app"));
  };
  run.installable.reset();
  installer->_cleanUpAfterRun();
  EXPECT_TRUE(observed);
  EXPECT_FALSE(exists(dir_));
  EXPECT_FALSE(installer->orderedInstallables());
}

// A stage that throws unwinds through the run's clean-up: locks, assertions
// and the per-install directory are released before the exception arrives.
TEST_F(InstallerBundlesTest, ExceptionInAStageStillCleansUp) {
  auto installer = payloadInstaller({App("A.app", "com.x.a")});
  HeldRun run = holdRun(*installer, payload());
  run.installable->throwInPreflight = true;
  auto stage = [&] {
    TNInstaller::RunCleanup cleanup(*installer);
    TNErrorRef error;
    (void)installer->orderedInstallables()->front()->performPreflightWithError(&error);
  };
  EXPECT_THROW(stage(), TNException);
  EXPECT_EQ(writersHeld(), 0);
  EXPECT_TRUE(heldIdentifiers().empty());
  EXPECT_FALSE(exists(dir_));
  // The identifier can be locked again at once.
  lock_identifier_for_writing("com.x.a");
  unlock_identifier("com.x.a");
}

// With nothing but its installables left referring to it (an exception left
// the run without its clean-up), the installer goes away and its teardown
// releases the locks and assertions: the progress callback does not keep it.
TEST_F(InstallerBundlesTest, InstallablesDoNotKeepTheInstallerAlive) {
  std::weak_ptr<TNInstaller> weak;
  std::shared_ptr<ObservingInstallable> survivor;
  {
    auto installer = payloadInstaller({App("A.app", "com.x.a")});
    weak = installer;
    HeldRun run = holdRun(*installer, payload());
    run.installable->throwInPreflight = true;
    survivor = run.installable;
    TNErrorRef error;
    EXPECT_THROW((void)run.installable->performPreflightWithError(&error), TNException);
    ASSERT_EQ(writersHeld(), 1);
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(writersHeld(), 0);
  EXPECT_TRUE(heldIdentifiers().empty());
  // The callback still works, and does nothing once its installer is gone.
  EXPECT_EQ(pair_.recorder->waitFor(2).back(), std::make_pair(std::string("PreflightingApplication"), uint64_t(30)));
  survivor->progressBlock()("VerifyingApplication", 40);
  survivor.reset();
}

}  // namespace
}  // namespace installtest
