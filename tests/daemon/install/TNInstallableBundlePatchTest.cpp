// The delta-update installable over signed fixture apps and the on-disk
// container manager, with deltas made at test time by the bsdiff tool: the
// patched app made live, its unchanged files linked until then; the installed
// app byte for byte and by mode as it was when any later stage fails; the
// failures of the patch step with their counters; the initialiser's errors;
// and the verification-failure counter.
#include <sys/stat.h>

#include "daemon/install/TNInstallableBundlePatch.h"
#include "platform/cpumon/CpuUsageMonitor.h"
#include "platform/plist/PlistSerialization.h"
#include "tests/daemon/install/DeltaTestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace installable_test;
using namespace install_state;
using namespace delta_test;

const std::string kPatchFailCounter = "com.corvane.Tavrin.PatchFailCount.com.example.a_[1.0]_[2.0]";
const std::string kVerifyFailCounter = "com.corvane.Tavrin.PatchVerifyFailCount.com.example.a_[1.0]_[2.0]";

int64_t Counter(const std::string& name) { return TallixCopyValueForScalarKey(name).value_or(0); }

ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PatchTest : public InstallableBundleTest {
 protected:
  void TearDown() override {
    HDMContainerManager::defaultManager()->setTestHook(nullptr);
    InstallableBundleTest::TearDown();
  }
  // The installed app's bundle directory.
  static std::string installedBundle() {
    std::string container = LivePath(kHDMAppBundleClass, kApp);
    return container.empty() ? container : container + "/A.app";
  }
  // Version 1 installed through all six stages.
  void installFirstVersion(SignedBundle layout = AppVersion("1.0")) {
    StagesRun run = install(layout);
    ASSERT_TRUE(run.succeeded()) << run.describe();
    ASSERT_EQ(LiveVersion(kApp), "1.0");
  }
  std::shared_ptr<TNInstallableBundlePatch> patch(const Delta& delta, const PlistDictionary& options = {}) {
    auto bundle = open(delta.bundle);
    if (!bundle) return nullptr;
    TNErrorRef error;
    auto installable = TNInstallableBundlePatch::initWithBundle(
        bundle, URL::fileURL(delta.extracted, true), TNPackageFormatPayloadDirectory, options,
        URL::fileURL(delta.manifest), InstalledBundleContainer(kApp), &error);
    EXPECT_TRUE(installable) << Described(error);
    if (installable)
      installable->setProgressBlock([this](const std::string& status, uint32_t percent) {
        progress_.emplace_back(status, percent);
      });
    return installable;
  }
};

// A delta over the installed app: preflight rebuilds the new version in the
// staging area, reporting the patch step between preflight and
// verification, with the CPU-usage monitor back on afterwards. Until
// finalize, the rebuilt app's unchanged files are the installed app's own
// inodes, its changed ones its own, and the installed app is as it was.
// Afterwards the live app is the new version byte for byte.
TEST_F(PatchTest, DeltaOverTheInstalledAppIsLiveAfterFinalize) {
  installFirstVersion();
  const std::string live = installedBundle();
  const Tree before = Snapshot(live);
  progress_.clear();
  Delta delta = MakeDelta(device(), live, AppVersion("2.0"));
  // The delta holds only what changed: no unchanged file, a patch for a changed one.
  EXPECT_FALSE(fs::exists(delta.bundle + "/Resources/data.txt"));
  EXPECT_EQ(ReadFile(delta.bundle + "/Resources/changed.txt").substr(0, 8), "BSDIFF40");

  auto installable = patch(delta);
  ASSERT_TRUE(installable);
  EXPECT_EQ(installable->existingBundleVersion(), std::optional<std::string>("1.0"));
  EXPECT_EQ(installable->updatedBundleShortVersion(), std::optional<std::string>("2.0"));
  CpuUsageMonitorResetForTesting();
  StagesRun staged = RunAllStages(*installable, Stage::Postflight);
  ASSERT_TRUE(staged.succeeded()) << staged.describe();
  ASSERT_GE(progress_.size(), 3u);
  EXPECT_EQ(progress_[0], std::make_pair(std::string("PreflightingApplication"), 30u));
  EXPECT_EQ(progress_[1], std::make_pair(std::string("PatchingApplication"), 35u));
  EXPECT_EQ(progress_[2], std::make_pair(std::string("VerifyingApplication"), 40u));
  EXPECT_GE(CpuUsageMonitorCountsForTesting().disables, 1);
  EXPECT_FALSE(CpuUsageMonitorCountsForTesting().disabled);

  const std::string rebuilt = installable->bundle()->bundleURL().path();
  ASSERT_NE(rebuilt, live);
  for (const char* unchanged : {"Resources/data.txt", "PlugIns/Share.appex/Share", "PlugIns/Share.appex/Info.plist"}) {
    SCOPED_TRACE(unchanged);
    EXPECT_NE(Inode(live + "/" + unchanged), 0u);
    EXPECT_EQ(Inode(rebuilt + "/" + unchanged), Inode(live + "/" + unchanged));
  }
  for (const char* changed : {"Resources/changed.txt", "Info.plist", "A"}) {
    SCOPED_TRACE(changed);
    EXPECT_NE(Inode(rebuilt + "/" + changed), Inode(live + "/" + changed));
    EXPECT_EQ(ReadFile(rebuilt + "/" + changed), ReadFile(delta.newVersion + "/" + changed));
  }
  EXPECT_FALSE(fs::exists(rebuilt + "/Resources/gone.txt"));
  EXPECT_FALSE(fs::exists(rebuilt + "/PlugIns/Old.appex"));
  EXPECT_EQ(Differences(Snapshot(live), before), std::vector<std::string>{});

  TNErrorRef error;
  ASSERT_TRUE(installable->finalizeInstallationWithError(&error)) << Described(error);
  ASSERT_TRUE(installable->lanvoraDictionariesWithError(&error)) << Described(error);
  installable.reset();
  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  EXPECT_EQ(LiveVersion(kApp), "2.0");
  EXPECT_EQ(Differences(Snapshot(installedBundle()), Snapshot(delta.newVersion), false), std::vector<std::string>{});
  EXPECT_EQ(Mode(installedBundle() + "/A"), 0755u);
  EXPECT_EQ(Counter(kPatchFailCounter), 0);
  EXPECT_EQ(Counter(kVerifyFailCounter), 0);
}

// Whichever stage after the patch fails, the installed app keeps every file
// byte for byte and by mode, and stays the live version. The installed
// extension's executable is not 0755, so postflight's mode change meets a
// file shared with it; in the verification row the installed extension is
// signed for another identifier, so verification takes the execute bits off
// the shared executable.
TEST_F(PatchTest, InstalledAppUnchangedWhenALaterStageFails) {
  PlistData wrongMetadata;
  ASSERT_TRUE(PlistEncodeXML(PlistValue(PlistDictionary{{"bundleVersion", "9.9"}}), &wrongMetadata, nullptr));
  struct Case {
    const char* what;
    Stage failing;
    int64_t code;
    PlistDictionary options;
    std::function<void()> fault;  // set before the stages run
    bool misSignedExtension;
  };
  const Case cases[] = {
      {"preflight after the patch", Stage::Preflight, 79, {{"SorvelMetadata", PlistValue(wrongMetadata)}}, {}, false},
      {"verification", Stage::Verification, 77, {}, {}, true},
      {"installation", Stage::Installation, 21, {}, [] { FailNthStep(HDMStep::CreateTemporary, 1); }, false},
      // The first container made: the new extension's data container.
      {"postflight", Stage::Postflight, 21, {}, [] { FailNthStep(HDMStep::CreateTemporary, 2); }, false},
      // The first move is the new extension's data container, the second the bundle container.
      {"finalize", Stage::Finalize, 22, {}, [] { FailNthStep(HDMStep::ReplaceMoveIntoPlace, 2); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDevice();
    SignedBundle first = AppVersion("1.0");
    if (c.misSignedExtension) {
      // Written into a live container as it is: its own install would refuse it.
      first.plugIns[0].signingIdentifier = "com.example.a.other";
      ASSERT_TRUE(installedApp(first));
    } else {
      installFirstVersion(first);
    }
    const std::string live = installedBundle();
    ASSERT_EQ(chmod((live + "/PlugIns/Share.appex/Share").c_str(), 0750), 0);
    const Tree before = Snapshot(live);
    SignedBundle second = AppVersion("2.0");
    Delta delta = MakeDelta(device(), live, second);
    auto installable = patch(delta, c.options);
    ASSERT_TRUE(installable);
    if (c.fault) c.fault();
    StagesRun run = RunAllStages(*installable);
    HDMContainerManager::defaultManager()->setTestHook(nullptr);
    EXPECT_EQ(run.failedStage, c.failing) << run.describe();
    if (run.error) {
      EXPECT_THAT(run.error, HasCode(c.code)) << run.describe();
    }
    installable.reset();
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();

    EXPECT_EQ(LiveVersion(kApp), "1.0");
    EXPECT_EQ(installedBundle(), live);
    EXPECT_EQ(Differences(Snapshot(live), before), std::vector<std::string>{});
    EXPECT_EQ(Mode(live + "/PlugIns/Share.appex/Share"), 0750u);
    EXPECT_EQ(TemporaryCount(kHDMAppBundleClass), 0u);
  }
}

// The failures of the patch step: code, message, legacy string and the
// failure counter (only a failed copy counts). None changes the installed
// app; the checks before the copy link nothing into the staging area.
TEST_F(PatchTest, PatchStepFailures) {
  struct Case {
    const char* what;
    PlistDictionary installedInfo;                   // over version 1's Info.plist
    std::function<void(const Delta&)> afterDelta;    // changes the delta or the installed app
    int64_t code;
    const char* legacy;
    std::function<std::string(const Delta&)> message;
    bool prefix;
    int64_t counted;
    bool linksNothing;
  };
  auto installedInfoPlist = [] { return LivePath(kHDMAppBundleClass, kApp) + "/A.app/Info.plist"; };
  const Case cases[] = {
      {"installed Info.plist unreadable", {},
       [&](const Delta&) { ASSERT_EQ(unlink(installedInfoPlist().c_str()), 0); }, 8, "PackagePatchFailed",
       [](const Delta&) { return std::string("Failed to get Info.plist hash for "); }, true, 0, true},
      {"installed supported devices hold a number",
       {{"SupportedDevices", PlistArray{PlistValue("Vela3,1"), PlistValue(5)}}}, {}, 87, "InvalidSupportedDevices",
       [](const Delta&) {
         return std::string("Existing app's SupportedDevices Info.plist key does not contain only string values.");
       },
       false, 0, true},
      {"manifest for another installed version", {},
       [](const Delta& d) { Rewrite(d.manifest, "\n1.0 1.0\n", "\n0.9 0.9\n"); }, 8, "PackagePatchFailed",
       [](const Delta& d) {
         return "Could not hardlink copy " + LivePath(kHDMAppBundleClass, kApp) + "/A.app to " + d.bundle +
                " with manifest " + d.manifest;
       },
       false, 1, false},
      {"a patch that does not apply", {},
       [](const Delta& d) { std::ofstream(d.bundle + "/Resources/changed.txt", std::ios::trunc) << "not a patch"; },
       8, "PackagePatchFailed", [](const Delta&) { return std::string("Could not hardlink copy "); }, true, 1, false},
      // The staged bundle object read the delta's Info.plist before the
      // patch: a delta must carry it whole.
      {"manifest patches Info.plist", {}, [](const Delta& d) { Rewrite(d.manifest, "\n-Info.plist\n", "\n^Info.plist\n"); },
       8, "PackagePatchFailed",
       [](const Delta& d) {
         return "Delta patch for com.example.a patches its Info.plist (manifest " + d.manifest +
                "); a delta must carry the whole Info.plist";
       },
       false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDevice();
    SignedBundle first = AppVersion("1.0");
    for (const auto& [key, value] : c.installedInfo) first.info.set(key, value);
    ASSERT_TRUE(installedApp(first));
    const std::string live = installedBundle();
    Delta delta = MakeDelta(device(), live, AppVersion("2.0"));
    auto installable = patch(delta);
    ASSERT_TRUE(installable);
    if (c.afterDelta) c.afterDelta(delta);
    const Tree before = Snapshot(live);
    const int64_t counted = Counter(kPatchFailCounter);

    TNErrorRef error;
    EXPECT_FALSE(installable->performPreflightWithError(&error));
    ExpectError(error, c.code, c.legacy, c.message(delta), c.prefix);
    EXPECT_EQ(Counter(kPatchFailCounter) - counted, c.counted);
    EXPECT_EQ(Differences(Snapshot(live), before), std::vector<std::string>{});
    if (c.linksNothing) {
      EXPECT_FALSE(fs::exists(delta.bundle + "/Resources/data.txt"));
    }
  }
}

// A delta that ships its Info.plist as a binary patch cannot even be opened
// as a bundle, so the installer refuses it when it looks for the package's
// bundles, before any installable is made or anything linked.
TEST_F(PatchTest, DeltaWithAPatchedInfoPlistIsNoBundle) {
  installFirstVersion();
  const Tree before = Snapshot(installedBundle());
  Delta delta = MakeDelta(device(), installedBundle(), AppVersion("2.0"), "--patch-info-plist");
  ASSERT_EQ(ReadFile(delta.bundle + "/Info.plist").substr(0, 8), "BSDIFF40");
  TNErrorRef error;
  EXPECT_FALSE(TNExecutableBundle::bundleForURL(URL::fileURL(delta.bundle, true), &error));
  ExpectError(error, 35, nullptr, "Failed to load Info.plist from bundle at path " + delta.bundle);
  EXPECT_FALSE(fs::exists(delta.bundle + "/Resources/data.txt"));
  EXPECT_EQ(Differences(Snapshot(installedBundle()), before), std::vector<std::string>{});
}

// An installed app without a supported-devices list is patched with a
// version-1 manifest too (no hash, no devices line).
TEST_F(PatchTest, VersionOneManifestWithoutSupportedDevices) {
  installFirstVersion();
  Delta delta = MakeDelta(device(), installedBundle(), AppVersion("2.0"), "--manifest-version 1");
  auto installable = patch(delta);
  ASSERT_TRUE(installable);
  TNErrorRef error;
  ASSERT_TRUE(installable->performPreflightWithError(&error)) << Described(error);
  EXPECT_EQ(Inode(delta.bundle + "/Resources/data.txt"), Inode(installedBundle() + "/Resources/data.txt"));
}

// The initialiser wants the installed app's container first, then a manifest.
TEST_F(PatchTest, InitialiserWantsAContainerAndAManifest) {
  installFirstVersion();
  Delta delta = MakeDelta(device(), installedBundle(), AppVersion("2.0"));
  auto bundle = open(delta.bundle);
  ASSERT_TRUE(bundle);
  struct Case {
    const char* what;
    bool container;
    bool manifest;
    const char* message;
  };
  const Case cases[] = {
      {"neither", false, false, "No installed app container supplied for patch update."},
      {"no container", false, true, "No installed app container supplied for patch update."},
      {"no manifest", true, false, "No manifest supplied for patch update."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TNErrorRef error;
    auto installable = TNInstallableBundlePatch::initWithBundle(
        bundle, URL::fileURL(delta.extracted, true), TNPackageFormatPayloadDirectory, {},
        c.manifest ? URL::fileURL(delta.manifest) : URL(), c.container ? InstalledBundleContainer(kApp) : nullptr,
        &error);
    EXPECT_FALSE(installable);
    ExpectError(error, 4, "", c.message);
    EXPECT_FALSE(TNInstallableBundlePatch::initWithBundle(bundle, URL::fileURL(delta.extracted, true),
                                                          TNPackageFormatPayloadDirectory, {},
                                                          c.manifest ? URL::fileURL(delta.manifest) : URL(),
                                                          c.container ? InstalledBundleContainer(kApp) : nullptr,
                                                          nullptr));
  }
}

// A patched bundle that fails verification is counted, unless the package
// is a developer's; the inherited error comes back unchanged.
TEST_F(PatchTest, VerificationFailureCounter) {
  installFirstVersion();
  struct Case {
    const char* what;
    std::optional<PlistValue> packageType;
    int64_t counted;
  };
  const Case cases[] = {
      {"no package type", std::nullopt, 1},
      {"customer", PlistValue("Customer"), 1},
      {"developer", PlistValue("Developer"), 0},
      {"not a string", PlistValue(7), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignedBundle second = AppVersion("2.0");
    second.signingIdentifier = "com.example.other";
    Delta delta = MakeDelta(device(), installedBundle(), second);
    PlistDictionary options;
    if (c.packageType) options.set("PackageType", *c.packageType);
    auto installable = patch(delta, options);
    ASSERT_TRUE(installable);
    const int64_t counted = Counter(kVerifyFailCounter);
    TNErrorRef error;
    ASSERT_TRUE(installable->performPreflightWithError(&error)) << Described(error);
    EXPECT_FALSE(installable->performVerificationWithError(&error));
    ASSERT_NE(error, nullptr);
    EXPECT_THAT(error, HasCode(77)) << Described(error);
    EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "MismatchedBundleIDSigningIdentifier"));
    EXPECT_EQ(Counter(kVerifyFailCounter) - counted, c.counted);
    EXPECT_EQ(LiveVersion(kApp), "1.0");
  }
}

}  // namespace
