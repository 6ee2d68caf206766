// The installable bundle's installation and postflight over signed fixture
// apps and the on-disk container manager: the bundle container of each kind
// and the transaction log; the store items of the package and the client's
// option data; the VPN plug-ins an app names; extensions that ask for no data
// container; extension data containers kept as they are made; and a
// migration that lets an extension without a signing record through.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "daemon/registry/TNInstalledInfoGatherer.h"
#include "library/base/TNEntitlements.h"
#include "platform/installlog/InstallTransactionLog.h"
#include "tests/PlistLookupSupport.h"
#include "tests/daemon/install/InstallStateSupport.h"
#include "tests/daemon/install/InstallableBundleTestSupport.h"

using namespace plist_lookup;

namespace fs = std::filesystem;

namespace {

using namespace installable_test;
using namespace install_state;
using signed_test::ExtensionInfo;
using signed_test::kPlainExtensionPoint;

PlistDictionary Entitlements(const std::string& applicationIdentifier, PlistDictionary more = {}) {
  PlistDictionary entitlements{{"application-identifier", applicationIdentifier}};
  for (const auto& [key, value] : more) entitlements.set(key, value);
  return entitlements;
}

SignedBundle SimpleApp(const std::string& identifier, Signer signer = Signer::Platform) {
  return SignedBundle{.name = "A.app", .identifier = identifier, .signer = signer,
                      .entitlements = Entitlements(std::string(signed_test::kTeam) + "." + identifier)};
}

// A VPN plug-in of the team, allowed to configure VPNs.
SignedBundle VPNPlugin(const std::string& name, const std::string& identifier, const std::string& team) {
  return SignedBundle{.name = name, .identifier = identifier,
                      .entitlements = Entitlements(team + "." + identifier,
                                                   {{"com.corvane.networking.vpn.configuration", true}})};
}

bool Logged(const ScopedLogCapture& logs, int level, const std::string& start) {
  for (const auto& line : logs.lines())
    if (line.level == level && line.message.rfind(start, 0) == 0) return true;
  return false;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PlistData Bytes(const std::string& text) { return PlistData(text.begin(), text.end()); }

class InstallationTest : public InstallableBundleTest {
 protected:
  void TearDown() override {
    HDMContainerManager::defaultManager()->setTestHook(nullptr);
    InstallableBundleTest::TearDown();
  }
};

// An app gets a temporary app bundle container and a VPN plug-in a VPN
// plug-in one, each recorded as created in the transaction log, with the
// bundle moved into it; any other kind of bundle fails with 21 over a code-4
// error and is recorded as not created.
TEST_F(InstallationTest, BundleContainerOfEachKind) {
  struct Case {
    const char* what;
    SignedBundle bundle;
    TNContainerContentClass contentClass;  // 0: fails
  };
  const Case cases[] = {
      {"app", SimpleApp("com.example.a"), TNContainerContentClassAppBundle},
      {"VPN plug-in", VPNPlugin("Tunnel.vpnplugin", "com.example.tunnel", signed_test::kTeam),
       TNContainerContentClassVPNPluginBundle},
      {"app extension",
       SignedBundle{.name = "Loose.appex", .identifier = "com.example.loose", .info = ExtensionInfo(kPlainExtensionPoint)},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto installable = stage(c.bundle);
    ASSERT_TRUE(installable);
    std::string stagedPath = installable->bundle()->bundleURL().path();
    progress_.clear();
    TNErrorRef error;
    bool passed = installable->performInstallationWithError(&error);
    std::vector<InstallTransactionLogEntry> log = InstallTransactionLogReadEntries();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().scenario, "CreateContainer");
    EXPECT_EQ(log.back().step, 0u);
    EXPECT_EQ(log.back().bundleIdentifier, c.bundle.identifier);
    EXPECT_EQ(log.back().description, "-");
    EXPECT_EQ(log.back().success, c.contentClass != 0);
    if (!c.contentClass) {
      EXPECT_FALSE(passed);
      ExpectError(error, 21, "ContainerCreationFailed", "Failed to create container: ", true);
      ExpectError(error->underlyingError(), 4, "",
                  "Don't know how to create bundle container for installable type 7");
      EXPECT_EQ(installable->bundleContainer(), nullptr);
      EXPECT_TRUE(fs::exists(stagedPath));
      continue;
    }
    ASSERT_TRUE(passed) << Described(error);
    EXPECT_EQ(progress_, (std::vector<std::pair<std::string, uint32_t>>{{"CreatingContainer", 50},
                                                                         {"InstallingApplication", 60}}));
    const auto& container = installable->bundleContainer();
    ASSERT_TRUE(container);
    EXPECT_EQ(container->contentClass(), c.contentClass);
    EXPECT_EQ(container->status(), TNContainerStatusTemporary);
    EXPECT_EQ(container->bundle(), installable->executableBundle());
    EXPECT_EQ(installable->bundle()->bundleURL().path(), container->containerURL().path() + "/" + c.bundle.name);
    EXPECT_TRUE(fs::exists(installable->bundle()->bundleURL().path() + "/Info.plist"));
    EXPECT_FALSE(fs::exists(stagedPath));
    EXPECT_EQ(Live(container->contentClass(), c.bundle.identifier), nullptr) << "nothing is live yet";
  }
}

// The store items go into the bundle container: from the top of the staging
// directory, and for a bare bundle directory from inside the bundle too. The
// client's option data is written last and replaces a package file of the
// same name; an option that is not data is passed over. A link or a
// directory under a store item's name fails the stage with that item's
// legacy name, and nothing of it arrives.
TEST_F(InstallationTest, StoreItemsAndOptionData) {
  enum class Kind { File, Link, Directory };
  struct Item {
    std::string name;
    std::string content;
    Kind kind = Kind::File;
  };
  struct Case {
    const char* what;
    TNPackageFormat format;
    std::vector<Item> staging;  // at the top of the staging directory
    std::vector<std::pair<std::string, std::string>> inBundle;
    PlistDictionary options;
    std::map<std::string, std::string> expected;  // store file in the container: its content
    const char* legacy;  // the failure's legacy name, or null
  };
  const Case cases[] = {
      {"payload with a manifest at the top", TNPackageFormatPayloadDirectory,
       {{"Manifest.plist", "manifest"}, {"GeoJSON", "geo"}}, {}, {},
       {{"Manifest.plist", "manifest"}, {"GeoJSON", "geo"}}, nullptr},
      {"bare bundle with its metadata inside", TNPackageFormatBundleDirectory, {},
       {{"SorvelMetadata.plist", "inside"}}, {}, {{"SorvelMetadata.plist", "inside"}}, nullptr},
      {"payload with metadata only inside the bundle", TNPackageFormatPayloadDirectory, {},
       {{"SorvelMetadata.plist", "inside"}}, {}, {}, nullptr},
      {"option data over the package's files", TNPackageFormatPayloadDirectory,
       {{"SorvelMetadata.plist", "package"}, {"SorvelArtwork", "package art"}},
       {},
       {{"SorvelMetadata", Bytes("option metadata")}, {"GeoJSON", "a string, not data"},
        {"SorvelArtwork", Bytes("option art")}},
       {{"SorvelMetadata.plist", "option metadata"}, {"SorvelArtwork", "option art"}}, nullptr},
      {"a link under a store item's name", TNPackageFormatPayloadDirectory,
       {{"Manifest.plist", "manifest"}, {"GeoJSON", "/etc/hostname", Kind::Link}}, {}, {},
       {{"Manifest.plist", "manifest"}}, "GeoJSONCaptureFailed"},
      {"a directory under a store item's name", TNPackageFormatPayloadDirectory,
       {{"SorvelArtwork", "", Kind::Directory}}, {}, {}, {}, "SorvelArtworkCaptureFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignedBundle layout = SimpleApp("com.example.store");
    for (const auto& file : c.inBundle) layout.files.push_back(file);
    auto installable = stage(layout, c.options, c.format);
    ASSERT_TRUE(installable);
    std::string stagingRoot = installable->stagingRootURL().path();
    for (const Item& item : c.staging) {
      std::string path = stagingRoot + "/" + item.name;
      if (item.kind == Kind::Link) fs::create_symlink(item.content, path);
      else if (item.kind == Kind::Directory) bundle_test::WriteFile(path + "/inner", "x");
      else bundle_test::WriteFile(path, item.content);
    }
    TNErrorRef error;
    bool passed = installable->performInstallationWithError(&error);
    if (c.legacy) {
      EXPECT_FALSE(passed);
      ExpectError(error, 24, c.legacy, "Failed to copy ", true);
    } else {
      ASSERT_TRUE(passed) << Described(error);
    }
    ASSERT_TRUE(installable->bundleContainer());
    std::string container = installable->bundleContainer()->containerURL().path();
    for (const char* name : {"Manifest.plist", "SorvelArtwork", "SorvelMetadata.plist", "GeoJSON"}) {
      std::string path = container + "/" + name;
      auto found = c.expected.find(name);
      if (found == c.expected.end()) {
        struct stat st {};
        EXPECT_NE(lstat(path.c_str(), &st), 0) << name << " should not be in the container";
        continue;
      }
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(ReadText(path), found->second) << name;
    }
  }
}

// A write of option data that fails stops with code 24, the row's legacy
// name, the key and target in the message and the write error underneath.
TEST_F(InstallationTest, OptionDataWriteFailure) {
  auto installable = stage(SimpleApp("com.example.art"), {{"SorvelArtwork", Bytes("art")}});
  ASSERT_TRUE(installable);
  TNErrorRef error;
  auto container = TNBundleContainer::tempAppBundleContainerWithIdentifier("com.example.art", &error);
  ASSERT_TRUE(container) << Described(error);
  // A directory that is not empty cannot be renamed over.
  URL target = container->containerURL().URLByAppendingPathComponent("SorvelArtwork");
  bundle_test::WriteFile(target.path() + "/inside", "x");
  EXPECT_FALSE(installable->_writeOptionsDataToBundle(installable->executableBundle(), container, &error));
  ExpectError(error, 24, "SorvelArtworkCaptureFailed",
              TNFormat("Failed to write SorvelArtwork data to %@ : ", target), true);
  ASSERT_NE(error->underlyingError(), nullptr);
  EXPECT_EQ(error->underlyingError()->domain(), kPOSIXErrorDomain);
  container->container()->destroyContainerWithCompletion(nullptr);
}

// An app copies into its bundle container only the installed VPN plug-ins it
// names that are its own: signed by its signer, or of its team. A named
// plug-in that is not installed, or is another's, is logged and left; the
// install goes on.
TEST_F(InstallationTest, VPNPluginsTheAppNames) {
  ASSERT_TRUE(install(VPNPlugin("Ours.vpnplugin", "com.example.tunnel", signed_test::kTeam)).succeeded());
  ASSERT_TRUE(install(VPNPlugin("Theirs.vpnplugin", "com.vendor.tunnel", "VENDOR9999")).succeeded());
  struct Case {
    const char* what;
    const char* identifier;
    Signer signer;
    bool copiesTheirs;
  };
  const Case cases[] = {
      {"developer app: its team's plug-in only", "com.example.devapp", Signer::Developer, false},
      {"platform app: every plug-in of its signer", "com.example.platformapp", Signer::Platform, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignedBundle app = SimpleApp(c.identifier, c.signer);
    if (c.signer == Signer::Developer) app.embeddedProfile = "all-devices";
    app.info.set("VPNPlugin", PlistArray{PlistValue("com.example.tunnel"), PlistValue("com.vendor.tunnel"),
                                         PlistValue("com.example.missing")});
    ScopedLogCapture logs;
    StagesRun run = install(app);
    ASSERT_TRUE(run.succeeded()) << run.describe();
    std::string container = LivePath(kHDMAppBundleClass, c.identifier);
    ASSERT_FALSE(container.empty());
    EXPECT_TRUE(fs::exists(container + "/Ours.vpnplugin/Info.plist"));
    EXPECT_TRUE(fs::exists(container + "/Ours.vpnplugin/Ours"));
    EXPECT_EQ(fs::exists(container + "/Theirs.vpnplugin"), c.copiesTheirs);
    EXPECT_EQ(Logged(logs, kSyslaneLevelError, "Not copying VPN plugin com.vendor.tunnel into app "), !c.copiesTheirs);
    EXPECT_TRUE(Logged(logs, kSyslaneLevelError,
                       TNFormat("No VPN plugin container found with ID com.example.missing for app %@", c.identifier)));
    // The plug-ins themselves stay where they were.
    EXPECT_EQ(LiveVersion("com.vendor.tunnel"), "1.0");
  }
}

// An extension whose entitlements ask for no container gets no data
// container, as an app does, and the install goes on: its slot among the
// extension data containers is empty and its record has no container keys.
TEST_F(InstallationTest, ExtensionThatAsksForNoContainer) {
  SignedBundle layout = FullApp(Wearable::None);
  layout.plugIns[1].entitlements = PlistDictionary{{kTNNoContainerEntitlement, true}};
  auto installable = stage(layout);
  StagesRun run = RunAllStages(*installable);
  ASSERT_TRUE(run.succeeded()) << run.describe();
  const auto& plugins = *installable->pluginBundles();
  const auto& containers = *installable->pluginDataContainers();
  ASSERT_EQ(plugins.size(), 2u);
  ASSERT_EQ(containers.size(), 2u);
  for (size_t i = 0; i < plugins.size(); ++i) {
    bool quiet = plugins[i]->identifier() == "com.example.full.today";
    EXPECT_EQ(containers[i] == nullptr, quiet) << plugins[i]->identifier();
    EXPECT_EQ(Live(kHDMExtaraPluginDataClass, plugins[i]->identifier()) == nullptr, quiet);
  }
  ASSERT_EQ(run.records.size(), 3u);
  for (const PlistValue& value : run.records) {
    const PlistDictionary& record = *value.dictionary();
    if (StringAt(record, {kTNRecordBundleIdentifierKey}) != "com.example.full.today") continue;
    EXPECT_EQ(At(record, {"IsContainerized"}), PlistValue(false));
    EXPECT_FALSE(record.contains("Container"));
    EXPECT_EQ(StringAt(record, {"PluginOwnerBundleID"}), "com.example.full");
  }
}

// Each extension's data container is kept as soon as it is made: when a later
// one cannot be made, postflight fails with 21 and releasing the installable
// destroys every temporary container made so far.
TEST_F(InstallationTest, ExtensionDataContainersMadeBeforeAFailureAreDestroyed) {
  auto installable = stage(FullApp(Wearable::None));
  StagesRun staged = RunAllStages(*installable, Stage::Installation);
  ASSERT_TRUE(staged.succeeded()) << staged.describe();
  TNErrorRef error;
  // The app's data container, then the extensions' in order: the second
  // extension's fails.
  FailNthStep(HDMStep::CreateTemporary, 3);
  EXPECT_FALSE(installable->postFlightInstallationWithError(&error));
  HDMContainerManager::defaultManager()->setTestHook(nullptr);
  const std::string second = (*installable->pluginBundles())[1]->identifier();
  ExpectError(error, 21, "ContainerCreationFailed",
              "Failed to create plugin data container for plugin " + second);
  ASSERT_TRUE(installable->pluginDataContainers());
  EXPECT_EQ(installable->pluginDataContainers()->size(), 1u);
  EXPECT_EQ(TemporaryCount(kHDMExtaraPluginDataClass), 1u);
  EXPECT_EQ(TemporaryCount(kHDMAppDataClass), 1u);
  EXPECT_EQ(TemporaryCount(kHDMAppBundleClass), 1u);

  installable.reset();
  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  for (HDMContainerClass c : {kHDMAppBundleClass, kHDMAppDataClass, kHDMExtaraPluginDataClass})
    EXPECT_EQ(TemporaryCount(c), 0u) << "class " << c;
  EXPECT_EQ(LivePath(kHDMAppBundleClass, signed_test::kFullAppIdentifier), "");
}

// A migration lets an extension whose signature failed through without a
// record. Its executable is not made executable (with a clear error line);
// its data container is asked for data protection like every other, and
// without entitlements asks for class 0, which changes nothing; its
// registration record has no signer keys.
TEST_F(InstallationTest, MigratedExtensionWithoutRecord) {
  const PlistDictionary protection{{"com.corvane.developer.default-data-protection", "KEFileProtectionComplete"}};
  SignedBundle layout = FullApp(Wearable::None);
  for (const auto& [key, value] : protection) layout.entitlements->set(key, value);
  layout.plugIns[0].signer = Signer::Unsigned;  // Share: no signature at all
  layout.plugIns[1].entitlements = protection;  // Today
  auto installable = stage(layout, {{"VerifyForMigrator", true}});
  ScopedLogCapture logs;
  std::atomic<int> protectionRequests{0};
  HDMContainerManager::defaultManager()->setTestHook([&](HDMStep step) -> TNErrorRef {
    if (step == HDMStep::DataProtection) ++protectionRequests;
    return nullptr;
  });
  StagesRun run = RunAllStages(*installable);
  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  HDMContainerManager::defaultManager()->setTestHook(nullptr);
  ASSERT_TRUE(run.succeeded()) << run.describe();
  EXPECT_EQ(protectionRequests.load(), 3) << "the app and both extensions";

  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  std::string app = installable->bundle()->bundleURL().path();
  EXPECT_EQ(mode(app + "/Full"), 0755u);
  EXPECT_EQ(mode(app + "/PlugIns/Today.appex/Today"), 0755u);
  EXPECT_EQ(mode(app + "/PlugIns/Share.appex/Share"), 0644u);
  EXPECT_TRUE(Logged(logs, kSyslaneLevelError, "Not making com.example.full.share executable: it has no code signing "
                                               "information because its signature failed: "));
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.example.full"), std::optional<int64_t>(1));
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMExtaraPluginDataClass, "com.example.full.today"),
            std::optional<int64_t>(1));
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMExtaraPluginDataClass, "com.example.full.share"),
            std::optional<int64_t>(0));

  ASSERT_EQ(run.records.size(), 3u);
  for (const PlistValue& value : run.records) {
    const PlistDictionary& record = *value.dictionary();
    bool share = StringAt(record, {kTNRecordBundleIdentifierKey}) == "com.example.full.share";
    EXPECT_EQ(record.contains("SignerIdentity"), !share);
    EXPECT_EQ(record.contains("IsContainerized"), !share);
    EXPECT_TRUE(record.contains("Container"));
    EXPECT_EQ(StringAt(record, {"CodeInfoIdentifier"}), StringOrNone(record, {kTNRecordBundleIdentifierKey}));
  }
}

}  // namespace
