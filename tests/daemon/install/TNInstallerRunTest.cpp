// Whole install runs over signed packages, staged by the real helper program
// and installed through the on-disk container manager: a new install and an
// upgrade that keeps the app's data, with the receipt, the progress and the
// transaction log; an upgrade by delta patch; an app with an extension
// beside a VPN plug-in; a
// downgrade of a built-in app refused; a blacklisted package refused without
// touching the running app; placeholders and the demotion to one; and what
// is left after a failure at each stage, a stage that fails without an error
// or throws, and a second installable that fails after the first one.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "daemon/install/TNInstallableBundle.h"
#include "library/base/installation_locks.h"
#include "library/base/TNErrors.h"
#include "platform/installlog/InstallTransactionLog.h"
#include "tests/PlistLookupSupport.h"
#include "tests/daemon/install/DeltaTestSupport.h"
#include "tests/daemon/install/InstallStateSupport.h"
#include "tests/daemon/install/InstallTestSupport.h"
#include "tests/daemon/install/InstallableBundleTestSupport.h"
#include "tests/helper/HelperProcessSupport.h"

using namespace plist_lookup;

namespace fs = std::filesystem;

namespace installtest {
namespace {

using installable_test::Stage;
using installable_test::StageName;
using namespace install_state;
using signed_test::ExtensionInfo;
using signed_test::SignedBundle;

constexpr const char* kApp = "com.example.a";
constexpr const char* kTunnel = "com.example.tunnel";
constexpr const char* kBlacklisted = "com.corvane.Vimaro6Updater";
constexpr const char* kRunEnded = "TestRunEnded";

PlistDictionary Entitlements(const std::string& identifier, PlistDictionary more = {}) {
  PlistDictionary entitlements{{"application-identifier", std::string(signed_test::kTeam) + "." + identifier}};
  for (const auto& [key, value] : more) entitlements.set(key, value);
  return entitlements;
}

// An app at a version, with one app extension.
SignedBundle AppVersion(const char* version, const std::string& identifier = kApp) {
  SignedBundle app{.name = "A.app", .identifier = identifier, .entitlements = Entitlements(identifier),
                   .info = PlistDictionary{{"ZCBundleVersion", version}}};
  app.plugIns.push_back({.name = "Share.appex", .identifier = identifier + ".share",
                         .info = ExtensionInfo(signed_test::kPlainExtensionPoint)});
  return app;
}

SignedBundle VPNPlugin() {
  return SignedBundle{.name = "Tunnel.vpnplugin", .identifier = kTunnel,
                      .entitlements = Entitlements(kTunnel, {{"com.corvane.networking.vpn.configuration", true}})};
}

// The app as a placeholder: the same bundle with the entitlements a
// placeholder carries instead of a signed executable's.
SignedBundle Placeholder(const char* version) {
  SignedBundle app = AppVersion(version);
  PlistData entitlements;
  EXPECT_TRUE(PlistEncodeXML(PlistValue(PlistDictionary()), &entitlements, nullptr));
  app.files.push_back({"PlaceholderEntitlements.plist", std::string(entitlements.begin(), entitlements.end())});
  return app;
}

// How an injected fault shows itself at a stage.
enum class Fault { Error, NoError, Throw, NoRecords };

// The installable the installer chose, failing at one stage. The records
// stage fails after the real one has run (the app is then live); every other
// stage fails instead of running.
class FaultyInstallable : public TNInstallableBundle {
 public:
  FaultyInstallable(const TNInstallableBundle& chosen, Stage stage, Fault fault)
      : TNInstallableBundle(chosen.executableBundle(), chosen.stagingRootURL(), chosen.packageFormat(),
                            chosen.userOptions(), chosen.existingBundleContainer()),
        stage_(stage), fault_(fault) {}

  bool performPreflightWithError(TNErrorRef* e) override {
    return passes(Stage::Preflight, e) && TNInstallableBundle::performPreflightWithError(e);
  }
  bool performVerificationWithError(TNErrorRef* e) override {
    return passes(Stage::Verification, e) && TNInstallableBundle::performVerificationWithError(e);
  }
  bool performInstallationWithError(TNErrorRef* e) override {
    return passes(Stage::Installation, e) && TNInstallableBundle::performInstallationWithError(e);
  }
  bool postFlightInstallationWithError(TNErrorRef* e) override {
    return passes(Stage::Postflight, e) && TNInstallableBundle::postFlightInstallationWithError(e);
  }
  bool finalizeInstallationWithError(TNErrorRef* e) override {
    return passes(Stage::Finalize, e) && TNInstallableBundle::finalizeInstallationWithError(e);
  }
  std::optional<PlistArray> lanvoraDictionariesWithError(TNErrorRef* e) override {
    std::optional<PlistArray> records = TNInstallableBundle::lanvoraDictionariesWithError(e);
    if (records && stage_ == Stage::Records && fault_ == Fault::NoRecords) return PlistArray{};
    if (!records || !passes(Stage::Records, e)) return std::nullopt;
    return records;
  }

  static TNErrorRef injected() {
    static const TNErrorRef error = TNError::make("TNTestErrorDomain", 99, {{kLocalizedDescriptionKey, "injected"}});
    return error;
  }

 private:
  bool passes(Stage stage, TNErrorRef* error) const {
    if (stage != stage_ || fault_ == Fault::NoRecords) return true;
    if (fault_ == Fault::Throw) throw TNException("TNTestException", std::string("thrown in ") + StageName(stage));
    if (fault_ == Fault::Error) TNSetError(error, injected());
    return false;
  }

  Stage stage_;
  Fault fault_;
};

// An installer whose chosen installables are replaced before they run.
class InterceptingInstaller : public TNInstaller {
 public:
  using Replace = std::function<std::shared_ptr<TNInstallable>(const std::shared_ptr<TNInstallable>&)>;
  InterceptingInstaller(URL url, PlistDictionary options, std::shared_ptr<TNClientConnection> client, Replace replace)
      : TNInstaller(std::move(url), std::move(options), std::move(client)), replace_(std::move(replace)) {}
  bool _discoverOrderedInstallablesWithError(TNErrorRef* error) override {
    if (!TNInstaller::_discoverOrderedInstallablesWithError(error)) return false;
    std::vector<std::shared_ptr<TNInstallable>> replaced;
    for (const auto& installable : *orderedInstallables()) replaced.push_back(replace_(installable));
    setOrderedInstallables(std::move(replaced));
    return true;
  }

 private:
  Replace replace_;
};

InterceptingInstaller::Replace FailAt(Stage stage, Fault fault) {
  return [stage, fault](const std::shared_ptr<TNInstallable>& chosen) -> std::shared_ptr<TNInstallable> {
    auto bundle = std::dynamic_pointer_cast<TNInstallableBundle>(chosen);
    EXPECT_TRUE(bundle);
    return std::make_shared<FaultyInstallable>(*bundle, stage, fault);
  };
}

// One "Install" entry of the transaction log.
struct Step {
  std::string scenario, description, identifier;
  bool success;
  bool operator==(const Step&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Step& s) {
  return out << s.scenario << " " << s.description << " " << s.identifier << (s.success ? " YES" : " NO");
}

using Reports = std::vector<std::pair<std::string, uint64_t>>;

struct RunResult {
  bool succeeded = false;
  TNErrorRef error;
  std::optional<PlistDictionary> receipt;
  Reports progress;
  std::vector<Step> steps;  // the run's "Install" entries of the transaction log
  std::string describe() const { return error ? error->description() : "(no error)"; }
  std::vector<std::string> recordIdentifiers() const {
    std::vector<std::string> identifiers;
    const PlistArray* records = receipt ? receipt->array(kTNInstallResultInstalledAppInfoArrayKey) : nullptr;
    for (const PlistValue& record : records ? *records : PlistArray{})
      identifiers.push_back(StringOrNone(record, {"ZCBundleIdentifier"}));
    return identifiers;
  }
};

class InstallRunTest : public helpertest::HelperProcessTest {
 protected:
  void SetUp() override {
    KSV_REQUIRE_FIXTURES();
    TN_REQUIRE_ROOT();
    device_ = std::make_unique<signed_test::SignedDevice>();
    HelperProcessTest::SetUp();
    VitrelSetModeForTesting(VitrelTestMode::Grant);
    inbox_ = TNDevicePath("/private/var/mobile/Media/PublicStaging");
    fs::create_directories(inbox_);
  }
  void TearDown() override {
    if (auto manager = HDMContainerManager::defaultManager()) {
      manager->setTestHook(nullptr);
      manager->waitForPendingWorkForTesting();
    }
    HelperProcessTest::TearDown();
    device_.reset();
  }

  // A "Payload" directory package of the bundles in the client's inbox.
  std::string payloadPackage(const std::vector<SignedBundle>& bundles) {
    std::string item = inbox_ + "/Package" + std::to_string(next_++);
    for (const SignedBundle& bundle : bundles) signed_test::WriteSignedBundle(bundle, item + "/Payload");
    return item;
  }
  // The same as a zip archive made by zip.
  std::string zipPackage(const std::vector<SignedBundle>& bundles) {
    std::string tree = payloadPackage(bundles);
    std::string archive = tree + ".zip";
    EXPECT_EQ(system(("cd " + tree + " && zip -qry " + archive + " Payload").c_str()), 0);
    fs::remove_all(tree);
    return archive;
  }

  // Installs the item through a fresh client connection; with replace, the
  // chosen installables are replaced before they run.
  RunResult install(const std::string& item, const PlistDictionary& options = {},
                    InterceptingInstaller::Replace replace = nullptr) {
    ClientPair pair;
    size_t logged = InstallTransactionLogReadEntries().size();
    URL url = URL::fileURL(item, fs::is_directory(item));
    std::shared_ptr<TNInstaller> installer =
        replace ? std::make_shared<InterceptingInstaller>(url, options, pair.connection, replace)
                : TNInstaller::installerForURL(url, options, pair.connection);
    RunResult result;
    result.succeeded = installer->performInstallationWithError(&result.error);
    EXPECT_EQ(result.succeeded, result.error == nullptr) << result.describe();
    result.receipt = installer->receipt();
    finish(pair, result, logged);
    return result;
  }
  // The progress up to now and the transaction-log entries from logged on.
  static void finish(ClientPair& pair, RunResult& result, size_t logged) {
    pair.connection->sendProgressWithStatus(kRunEnded);
    Reports reports = pair.recorder->waitForStatus(kRunEnded);
    result.progress.assign(reports.begin(), reports.end() - 1);
    std::vector<InstallTransactionLogEntry> entries = InstallTransactionLogReadEntries();
    for (size_t i = logged; i < entries.size(); ++i) {
      const InstallTransactionLogEntry& e = entries[i];
      EXPECT_EQ(e.step, 0u);
      if (e.scenario.starts_with("Install"))
        result.steps.push_back({e.scenario, e.description, e.bundleIdentifier, e.success});
    }
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  }

  // Whatever the run's outcome: the staging root is empty, no identifier is
  // locked, no termination assertion is held and no temporary container is left.
  void expectReleased() {
    std::string stagingRoot = TNGlobalConfiguration::sharedInstance()->stagingRoot().path();
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(stagingRoot, ec)) << stagingRoot;
    EXPECT_EQ(TNInstallationLocksSnapshotForTesting().identifierWriterCount, 0);
    EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
    for (HDMContainerClass contentClass : {kHDMAppBundleClass, kHDMAppDataClass, kHDMExtaraPluginDataClass,
                                           kHDMVPNPluginBundleClass, kHDMVPNPluginDataClass})
      EXPECT_EQ(TemporaryCount(contentClass), 0u) << contentClass;
  }

  static bool LivePlaceholder(const std::string& identifier) {
    auto container = TNBundleContainer::appBundleContainerWithIdentifier(identifier, false, nullptr, nullptr);
    return container && container->bundle() && container->bundle()->isPlaceholder();
  }

  std::unique_ptr<signed_test::SignedDevice> device_;
  std::string inbox_;
  int next_ = 0;
};

const Reports kFullProgress = {{"CreatingStagingDirectory", 5}, {"ExtractingPackage", 15},
                               {"InspectingPackage", 20},       {"TakingInstallLock", 20},
                               {"PreflightingApplication", 30}, {"VerifyingApplication", 40},
                               {"CreatingContainer", 50},       {"InstallingApplication", 60},
                               {"PostflightingApplication", 70}, {"SandboxingApplication", 80},
                               {"GeneratingApplicationMap", 90}};

// A new install from a zip archive: the receipt holds the records of the app
// and its extension, the client sees every step in order, the transaction
// log has the run's "Begin" and "End", the timings are logged. An upgrade
// from a "Payload" directory then replaces the app and keeps its data.
TEST_F(InstallRunTest, NewInstallThenUpgradeKeepingData) {
  ScopedLogCapture log;
  RunResult first = install(zipPackage({AppVersion("1.0")}));
  ASSERT_TRUE(first.succeeded) << first.describe();
  ASSERT_TRUE(first.receipt);
  EXPECT_EQ(first.receipt->keys(), std::vector<std::string>{"InstalledAppInfoArray"});
  EXPECT_EQ(first.recordIdentifiers(), (std::vector<std::string>{kApp, "com.example.a.share"}));
  const PlistArray* records = first.receipt->array(kTNInstallResultInstalledAppInfoArrayKey);
  ASSERT_TRUE(records && !records->empty());
  const PlistValue& record = records->front();
  EXPECT_EQ(StringAt(record, {"BundleContainer"}), LivePath(kHDMAppBundleClass, kApp));
  EXPECT_EQ(StringAt(record, {"Container"}), LivePath(kHDMAppDataClass, kApp));
  EXPECT_EQ(first.progress, kFullProgress);
  EXPECT_EQ(first.steps, (std::vector<Step>{{"Install (New)", "Begin", kApp, true}, {"Install (New)", "End", kApp, true}}));
  EXPECT_TRUE(log.contains("Installing <TNInstallableBundle ID=com.example.a; Version=1.0, ShortVersion=(null)>"));
  EXPECT_TRUE(filetest::logHas(log, "Install Successful; Staging: "));
  EXPECT_EQ(LiveVersion(kApp), "1.0");
  expectReleased();

  WriteMarker(kHDMAppDataClass, kApp, "app data");
  WriteMarker(kHDMExtaraPluginDataClass, "com.example.a.share", "extension data");
  const std::string oldContainer = LivePath(kHDMAppBundleClass, kApp);
  RunResult upgrade = install(payloadPackage({AppVersion("2.0")}));
  ASSERT_TRUE(upgrade.succeeded) << upgrade.describe();
  EXPECT_EQ(upgrade.steps,
            (std::vector<Step>{{"Install (Upgrade)", "Begin", kApp, true}, {"Install (Upgrade)", "End", kApp, true}}));
  EXPECT_EQ(LiveVersion(kApp), "2.0");
  EXPECT_FALSE(fs::exists(oldContainer));
  EXPECT_EQ(Marker(kHDMAppDataClass, kApp), "app data");
  EXPECT_EQ(Marker(kHDMExtaraPluginDataClass, "com.example.a.share"), "extension data");
  EXPECT_EQ(upgrade.recordIdentifiers(), (std::vector<std::string>{kApp, "com.example.a.share"}));
  expectReleased();
}

// A delta package against the installed app: the bundle rebuilt from the
// installed app and the delta's files is installed as an upgrade, with the
// patch step in the progress, and the app's data is kept.
TEST_F(InstallRunTest, UpgradeByDeltaPatch) {
  ASSERT_TRUE(install(payloadPackage({delta_test::AppVersion("1.0")})).succeeded);
  WriteMarker(kHDMAppDataClass, kApp, "app data");
  delta_test::Delta delta =
      delta_test::MakeDelta(*device_, LivePath(kHDMAppBundleClass, kApp) + "/A.app", delta_test::AppVersion("2.0"));
  const std::string item = inbox_ + "/Delta";
  fs::rename(delta.extracted, item);
  RunResult run = install(item);
  ASSERT_TRUE(run.succeeded) << run.describe();
  EXPECT_EQ(run.steps, (std::vector<Step>{{"Install (Patch Upgrade)", "Begin", kApp, true},
                                          {"Install (Patch Upgrade)", "End", kApp, true}}));
  EXPECT_NE(std::find(run.progress.begin(), run.progress.end(),
                      std::make_pair(std::string("PatchingApplication"), uint64_t(35))),
            run.progress.end());
  EXPECT_EQ(LiveVersion(kApp), "2.0");
  EXPECT_EQ(delta_test::Differences(delta_test::Snapshot(LivePath(kHDMAppBundleClass, kApp) + "/A.app"),
                                    delta_test::Snapshot(delta.newVersion), false),
            std::vector<std::string>{});
  EXPECT_EQ(Marker(kHDMAppDataClass, kApp), "app data");
  expectReleased();
}

// An app with an extension and a VPN plug-in in one package: the plug-in is
// installed first, and the receipt lists its record before the app's and
// the extension's.
TEST_F(InstallRunTest, VPNPluginBeforeTheAppAndItsExtension) {
  RunResult run = install(payloadPackage({AppVersion("1.0"), VPNPlugin()}));
  ASSERT_TRUE(run.succeeded) << run.describe();
  EXPECT_EQ(run.recordIdentifiers(), (std::vector<std::string>{kTunnel, kApp, "com.example.a.share"}));
  EXPECT_EQ(run.steps, (std::vector<Step>{{"Install (New)", "Begin", kTunnel, true},
                                          {"Install (New)", "End", kTunnel, true},
                                          {"Install (New)", "Begin", kApp, true},
                                          {"Install (New)", "End", kApp, true}}));
  EXPECT_FALSE(LivePath(kHDMVPNPluginBundleClass, kTunnel).empty());
  EXPECT_FALSE(LivePath(kHDMVPNPluginDataClass, kTunnel).empty());
  EXPECT_EQ(LiveVersion(kApp), "1.0");
  expectReleased();
}

// An update of a built-in app at a lower version than the built-in copy is
// refused in preflight: nothing is installed, the run's entry ends with NO.
TEST_F(InstallRunTest, DowngradeOfABuiltInAppRefused) {
  bundle_test::WriteBundle({.name = "A.app", .identifier = kApp, .extraInfo = {{"ZCBundleVersion", "2.0"}}},
                           TNDevicePath("/Applications"));
  TNGlobalConfiguration::resetSharedInstanceForTesting();
  RunResult run = install(payloadPackage({AppVersion("1.0")}));
  ASSERT_FALSE(run.succeeded);
  EXPECT_THAT(run.error, HasDomainAndCode(TNInstallerErrorDomain, 34));
  EXPECT_THAT(run.error, HasUserInfoString("LegacyErrorString", "ApplicationAlreadyInstalled"));
  EXPECT_FALSE(run.receipt);
  EXPECT_EQ(run.steps, (std::vector<Step>{{"Install (New)", "Begin", kApp, true}, {"Install (New)", "End", kApp, false}}));
  EXPECT_EQ(LivePath(kHDMAppBundleClass, kApp), "");
  EXPECT_EQ(LivePath(kHDMAppDataClass, kApp), "");
  expectReleased();
}

// A package that holds a blacklisted identifier is refused before any
// termination assertion is taken, so the running app of that identifier
// keeps running, and the transaction log has no entry of it. With
// "SkipBlacklist" the same package installs, ending the running app first.
TEST_F(InstallRunTest, BlacklistedPackageLeavesTheRunningAppAlone) {
  pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    for (;;) pause();
  }
  TNErrorRef error;
  ASSERT_TRUE(VitrelRegisterRunningApplication(kBlacklisted, running, &error)) << error->description();
  const SignedBundle blacklisted{.name = "Updater.app", .identifier = kBlacklisted,
                                 .entitlements = Entitlements(kBlacklisted)};

  RunResult refused = install(payloadPackage({blacklisted, AppVersion("1.0")}));
  EXPECT_FALSE(refused.succeeded);
  EXPECT_THAT(refused.error, HasDomainAndCode(TNInstallerErrorDomain, 7));
  EXPECT_THAT(refused.error, HasUserInfoString("LegacyErrorString", "AppBlacklisted"));
  EXPECT_TRUE(refused.steps.empty());
  EXPECT_EQ(kill(running, 0), 0) << "the running app was ended";
  EXPECT_EQ(VitrelRunningApplicationProcesses(kBlacklisted), std::vector<pid_t>{running});
  EXPECT_EQ(LivePath(kHDMAppBundleClass, kBlacklisted), "");
  EXPECT_EQ(LivePath(kHDMAppBundleClass, kApp), "");
  expectReleased();

  RunResult skipped = install(payloadPackage({blacklisted}), PlistDictionary{{"SkipBlacklist", true}});
  EXPECT_TRUE(skipped.succeeded) << skipped.describe();
  int status = 0;
  ASSERT_EQ(waitpid(running, &status, 0), running);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(LivePath(kHDMAppBundleClass, kBlacklisted).empty());
  expectReleased();
}

// One identifier through placeholders and back: a placeholder of a new app,
// a placeholder over it, the full app over that, a placeholder beside the
// full app (the full app stays as it was, the placeholder goes into its
// bundle container), and the demotion of the full app to a placeholder,
// which keeps its data.
TEST_F(InstallRunTest, PlaceholdersAndTheDemotion) {
  const PlistDictionary placeholder{{"PackageType", "Placeholder"}};
  const PlistDictionary demotion{{"PackageType", "Placeholder"}, {"DowngradeToPlaceholder", true}};
  struct Case {
    const char* what;
    SignedBundle bundle;
    PlistDictionary options;
    const char* scenario;
    bool placeholderAfter;
  };
  const Case cases[] = {
      {"placeholder of a new app", Placeholder("1.0"), placeholder, "Install (Placeholder)", true},
      {"placeholder over a placeholder", Placeholder("1.1"), placeholder, "Install (Placeholder Upgrade)", true},
      {"full app over a placeholder", AppVersion("1.1"), {}, "Install (New)", false},
      {"placeholder beside the full app", Placeholder("1.2"), placeholder, "Install (Parallel Placeholder)", false},
      {"demotion of the full app", Placeholder("1.2"), demotion, "Install (Placeholder)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool parallel = std::string(c.scenario) == "Install (Parallel Placeholder)";
    const std::string containerBefore = LivePath(kHDMAppBundleClass, kApp);
    ScopedLogCapture log;
    RunResult run = install(payloadPackage({c.bundle}), c.options);
    ASSERT_TRUE(run.succeeded) << run.describe();
    EXPECT_EQ(run.steps, (std::vector<Step>{{c.scenario, "Begin", kApp, true}, {c.scenario, "End", kApp, true}}));
    const PlistArray* records = run.receipt ? run.receipt->array(kTNInstallResultInstalledAppInfoArrayKey) : nullptr;
    ASSERT_TRUE(records && !records->empty());
    EXPECT_EQ(At(records->front(), {"IsPlaceholder"}).value_or(PlistValue(false)).boolValue(false), c.placeholderAfter);
    if (parallel) {
      EXPECT_EQ(LivePath(kHDMAppBundleClass, kApp), containerBefore);
      EXPECT_EQ(LiveVersion(kApp), "1.1");
      EXPECT_TRUE(fs::exists(containerBefore + "/com.corvane.tavrin.placeholder/Info.plist"));
      EXPECT_EQ(Marker(kHDMAppDataClass, kApp), "full app data");
    }
    if (std::string(c.what) == "full app over a placeholder") WriteMarker(kHDMAppDataClass, kApp, "full app data");
    EXPECT_EQ(LivePlaceholder(kApp), c.placeholderAfter);
    EXPECT_EQ(log.contains("Downgrading com.example.a to a placeholder."), c.options.contains("DowngradeToPlaceholder"));
    expectReleased();
  }
  EXPECT_EQ(Marker(kHDMAppDataClass, kApp), "full app data");
}

// An upgrade that fails at each of the six stages: the run answers the
// stage's error and no receipt, its entry ends with NO, and everything it
// held or made is gone. Up to finalize the installed app stays live as it
// was; a failure of the records comes after finalize, so the new version is
// live then. The app's data survives every one.
TEST_F(InstallRunTest, FailureAtEachStage) {
  ASSERT_TRUE(install(payloadPackage({AppVersion("1.0")})).succeeded);
  WriteMarker(kHDMAppDataClass, kApp, "app data");
  const struct {
    Stage stage;
    const char* logged;
    const char* liveVersion;
  } cases[] = {
      {Stage::Preflight, "Preflight stage failed", "1.0"},
      {Stage::Verification, "Verification stage failed", "1.0"},
      {Stage::Installation, "Installation stage failed", "1.0"},
      {Stage::Postflight, "Postflight stage failed", "1.0"},
      {Stage::Finalize, "Finalize stage failed", "1.0"},
      {Stage::Records, "Failed to get lanvora dictionary", "2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StageName(c.stage));
    const std::string liveContainer = LivePath(kHDMAppBundleClass, kApp);
    ScopedLogCapture log;
    RunResult run = install(payloadPackage({AppVersion("2.0")}), {}, FailAt(c.stage, Fault::Error));
    EXPECT_FALSE(run.succeeded);
    EXPECT_EQ(run.error, FaultyInstallable::injected());
    EXPECT_FALSE(run.receipt);
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_EQ(run.steps, (std::vector<Step>{{"Install (Upgrade)", "Begin", kApp, true},
                                            {"Install (Upgrade)", "End", kApp, false}}));
    EXPECT_EQ(LiveVersion(kApp), c.liveVersion);
    if (c.stage != Stage::Records) {
      EXPECT_EQ(LivePath(kHDMAppBundleClass, kApp), liveContainer);
    }
    EXPECT_EQ(Marker(kHDMAppDataClass, kApp), "app data");
    expectReleased();
  }
}

// A stage that fails without an error gives code 1; one that throws leaves
// the run with the exception, after the run has let go of everything and
// ended its entry with NO; installables that return no records give an
// empty receipt.
TEST_F(InstallRunTest, StageWithoutAnErrorThrownExceptionAndNoRecords) {
  {
    SCOPED_TRACE("no error");
    RunResult run = install(payloadPackage({AppVersion("1.0")}), {}, FailAt(Stage::Verification, Fault::NoError));
    EXPECT_FALSE(run.succeeded);
    EXPECT_THAT(run.error, HasDomainAndCode(TNInstallerErrorDomain, 1));
    EXPECT_THAT(run.error, HasDescription("No error was specified but the operation failed."));
    EXPECT_EQ(run.steps.back(), (Step{"Install (New)", "End", kApp, false}));
    expectReleased();
  }
  {
    SCOPED_TRACE("thrown");
    ClientPair pair;
    size_t logged = InstallTransactionLogReadEntries().size();
    auto installer = std::make_shared<InterceptingInstaller>(URL::fileURL(payloadPackage({AppVersion("1.0")}), true),
                                                             PlistDictionary(), pair.connection,
                                                             FailAt(Stage::Installation, Fault::Throw));
    TNErrorRef error;
    EXPECT_THROW((void)installer->performInstallationWithError(&error), TNException);
    EXPECT_FALSE(installer->receipt());
    EXPECT_FALSE(installer->lockedIdentifiers());
    EXPECT_FALSE(installer->outstandingTerminationAssertions());
    RunResult run;
    finish(pair, run, logged);
    EXPECT_EQ(run.steps, (std::vector<Step>{{"Install (New)", "Begin", kApp, true},
                                            {"Install (New)", "End", kApp, false}}));
    EXPECT_EQ(LivePath(kHDMAppBundleClass, kApp), "");
    expectReleased();
  }
  {
    SCOPED_TRACE("no records");
    RunResult run = install(payloadPackage({AppVersion("1.0")}), {}, FailAt(Stage::Records, Fault::NoRecords));
    ASSERT_TRUE(run.succeeded) << run.describe();
    EXPECT_EQ(run.receipt, std::optional<PlistDictionary>(PlistDictionary()));
    EXPECT_EQ(LiveVersion(kApp), "1.0");
    expectReleased();
  }
}

// Two installables, the second failing its verification (an app signed by
// a signer nothing trusts): the first, a VPN plug-in, stays installed with
// its "End" YES; the app gets "End" NO and nothing of it is live.
TEST_F(InstallRunTest, SecondInstallableFailsAfterTheFirstIsInstalled) {
  SignedBundle untrusted = AppVersion("1.0");
  untrusted.signer = signed_test::Signer::Untrusted;
  for (SignedBundle& plugIn : untrusted.plugIns) plugIn.signer = signed_test::Signer::Untrusted;
  ScopedLogCapture log;
  RunResult run = install(payloadPackage({untrusted, VPNPlugin()}));
  EXPECT_FALSE(run.succeeded);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->domain(), TNInstallerErrorDomain) << run.describe();
  EXPECT_TRUE(log.contains("Verification stage failed"));
  EXPECT_FALSE(run.receipt);
  EXPECT_EQ(run.steps, (std::vector<Step>{{"Install (New)", "Begin", kTunnel, true},
                                          {"Install (New)", "End", kTunnel, true},
                                          {"Install (New)", "Begin", kApp, true},
                                          {"Install (New)", "End", kApp, false}}));
  EXPECT_FALSE(LivePath(kHDMVPNPluginBundleClass, kTunnel).empty());
  EXPECT_EQ(LivePath(kHDMAppBundleClass, kApp), "");
  EXPECT_EQ(LivePath(kHDMAppDataClass, kApp), "");
  expectReleased();
}

}  // namespace
}  // namespace installtest
