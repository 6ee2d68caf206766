// VPN plug-ins on the way out: an app's own plug-ins have their sessions
// stopped before their containers go, a plug-in of another signer and team
// that the app merely names is left alone, and a stop that does not answer
// keeps the app installed. The app and plug-ins are signed by tn-sign with
// the fixture certificates.
#include <filesystem>

#include "platform/plist/PlistSerialization.h"
#include "tests/daemon/uninstall/UninstallTestSupport.h"
#include "tests/platform/KSVFixtures.h"

using namespace installed_app;
using namespace uninstalltest;

namespace {

constexpr const char* kApp = "com.example.vpnapp";
constexpr const char* kOwnPlugin = "com.example.vpnapp.tunnel";
constexpr const char* kForeignPlugin = "com.othervendor.tunnel";

// A signer of the fixtures: the certificate and the team the application
// identifier names.
struct Signer {
  const char* certificate;  // a leaf of the platform authority; nullptr: ad hoc
  const char* team;         // application-identifier prefix; nullptr: none
};
constexpr Signer kPlatform{"platform-leaf", "TEAMA"};
constexpr Signer kPlatformOtherTeam{"platform-leaf", "TEAMB"};
constexpr Signer kOtherSignerSameTeam{"two-orgs-leaf", "TEAMA"};
constexpr Signer kOtherSignerOtherTeam{"two-orgs-leaf", "TEAMB"};
constexpr Signer kAdHoc{nullptr, "TEAMA"};

BundleHook SignedBy(Signer signer, std::string identifier) {
  return [signer, identifier](const std::string& bundlePath) {
    const std::string& fx = ksvtest::fixtures();
    std::string entitlements = bundlePath + ".entitlements.plist";
    PlistDictionary values;
    if (signer.team) values.set("application-identifier", std::string(signer.team) + "." + identifier);
    ASSERT_TRUE(PlistWriteFile(PlistValue(values), entitlements, PlistFormat::XML, nullptr));
    std::string command = std::string(TN_BINARY_DIR) + "/tools/tn-sign --bundle " + bundlePath + " --identifier " +
                          identifier + " --entitlements " + entitlements;
    if (signer.certificate)
      command += " --cert " + fx + "/certs/" + signer.certificate + ".pem --key " + fx + "/certs/" +
                 signer.certificate + ".key";
    ASSERT_EQ(ksvtest::run(command + " >/dev/null"), "");
    std::filesystem::remove(entitlements);
  };
}

class TNUninstallerVPNTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KSV_REQUIRE_FIXTURES();
    ResetStandIns();
    PrepareDeviceRoot();
  }
  void TearDown() override {
    ResetStandIns();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  // The app signed by appSigner with one plug-in of its own and one signed by
  // pluginSigner, both named in its Info.plist and each with a session.
  void InstallAppWithPlugins(Signer appSigner, Signer ownSigner, Signer otherSigner) {
    AppSpec app{kApp};
    app.executableSource = ksvtest::fixtures() + "/bin/linker-arm64";
    app.prepare = SignedBy(appSigner, kApp);
    app.vpnPlugins = {VPNPluginSpec{kOwnPlugin, SignedBy(ownSigner, kOwnPlugin)}};
    app.namedVPNPlugins = {kForeignPlugin};
    InstallVPNPlugin(VPNPluginSpec{kForeignPlugin, SignedBy(otherSigner, kForeignPlugin)}, app.executableSource);
    Install(app);
    VPNSessionStartForTesting(kOwnPlugin);
    VPNSessionStartForTesting(kForeignPlugin);
  }

  ksvtest::DeviceRootWithAnchors root_;
};

// Whether a plug-in belongs to the app: the same signer, or the same team
// under another signer; never for another signer of another team, nor when
// either side is ad hoc.
TEST_F(TNUninstallerVPNTest, OwnershipOfNamedPlugins) {
  struct Case {
    const char* name;
    Signer app, plugin;
    bool owned;
  } cases[] = {
      {"same signer, same team", kPlatform, kPlatform, true},
      {"same signer, other team", kPlatform, kPlatformOtherTeam, true},
      {"other signer, same team", kPlatform, kOtherSignerSameTeam, true},
      {"other signer, other team", kPlatform, kOtherSignerOtherTeam, false},
      {"ad hoc plug-in", kPlatform, kAdHoc, false},
      {"ad hoc app", kAdHoc, kAdHoc, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksvtest::DeviceRootWithAnchors root;
    PrepareDeviceRoot();
    VPNSessionResetForTesting();
    // Both plug-ins signed alike: the named one decides.
    AppSpec app{kApp};
    app.executableSource = ksvtest::fixtures() + "/bin/linker-arm64";
    app.prepare = SignedBy(c.app, kApp);
    app.namedVPNPlugins = {kForeignPlugin};
    InstallVPNPlugin(VPNPluginSpec{kForeignPlugin, SignedBy(c.plugin, kForeignPlugin)}, app.executableSource);
    Install(app);
    VPNSessionStartForTesting(kForeignPlugin);

    auto uninstaller = Uninstall({kApp});
    EXPECT_FALSE(HasContainer(kHDMAppBundleClass, kApp));
    EXPECT_EQ(HasContainer(kHDMVPNPluginBundleClass, kForeignPlugin), !c.owned);
    EXPECT_EQ(HasUserData(kHDMVPNPluginDataClass, kForeignPlugin), !c.owned);
    EXPECT_EQ(VPNSessionCountForTesting(kForeignPlugin), c.owned ? 0u : 1u);
    std::vector<std::string> receipt = {kApp};
    if (c.owned) receipt.push_back(kForeignPlugin);
    EXPECT_EQ(ReceiptIdentifiers(*uninstaller), receipt);
    EXPECT_EQ(Listed(kForeignPlugin), c.owned);
  }
}

// The app's own plug-in: its sessions are stopped, and the stop has answered,
// before any container is handed for deletion; it leaves with the app. The
// other vendor's plug-in the app names keeps its sessions and containers.
TEST_F(TNUninstallerVPNTest, OwnPluginStoppedBeforeItsContainersGo) {
  InstallAppWithPlugins(kPlatform, kPlatform, kOtherSignerOtherTeam);
  std::vector<VPNSessionStopCall> callsAtDeletion;
  bool recorded = false;
  HDMContainerManager::defaultManager()->setTestHook([&](HDMStep step) -> TNErrorRef {
    if (step == HDMStep::Detach && !recorded) {
      callsAtDeletion = VPNSessionStopCallsForTesting();
      recorded = true;
    }
    return nullptr;
  });
  auto uninstaller = Uninstall({kApp});

  ASSERT_EQ(callsAtDeletion.size(), 1u);
  EXPECT_EQ(callsAtDeletion[0].pluginType, kOwnPlugin);
  EXPECT_EQ(callsAtDeletion[0].sessionsStopped, 1u);
  EXPECT_TRUE(callsAtDeletion[0].answered);
  EXPECT_EQ(ReceiptIdentifiers(*uninstaller), (std::vector<std::string>{kApp, kOwnPlugin}));
  for (HDMContainerClass c : {kHDMAppBundleClass, kHDMAppDataClass})
    EXPECT_FALSE(HasContainer(c, kApp)) << c;
  for (HDMContainerClass c : {kHDMVPNPluginBundleClass, kHDMVPNPluginDataClass})
    EXPECT_FALSE(HasContainer(c, kOwnPlugin)) << c;
  EXPECT_TRUE(HasContainer(kHDMVPNPluginBundleClass, kForeignPlugin));
  EXPECT_TRUE(HasUserData(kHDMVPNPluginDataClass, kForeignPlugin));
  EXPECT_EQ(VPNSessionCountForTesting(kForeignPlugin), 1u);
  EXPECT_TRUE(Listed(kApp) && Listed(kOwnPlugin));
}

// Removing user data only purges the app's own plug-in's data, not the data
// of a plug-in it merely names.
TEST_F(TNUninstallerVPNTest, UserDataOnlySparesOtherVendorsData) {
  InstallAppWithPlugins(kPlatform, kPlatform, kOtherSignerOtherTeam);
  auto uninstaller = Uninstall({kApp}, PlistDictionary{{kTNUninstallUserDataOnlyKey, true}});
  EXPECT_EQ(LogSteps(kApp).back(), kTNUninstallUserStuffScenario + std::string("/End/YES"));
  EXPECT_FALSE(HasUserData(kHDMAppDataClass, kApp));
  EXPECT_FALSE(HasUserData(kHDMVPNPluginDataClass, kOwnPlugin));
  EXPECT_TRUE(HasUserData(kHDMVPNPluginDataClass, kForeignPlugin));
  EXPECT_TRUE(VPNSessionStopCallsForTesting().empty());
}

// A stop that is not answered in time keeps the whole app in place, reported
// as not done; the late answer harms nothing.
TEST_F(TNUninstallerVPNTest, UnansweredStopKeepsTheApp) {
  InstallAppWithPlugins(kPlatform, kPlatform, kOtherSignerOtherTeam);
  VPNSessionHoldAnswersForTesting(true);
  TNUninstaller::setWaitLimitForTesting(std::chrono::nanoseconds(0));
  ScopedLogCapture log;
  auto uninstaller = Uninstall({kApp});
  EXPECT_TRUE(ReceiptIdentifiers(*uninstaller).empty());
  EXPECT_EQ(LogSteps(kApp).back(), kTNUninstallApplicationScenario + std::string("/End/NO"));
  EXPECT_TRUE(Logged(log, "Timed out after 0 seconds waiting for the sessions of VPN plugin " + std::string(kOwnPlugin) +
                           " to stop; its app is not removed"));
  EXPECT_TRUE(HasContainer(kHDMAppBundleClass, kApp));
  EXPECT_TRUE(HasContainer(kHDMVPNPluginBundleClass, kOwnPlugin));
  EXPECT_FALSE(Listed(kApp));
  EXPECT_EQ(DeletionNotificationCount(), 0u);
  VPNSessionHoldAnswersForTesting(false);
}

}  // namespace
