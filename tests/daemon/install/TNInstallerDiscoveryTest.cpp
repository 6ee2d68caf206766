// The installer's choice of an installable per bundle of a package: what is
// installed under the identifier (a full app, a placeholder, a container
// without a bundle), the package type and the demotion option, a delta
// manifest beside the bundles; the blacklist, refused before anything is
// held; the order, VPN plug-ins first; and the package-wide failures.
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "daemon/install/TNInstallableBundle.h"
#include "daemon/install/TNInstallableBundlePatch.h"
#include "library/base/installation_locks.h"
#include "library/base/TNErrors.h"
#include "library/containers/TNBundleContainer.h"
#include "platform/holdara/Holdara.h"
#include "tests/daemon/install/InstallTestSupport.h"

namespace installtest {
namespace {

using filetest::exists;
using filetest::makeDir;
using filetest::writeFile;

constexpr const char* kManifestPrefix = "com.corvane.deltainstallcommands.";

// What is installed under an identifier before the package arrives.
enum class Installed { Nothing, FullApp, Placeholder, EmptyContainer };

class InstallerDiscoveryTest : public InstallerTest {
 protected:
  void TearDown() override {
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
    InstallerTest::TearDown();
  }

  // A "Payload" package holding the bundles, staged and unpacked; before that,
  // more runs on the package directory (its top level becomes "extracted").
  std::shared_ptr<TNInstaller> package(const std::vector<bundle_test::BundleSpec>& bundles,
                                       const PlistDictionary& options = {},
                                       const std::function<void(const std::string&)>& more = {}) {
    dir_ = perInstallDirectory();
    std::string item = dir_ + "/Package";
    makeDir(item + "/Payload");
    for (const auto& bundle : bundles) bundle_test::WriteBundle(bundle, item + "/Payload");
    if (more) more(item);
    auto installer = TNInstaller::installerForURL(URL::fileURL(item, true), options, pair_.connection);
    TNErrorRef error;
    EXPECT_TRUE(installer->_setupPackageStateWithError(&error)) << (error ? error->description() : "");
    EXPECT_TRUE(installer->_extractPackageWithError(&error)) << (error ? error->description() : "");
    return installer;
  }
  std::string payload() const { return dir_ + "/extracted/Payload"; }

  // Puts what c asks for under the identifier, as an earlier install left it.
  static void install(const std::string& identifier, Installed what) {
    if (what == Installed::Nothing) return;
    TNErrorRef error;
    bool existed = false;
    auto container = HDMAppContainer::containerWithIdentifier(identifier, true, &existed, &error);
    ASSERT_TRUE(container) << error->description();
    if (what == Installed::EmptyContainer) return;
    std::string app = bundle_test::WriteBundle(App("Installed.app", identifier), container->url().path());
    if (what == Installed::Placeholder) {
      ASSERT_TRUE(TNFileManager::defaultManager()->markBundleAsPlaceholder(URL::fileURL(app, true), &error))
          << error->description();
    }
  }

  static int writersHeld() { return TNInstallationLocksSnapshotForTesting().identifierWriterCount; }

  std::string dir_;
};

// The choice for one bundle, row by row: the installable's kind (through the
// scenario the run records for it) and the installed container it replaces,
// or the error the package fails with.
TEST_F(InstallerDiscoveryTest, ChoiceOfInstallable) {
  enum class Manifest { None, File, Directory };
  const PlistDictionary placeholder{{"PackageType", "Placeholder"}};
  const PlistDictionary demotion{{"PackageType", "Placeholder"}, {"DowngradeToPlaceholder", true}};
  struct Case {
    const char* what;
    Installed installed;
    PlistDictionary options;
    Manifest manifest;
    const char* scenario;  // nullptr: the package fails
    bool replacesExisting;
    int64_t code = 0;
    const char* legacy = "";
    std::string message = {};  // "{id}" stands for the identifier, "{dir}" for the per-install directory
  };
  const std::vector<Case> cases = {
      {"new app", Installed::Nothing, {}, Manifest::None, "Install (New)", false},
      {"upgrade of a full app", Installed::FullApp, {}, Manifest::None, "Install (Upgrade)", true},
      {"full app over a placeholder", Installed::Placeholder, {}, Manifest::None, "Install (New)", true},
      {"placeholder of a new app", Installed::Nothing, placeholder, Manifest::None, "Install (Placeholder)", false},
      {"placeholder over a placeholder", Installed::Placeholder, placeholder, Manifest::None,
       "Install (Placeholder Upgrade)", true},
      {"demotion of a full app", Installed::FullApp, demotion, Manifest::None, "Install (Placeholder)", true},
      {"demotion of a placeholder", Installed::Placeholder, demotion, Manifest::None, "Install (Placeholder Upgrade)",
       true},
      {"container without a bundle", Installed::EmptyContainer, {}, Manifest::None, "Install (New)", false},
      // A placeholder beside an installed full app: no manifest is looked for.
      {"parallel placeholder", Installed::FullApp, placeholder, Manifest::Directory, "Install (Parallel Placeholder)",
       true},
      {"demotion of an app not installed", Installed::Nothing, demotion, Manifest::None, nullptr, false, 26, "",
       "Application {id} not found to downgrade to placeholder."},
      {"manifest that is a directory", Installed::FullApp, {}, Manifest::Directory, nullptr, false, 8,
       "PackagePatchFailed", "Delta patch submitted for application {id} was not a file (was 040755hu). Failing."},
      {"manifest for an app not installed", Installed::Nothing, {}, Manifest::File, nullptr, false, 8,
       "PackagePatchFailed", "Delta patch submitted for application {id} that's not installed. Failing."},
      {"manifest for a placeholder", Installed::Placeholder, {}, Manifest::File, nullptr, false, 8,
       "PackagePatchFailed", "Delta patch submitted for application {id} that's just a placeholder. Failing."},
      {"manifest in a demotion", Installed::FullApp, demotion, Manifest::File, nullptr, false, 25, "",
       "Delta patch supplied with kPackageTypeKey = kPackageTypePlaceholder. This doesn't make sense."},
      {"manifest for a full app", Installed::FullApp, {}, Manifest::File, "Install (Patch Upgrade)", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string identifier = "com.x.choice" + std::to_string(n++);
    install(identifier, c.installed);
    ScopedLogCapture log;
    auto installer = package({App("A.app", identifier)}, c.options, [&](const std::string& item) {
      std::string manifest = item + "/" + kManifestPrefix + identifier;
      if (c.manifest == Manifest::File) writeFile(manifest, "{}");
      if (c.manifest == Manifest::Directory) {
        makeDir(manifest);
        chmod(manifest.c_str(), 0755);
      }
    });
    TNErrorRef error;
    bool chosen = installer->_discoverOrderedInstallablesWithError(&error);
    // Locks and assertions are held whatever the choice, until the clean-up.
    EXPECT_EQ(installer->lockedIdentifiers(), std::vector<std::string>{identifier});
    EXPECT_EQ(writersHeld(), 1);
    if (c.scenario) {
      ASSERT_TRUE(chosen) << error->description();
      ASSERT_EQ(installer->orderedInstallables()->size(), 1u);
      const auto& installable = installer->orderedInstallables()->front();
      EXPECT_EQ(TNInstaller::_scenarioForInstallable(*installable), c.scenario);
      auto bundleInstallable = std::dynamic_pointer_cast<TNInstallableBundle>(installable);
      ASSERT_TRUE(bundleInstallable);
      EXPECT_EQ(bundleInstallable->existingBundleContainer() != nullptr, c.replacesExisting);
      EXPECT_EQ(bundleInstallable->isPlaceholderInstall(), c.options.contains("PackageType"));
      EXPECT_EQ(installable->stagingRootURL().path(), dir_ + "/extracted");
      EXPECT_EQ(installable->packageFormat(), TNPackageFormatPayloadDirectory);
      if (auto patch = std::dynamic_pointer_cast<TNInstallableBundlePatch>(installable)) {
        EXPECT_EQ(patch->manifestURL().path(), dir_ + "/extracted/" + kManifestPrefix + identifier);
      }
    } else {
      EXPECT_FALSE(chosen);
      auto expand = [&](std::string text) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{id}", identifier}, {"{dir}", dir_}})
          for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
        return text;
      };
      EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, c.code));
      EXPECT_THAT(error, HasDescription(expand(c.message)));
      if (*c.legacy) {
        EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", c.legacy));
      } else if (error) {
        EXPECT_EQ(error->userInfo().find("LegacyErrorString"), nullptr);
      }
    }
    bool demotes = c.installed == Installed::FullApp && c.options.contains("DowngradeToPlaceholder");
    EXPECT_EQ(log.contains("Downgrading " + identifier + " to a placeholder."), demotes);
    if (c.installed == Installed::EmptyContainer) {
      EXPECT_TRUE(log.contains("Found existing bundle container for " + identifier +
                               " but it didn't contain a bundle. That's odd, but we'll remove it to allow a fresh "
                               "install."));
      HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
      TNErrorRef lookup;
      EXPECT_FALSE(HDMAppContainer::containerWithIdentifier(identifier, &lookup));
      EXPECT_THAT(lookup, HasCode(kHDMErrorNoSuchContainer));
    }
    installer->_cleanUpAfterRun();
    EXPECT_EQ(writersHeld(), 0);
    EXPECT_FALSE(exists(dir_));
  }
}

// A demotion asked for with any package type but "Placeholder" fails before
// anything is looked at or held.
TEST_F(InstallerDiscoveryTest, DemotionWithoutAPlaceholderPackage) {
  for (const PlistValue& type : {PlistValue("Customer"), PlistValue("Developer"), PlistValue(3)}) {
    SCOPED_TRACE(type.description());
    PlistDictionary options{{"DowngradeToPlaceholder", true}, {"PackageType", type}};
    auto installer = package({App("A.app", "com.x.a")}, options);
    TNErrorRef error;
    EXPECT_FALSE(installer->_discoverOrderedInstallablesWithError(&error));
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 25));
    std::string shown = type.string() ? *type.string() : "Customer";
    EXPECT_THAT(error, HasDescription("kInstallOptionDowngradeToPlaceholder doesn't make sense if the value of "
                                      "kPackageTypeKey is not kPackageTypePlaceholder (was " + shown + ")"));
    EXPECT_FALSE(installer->lockedIdentifiers());
    EXPECT_FALSE(installer->outstandingTerminationAssertions());
    EXPECT_EQ(writersHeld(), 0);
    installer->_cleanUpAfterRun();
  }
}

// VPN plug-ins come before every other installable; the others keep the
// order in which the package listed them.
TEST_F(InstallerDiscoveryTest, VPNPluginsFirst) {
  auto installer = package({App("A.app", "com.x.a"), App("T.vpnplugin", "com.x.tunnel"), App("B.app", "com.x.b"),
                            App("C.app", "com.x.c"), App("U.vpnplugin", "com.x.tunnel2")});
  TNErrorRef error;
  auto listed = installer->_bundlesAtURL(URL::fileURL(payload(), true), &error);
  ASSERT_TRUE(listed);
  std::vector<std::string> vpn, others;
  for (const auto& bundle : *listed)
    (bundle->bundleType() == TNBundleTypeVPNPlugin ? vpn : others).push_back(bundle->identifier());
  ASSERT_EQ(vpn.size(), 2u);
  std::vector<std::string> expected = vpn;
  expected.insert(expected.end(), others.begin(), others.end());

  ASSERT_TRUE(installer->_discoverOrderedInstallablesWithError(&error)) << error->description();
  std::vector<std::string> ordered;
  for (const auto& installable : *installer->orderedInstallables()) ordered.push_back(installable->bundle()->identifier());
  EXPECT_EQ(ordered, expected);
  installer->_cleanUpAfterRun();
}

// Failures of the package as a whole: a bundle of a kind that is not
// installed this way, no bundle at all, and a manifest that cannot be
// examined, which fails the package rather than leaving its bundle out (the
// other app would be reported as installed without it).
TEST_F(InstallerDiscoveryTest, PackageFailures) {
  // A built-in Fundry app makes a package bundle of its identifier one too.
  bundle_test::WriteBundle(App("F.app", "com.x.fundry"), TNDevicePath("/System/Library/Fundry"));
  TNGlobalConfiguration::resetSharedInstanceForTesting();
  const std::string longIdentifier = "com.x." + std::string(230, 'l');
  struct Case {
    const char* what;
    std::vector<bundle_test::BundleSpec> bundles;
    int64_t code;
    const char* legacy;
    std::string message;  // "{payload}" and "{dir}" stand for those paths
    int underlyingErrno;  // 0: none
  };
  const std::vector<Case> cases = {
      {"Fundry app", {App("F.app", "com.x.fundry")}, 4, "", "Got unexpected bundle type 5 at {payload}/F.app", 0},
      {"only carrier bundles", {App("C.bundle", "com.x.carrier")}, 6, "PackageInspectionFailed",
       "No installable items found at {payload}", 0},
      {"manifest path too long", {App("A.app", "com.x.fine"), App("L.app", longIdentifier)}, 6,
       "PackageInspectionFailed",
       "Failed to determine if manifest exists at path {dir}/extracted/" + std::string(kManifestPrefix) +
           longIdentifier + " : File name too long",
       ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto installer = package(c.bundles);
    TNErrorRef error;
    EXPECT_FALSE(installer->_discoverOrderedInstallablesWithError(&error));
    std::string message = c.message;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{payload}", payload()}, {"{dir}", dir_}})
      for (size_t at; (at = message.find(key)) != std::string::npos;) message.replace(at, key.size(), value);
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, c.code));
    EXPECT_THAT(error, HasDescription(message));
    if (*c.legacy) {
      EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", c.legacy));
    }
    if (c.underlyingErrno) {
      ASSERT_TRUE(error);
      EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, c.underlyingErrno));
    }
    EXPECT_FALSE(installer->orderedInstallables());
    installer->_cleanUpAfterRun();
    EXPECT_EQ(writersHeld(), 0);
  }
}

// A package that names a blacklisted identifier, among others, is refused
// before any termination assertion or lock is taken; "SkipBlacklist" lets it
// through.
TEST_F(InstallerDiscoveryTest, BlacklistBeforeAnythingIsHeld) {
  const std::vector<bundle_test::BundleSpec> bundles = {App("A.app", "com.x.a"),
                                                        App("U.app", "com.corvane.Vimaro6Updater")};
  {
    auto installer = package(bundles);
    TNErrorRef error;
    EXPECT_FALSE(installer->_discoverOrderedInstallablesWithError(&error));
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 7));
    EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "AppBlacklisted"));
    EXPECT_THAT(error, HasDescription(TNFormat("Found blacklisted app in identifiers to be installed: %@",
                                               PlistArray{PlistValue("com.corvane.Vimaro6Updater"),
                                                          PlistValue("com.x.a")})));
    EXPECT_FALSE(installer->outstandingTerminationAssertions());
    EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
    EXPECT_FALSE(installer->lockedIdentifiers());
    EXPECT_EQ(writersHeld(), 0);
    installer->_cleanUpAfterRun();
  }
  for (const PlistValue& skip : {PlistValue(true), PlistValue(1)}) {
    auto installer = package(bundles, PlistDictionary{{"SkipBlacklist", skip}});
    TNErrorRef error;
    ASSERT_TRUE(installer->_discoverOrderedInstallablesWithError(&error)) << error->description();
    EXPECT_EQ(installer->orderedInstallables()->size(), 2u);
    EXPECT_EQ(VitrelHeldAssertionsForTesting().size(), 2u);
    installer->_cleanUpAfterRun();
  }
}

// The termination assertions come before the identifier locks: an install
// that waits for an identifier someone else holds has already ended the
// app's processes (holds its assertion), so the holder never waits on an app
// the install is about to replace.
TEST_F(InstallerDiscoveryTest, AssertionsBeforeTheLocks) {
  auto installer = package({App("A.app", "com.x.a")});
  std::promise<std::vector<std::string>> heldWhenWaiting;
  std::atomic<bool> waited{false};
  TNSetLockWaitHookForTesting([&](TNLockWait wait, const std::string& identifier) {
    if (wait != TNLockWait::IdentifierForWriting || identifier != "com.x.a" || waited.exchange(true)) return;
    std::vector<std::string> held;
    for (const VitrelHeldAssertion& assertion : VitrelHeldAssertionsForTesting())
      held.push_back(assertion.bundleIdentifier);
    heldWhenWaiting.set_value(held);
  });
  lock_identifier_for_writing("com.x.a");
  TNErrorRef error;
  bool discovered = false;
  std::thread run([&] {
    discovered = installer->_discoverOrderedInstallablesWithError(&error);
    // A run that never waited for the held lock settles it too.
    if (!waited.exchange(true)) heldWhenWaiting.set_value({"(never waited for the lock)"});
  });
  std::vector<std::string> held = heldWhenWaiting.get_future().get();
  unlock_identifier("com.x.a");
  run.join();
  TNSetLockWaitHookForTesting(nullptr);
  EXPECT_EQ(held, std::vector<std::string>{"com.x.a"}) << "the install locked before it held the assertion";
  EXPECT_TRUE(discovered) << error->description();
  installer->_cleanUpAfterRun();
}

}  // namespace
}  // namespace installtest
