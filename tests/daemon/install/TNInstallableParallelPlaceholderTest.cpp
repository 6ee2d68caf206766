// The parallel placeholder over signed fixture apps and the on-disk container
// manager: it lands in the installed app's live bundle container and then
// describes the installed app, whose bundle, containers, extension data and
// VPN sessions stay as they are; a second one replaces the first only once
// it is in place, so a failed move keeps the first.
#include <sys/stat.h>

#include "daemon/install/TNInstallableParallelPlaceholder.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/vpn/VPNSessionControl.h"
#include "tests/PlistLookupSupport.h"
#include "tests/daemon/install/DeltaTestSupport.h"

using namespace plist_lookup;

namespace fs = std::filesystem;

namespace {

using namespace installable_test;
using namespace install_state;
using namespace delta_test;

const PlistDictionary kPlaceholderOptions{{"PackageType", "Placeholder"}};

// The placeholder package of the layout, with a file of its own (name, content).
SignedBundle Placeholder(SignedBundle layout, const std::string& file) {
  PlistData entitlements;
  EXPECT_TRUE(PlistEncodeXML(PlistValue(PlistDictionary{}), &entitlements, nullptr));
  layout.files.push_back({"PlaceholderEntitlements.plist", std::string(entitlements.begin(), entitlements.end())});
  layout.files.push_back({file, file + "\n"});
  return layout;
}

// The entries of a directory, but the container manager's own.
std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec))
    if (entry.path().filename() != hdm::kMetadataFileName) names.insert(entry.path().filename().string());
  return names;
}

// A parallel placeholder whose final rename into the placeholder directory
// fails, as a full disk or a fault would make it.
class FailingFinalRename : public TNInstallableParallelPlaceholder {
 public:
  using TNInstallableParallelPlaceholder::TNInstallableParallelPlaceholder;

 protected:
  bool _moveItemAtURL(const URL& from, const URL& to, TNErrorRef* error) override {
    if (from.path().ends_with(".incoming") && to.lastPathComponent() == kTNParallelPlaceholderDirectoryName) {
      *error = TNError::posix(EIO, "rename");
      return false;
    }
    return TNInstallableParallelPlaceholder::_moveItemAtURL(from, to, error);
  }
};

class ParallelPlaceholderTest : public InstallableBundleTest {
 protected:
  void SetUp() override {
    InstallableBundleTest::SetUp();
    VPNSessionResetForTesting();
  }
  void TearDown() override {
    VPNSessionResetForTesting();
    InstallableBundleTest::TearDown();
  }
  template <typename Installable = TNInstallableParallelPlaceholder>
  std::shared_ptr<Installable> parallel(const SignedBundle& layout) {
    auto bundle = open(device().write(layout));
    if (!bundle) return nullptr;
    auto existing = InstalledBundleContainer(layout.identifier);
    EXPECT_TRUE(existing);
    auto installable = std::make_shared<Installable>(
        bundle, bundle->bundleParentDirectoryURL(), TNPackageFormatPayloadDirectory, kPlaceholderOptions, existing);
    installable->setProgressBlock([this](const std::string& status, uint32_t percent) {
      progress_.emplace_back(status, percent);
    });
    return installable;
  }
  // The app at 1.0 with a first parallel placeholder beside it (holding
  // "first.txt"), and a second one (holding "second.txt") run up to its
  // installation stage.
  template <typename Installable = TNInstallableParallelPlaceholder>
  void secondPlaceholderBeforeItsInstallation(std::shared_ptr<Installable>* second) {
    ASSERT_TRUE(install(AppVersion("1.0")).succeeded());
    {
      auto first = parallel(Placeholder(AppVersion("2.0"), "first.txt"));
      ASSERT_TRUE(first);
      StagesRun run = RunAllStages(*first);
      ASSERT_TRUE(run.succeeded()) << run.describe();
    }
    *second = parallel<Installable>(Placeholder(AppVersion("2.0"), "second.txt"));
    ASSERT_TRUE(*second);
    StagesRun run = RunAllStages(**second, Stage::Verification);
    ASSERT_TRUE(run.succeeded()) << run.describe();
  }
  static size_t Temporaries() {
    size_t n = 0;
    for (HDMContainerClass cls : {kHDMAppBundleClass, kHDMAppDataClass, kHDMExtaraPluginDataClass})
      n += TemporaryCount(cls);
    return n;
  }
};

// Installed twice beside the app, the second placeholder's contents are all
// that "com.corvane.tavrin.placeholder" holds. After each installation stage
// the installable is the installed app in its own container; no container
// was created, the app's bundle and data stay where and as they were, and
// the records describe the installed app and its extensions.
TEST_F(ParallelPlaceholderTest, ReplacesTheEarlierOneAndLeavesTheAppAsItIs) {
  StagesRun full = install(AppVersion("1.0"));
  ASSERT_TRUE(full.succeeded()) << full.describe();
  WriteMarker(kHDMAppDataClass, kApp, "app data");
  const std::string container = LivePath(kHDMAppBundleClass, kApp);
  const std::string data = LivePath(kHDMAppDataClass, kApp);
  const std::string shareData = LivePath(kHDMExtaraPluginDataClass, "com.example.a.share");
  ASSERT_FALSE(shareData.empty());
  // Modes a full install's postflight would set, and this one must leave.
  for (const std::string& executable : {container + "/A.app/A", container + "/A.app/PlugIns/Share.appex/Share"})
    ASSERT_EQ(chmod(executable.c_str(), 0644), 0) << executable;
  const Tree app = Snapshot(container + "/A.app");
  const std::string directory = container + "/" + kTNParallelPlaceholderDirectoryName;

  for (const char* file : {"first.txt", "second.txt"}) {
    SCOPED_TRACE(file);
    progress_.clear();
    auto installable = parallel(Placeholder(AppVersion("2.0"), file));
    ASSERT_TRUE(installable);
    const auto existing = installable->existingBundleContainer();
    StagesRun run = RunAllStages(*installable, Stage::Installation);
    ASSERT_TRUE(run.succeeded()) << run.describe();
    EXPECT_EQ(installable->bundle(), existing->bundle());
    EXPECT_EQ(installable->bundle()->bundleURL().path(), container + "/A.app");
    EXPECT_EQ(installable->bundleContainer(), existing);
    ASSERT_TRUE(installable->pluginBundles());
    EXPECT_EQ(installable->pluginBundles()->size(), 2u);  // the installed app's "Share" and "Old"

    TNErrorRef error;
    ASSERT_TRUE(installable->postFlightInstallationWithError(&error)) << Described(error);
    ASSERT_TRUE(installable->finalizeInstallationWithError(&error)) << Described(error);
    std::optional<PlistArray> records = installable->lanvoraDictionariesWithError(&error);
    ASSERT_TRUE(records) << Described(error);
    run.records = *records;
    EXPECT_EQ(progress_.back(), std::make_pair(std::string("GeneratingApplicationMap"), 90u));
    EXPECT_EQ(std::count(progress_.begin(), progress_.end(), std::make_pair(std::string("CreatingContainer"), 50u)), 0);
    ASSERT_EQ(run.records.size(), 3u);
    EXPECT_EQ(StringAt(run.records[0], {"ZCBundleIdentifier"}), kApp);
    installable.reset();
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();

    EXPECT_TRUE(fs::exists(directory + "/Info.plist"));
    EXPECT_TRUE(fs::exists(directory + "/PlaceholderEntitlements.plist"));
    EXPECT_EQ(fs::exists(directory + "/first.txt"), std::string(file) == "first.txt");
    EXPECT_TRUE(fs::exists(directory + "/" + file));
    EXPECT_EQ(Names(container), (std::set<std::string>{"A.app", kTNParallelPlaceholderDirectoryName}));
    EXPECT_EQ(Temporaries(), 0u);
    EXPECT_EQ(LivePath(kHDMAppBundleClass, kApp), container);
    EXPECT_EQ(LiveVersion(kApp), "1.0");
    EXPECT_EQ(Differences(Snapshot(container + "/A.app"), app), std::vector<std::string>{});
    EXPECT_EQ(LivePath(kHDMAppDataClass, kApp), data);
    EXPECT_EQ(Marker(kHDMAppDataClass, kApp), "app data");
    EXPECT_EQ(LivePath(kHDMExtaraPluginDataClass, "com.example.a.share"), shareData);
  }
}

// A move that fails leaves the earlier placeholder where it was, and the
// error names the move.
TEST_F(ParallelPlaceholderTest, FailedMoveKeepsTheEarlierOne) {
  std::shared_ptr<TNInstallableParallelPlaceholder> second;
  ASSERT_NO_FATAL_FAILURE(secondPlaceholderBeforeItsInstallation(&second));
  const std::string container = LivePath(kHDMAppBundleClass, kApp);
  const std::string directory = container + "/" + kTNParallelPlaceholderDirectoryName;
  const std::string staged = second->bundle()->bundleURL().path();
  fs::remove_all(staged);  // nothing left to move
  TNErrorRef error;
  EXPECT_FALSE(second->performInstallationWithError(&error));
  ExpectError(error, 20, "ApplicationMoveFailed",
              "Could not move " + URL::fileURL(staged, true).description() + " to " +
                  URL::fileURL(directory, true).description(),
              true);
  EXPECT_TRUE(fs::exists(directory + "/first.txt"));
  EXPECT_TRUE(fs::exists(directory + "/Info.plist"));
  EXPECT_EQ(Names(container), (std::set<std::string>{"A.app", kTNParallelPlaceholderDirectoryName}));
}

// When the new placeholder cannot take the directory's name, the earlier one
// is put back where it was and nothing of the attempt is left beside it.
TEST_F(ParallelPlaceholderTest, FailedFinalRenamePutsTheEarlierOneBack) {
  std::shared_ptr<FailingFinalRename> second;
  ASSERT_NO_FATAL_FAILURE(secondPlaceholderBeforeItsInstallation(&second));
  const std::string container = LivePath(kHDMAppBundleClass, kApp);
  const std::string directory = container + "/" + kTNParallelPlaceholderDirectoryName;
  TNErrorRef error;
  EXPECT_FALSE(second->performInstallationWithError(&error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 20));
  EXPECT_TRUE(fs::exists(directory + "/first.txt")) << "the earlier placeholder was not put back";
  EXPECT_FALSE(fs::exists(directory + "/second.txt"));
  EXPECT_EQ(Names(container), (std::set<std::string>{"A.app", kTNParallelPlaceholderDirectoryName}));
}

// A parallel placeholder beside an installed VPN plug-in leaves its sessions
// running and its containers where they were.
TEST_F(ParallelPlaceholderTest, LeavesTheVPNPluginsSessionsRunning) {
  const std::string tunnel = "com.example.tunnel";
  SignedBundle plugin{.name = "Tunnel.vpnplugin", .identifier = tunnel,
                      .entitlements = PlistDictionary{{"application-identifier", std::string(signed_test::kTeam) + "." +
                                                                                     tunnel},
                                                      {"com.corvane.networking.vpn.configuration", true}}};
  ASSERT_TRUE(install(plugin).succeeded());
  VPNSessionStartForTesting(tunnel);
  const std::string container = LivePath(kHDMVPNPluginBundleClass, tunnel);
  const std::string data = LivePath(kHDMVPNPluginDataClass, tunnel);
  auto installable = parallel(Placeholder(plugin, "placeholder.txt"));
  ASSERT_TRUE(installable);
  StagesRun run = RunAllStages(*installable);
  ASSERT_TRUE(run.succeeded()) << run.describe();
  installable.reset();
  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  EXPECT_TRUE(VPNSessionStopCallsForTesting().empty());
  EXPECT_EQ(VPNSessionCountForTesting(tunnel), 1u);
  EXPECT_EQ(LivePath(kHDMVPNPluginBundleClass, tunnel), container);
  EXPECT_EQ(LivePath(kHDMVPNPluginDataClass, tunnel), data);
  EXPECT_TRUE(fs::exists(container + "/" + kTNParallelPlaceholderDirectoryName + "/placeholder.txt"));
}

}  // namespace
