// Registration records over signed bundles in real containers: every key of
// an app with extensions, app groups and a wearable app; each kind of bundle;
// the container rules and the side effects that come before them; the
// built-in fix-up; placeholders; the wearable app's extension keys.
#include "daemon/registry/TNInstalledInfoGatherer.h"

#include <functional>
#include <variant>

#include "daemon/registry/TNLanvoraDatabaseGatherer.h"
#include "library/base/TNEntitlements.h"
#include "library/base/TNUtilities.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "library/containers/TNPluginDataContainer.h"
#include "tests/PlistLookupSupport.h"
#include "tests/daemon/registry/RecordTable.h"
#include "tests/daemon/registry/RegistryTestSupport.h"

using namespace plist_lookup;

using namespace registry_test;
using namespace record_table;
using extension_test::ExtensionDictionary;
using extension_test::kGlimmet;
using extension_test::kIntents;
using extension_test::kPlain;

namespace {

// Writes app, framework and extension bundles to a staging directory or a device root, installs
// some of them, and compares the registration record built for each with expected keys. Records
// come either straight from a TNInstalledInfoGatherer given the containers by hand, or through
// TNLanvoraDatabaseGatherer, which starts from a bundle and its container. The direct route lets a
// test withhold a container and provoke a failure. The other route also covers the choice between
// a built-in app and its placeholder. Order matters in several tests: bundles must be on disk
// before they are opened, and log captures start after the installs so that they hold the record's
// own messages.
class TNInstalledInfoGathererTest : public RegistryTest {
 protected:
  // A plain forwarder. The error pointer may be left null when the caller has no use for the
  // reason of a failure.
  static std::optional<TNRegistryRecord> recordOf(const std::shared_ptr<TNInstalledInfoGatherer>& gatherer,
                                                  TNErrorRef* error = nullptr) {
    return gatherer->lanvoraDictionaryWithError(error);
  }
  // The record of the app installed under identifier, as a walk finds it.
  std::optional<TNRegistryRecord> installedRecord(const std::string& identifier, TNErrorRef* error = nullptr) {
    auto container = LiveAppContainer(identifier);
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. It does not
    // stop the method, so the same condition is tested again below before the container is
    // dereferenced.
    EXPECT_TRUE(container && container->bundle()) << identifier;
    if (!container || !container->bundle()) return std::nullopt;
    return TNLanvoraDatabaseGatherer::entryForBundle(container->bundle(), container, error);
  }
  // A built-in app in a directory of the device, ad-hoc signed.
  std::string builtInApp(const std::string& directory, const std::string& name, const std::string& identifier,
                         const PlistDictionary& entitlements = {}) {
    // Entitlements are handed to the signing step as a map from bundle identifier to dictionary,
    // so the app's own identifier is the key. With the default argument the app is still signed,
    // with an empty dictionary.
    return WriteSignedBundle(BundleSpec{.name = name, .identifier = identifier,
                                        .extraInfo = {{"ZCBundleVersion", "2.0"}}},
                             root(directory), Signing{.entitlements = {{identifier, entitlements}}, .adHoc = true});
  }
  // Counts log lines that begin with the helper's error text; rfind with position 0 matches at the
  // start of the message and nowhere else. The error line stands in for the attempt, so the count
  // is right as long as the helper call fails in the test environment, which the expected count of
  // 1 for an installed app relies on.
  size_t helperAttempts(const ScopedLogCapture& logs) {
    size_t n = 0;
    for (const std::string& m : logs.messages()) n += m.rfind("Error from helper service creating symlink", 0) == 0;
    return n;
  }
};

}  // namespace

// The three records of an installed app with extensions, app groups and a
// wearable app, key by key. Extensions that need a later OS are left out of
// the app's extensions and of the wearable app's intents.
TEST_F(TNInstalledInfoGathererTest, RecordsOfAnAppWithExtensionsGroupsAndAWearableApp) {
  Installed installed = InstallApp(WriteRichApp(staging()));
  // The expected paths below are read from both containers, so the test cannot go on without them.
  // ASSERT leaves the test here instead of dereferencing null.
  ASSERT_TRUE(installed.bundleContainer && installed.dataContainer);
  const std::string container = installed.bundleContainer->containerURL().path();
  const std::string app = container + "/Rich.app";
  const std::string data = installed.dataContainer->containerURL().path();
  // Started after the install, so that the helper attempts counted below come from building
  // records and not from installing the app.
  ScopedLogCapture logs;

  TNErrorRef error;
  std::optional<TNRegistryRecord> appRecord = installedRecord("com.example.rich", &error);
  ASSERT_TRUE(appRecord) << error->description();
  const PlistDictionary* groups = appRecord->dictionary("GroupContainers");
  ASSERT_TRUE(groups);
  // The group's identifier is checked here because the table below asks just for some dictionary
  // under GroupContainers. The two checks together cover the key without fixing the path of the
  // group's container.
  ASSERT_EQ(groups->keys(), std::vector<std::string>{"group.com.example.shared"});
  // Values that the test cannot know beforehand, the install ID and the disk usage, are matched by
  // shape. The others are exact, and the environment is derived from the data container: HOME and
  // ZCFIXED_USER_HOME are its path, TMPDIR is that path plus "/tmp". The two system container
  // flags are expected as explicit false values, not as missing keys.
  ExpectRecord(appRecord,
               {{"IsContainerized", true},
                {"HasAppGroupContainers", true},
                {"HasSystemContainer", false},
                {"HasSystemGroupContainers", false},
                {"ZCBundleIdentifier", "com.example.rich"},
                {"Path", app},
                {"ApplicationType", "User"},
                {"Entitlements", PlistDictionary{{"com.corvane.security.application-groups",
                                                  Strings({"group.com.example.shared"})}}},
                {"SignerIdentity", "Fixture Platform Signing"},
                {"SignerOrganization", "Fixture Platform"},
                {"CodeInfoIdentifier", "com.example.rich"},
                {"UniqueInstallID", IsHexID()},
                {"HasSettingsBundle", true},
                {"EmbeddedGlimmetAppPath", app + "/Dovik/Watch.app"},
                {"EmbeddedGlimmetAppBundleID", "com.example.rich.watch"},
                {"BundleContainer", container},
                {"RGInstallType", PlistValue(kTestInstallType)},
                {"StaticDiskUsage", IsPositiveNumber()},
                {"Container", data},
                {"EnvironmentVariables",
                 PlistDictionary{{"HOME", data}, {"ZCFIXED_USER_HOME", data}, {"TMPDIR", data + "/tmp"}}},
                {"GroupContainers", IsDictionary()}},
               "app");
  EXPECT_EQ(helperAttempts(logs), 1u);

  auto bundle = LiveAppContainer("com.example.rich")->bundle();
  std::vector<std::pair<std::string, TNRegistryRecord>> plugins;
  // The callback receives the identifier and record by reference, so both are copied into the
  // vector and can be examined after the enumeration has returned.
  ASSERT_TRUE(TNLanvoraDatabaseGatherer::enumerateExtaraPluginsInBundle(
      bundle, false, true, &error,
      [&](const std::string& identifier, const TNRegistryRecord& record) { plugins.emplace_back(identifier, record); }));
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].first, "com.example.rich.share");
  // Fetched after the enumeration, this is the extension's own data container. The record must
  // point there and not at the container of the app that owns the extension.
  auto pluginData = TNPluginDataContainer::pluginDataContainerWithIdentifier("com.example.rich.share", false, nullptr,
                                                                             nullptr);
  ASSERT_TRUE(pluginData);
  const std::string pluginPath = pluginData->containerURL().path();
  // GroupContainers is present but empty for this extension, which has no app groups. That differs
  // from a bundle that is not containerized, where the key is missing altogether, as the table of
  // bundle kinds further down checks.
  ExpectRecord(plugins[0].second,
               {{"IsContainerized", true},
                {"HasAppGroupContainers", false},
                {"HasSystemContainer", false},
                {"HasSystemGroupContainers", false},
                {"ZCBundleIdentifier", "com.example.rich.share"},
                {"Path", app + "/PlugIns/Share.appex"},
                {"ApplicationType", "ExtaraPlugin"},
                {"Entitlements", PlistDictionary{{"com.example.sample", true}}},
                {"SignerIdentity", "Fixture Platform Signing"},
                {"SignerOrganization", "Fixture Platform"},
                {"CodeInfoIdentifier", "com.example.rich.share"},
                {"PluginOwnerBundleID", "com.example.rich"},
                {"Container", pluginPath},
                {"EnvironmentVariables",
                 PlistDictionary{{"HOME", pluginPath}, {"ZCFIXED_USER_HOME", pluginPath}, {"TMPDIR", pluginPath + "/tmp"}}},
                {"GroupContainers", PlistDictionary{}}},
               "extension");

  // The version argument is an upper bound: the same call with 2.0 also finds the wearable apps
  // whose records say "1.0" in a later test.
  auto watch = bundle->glimmetAppBundleForGMVersionOrEarler(TNGlimmetVersion_2_0, &error);
  ASSERT_TRUE(watch) << error->description();
  std::optional<TNRegistryRecord> watchRecord =
      recordOf(TNInstalledInfoGatherer::initWithGlimmetAppBundle(watch, bundle), &error);
  // The wearable app's record names its companion by path and identifier. Its intents are merged
  // from several extensions into one list, here A, B and C with A and C restricted.
  // GlimmetAppExBundleID is the identifier of the Glimmet extension, because this app has a usable
  // one.
  ExpectRecord(watchRecord,
               {{"ZCBundleIdentifier", "com.example.rich.watch"},
                {"Path", app + "/Dovik/Watch.app"},
                {"ApplicationType", "EmbeddedDovikApp"},
                {"CodeInfoIdentifier", "com.example.rich.watch"},
                {"UniqueInstallID", IsHexID()},
                {"CompanionAppURL", app},
                {"CompanionAppBundleID", "com.example.rich"},
                {"HasDovikGlance", true},
                {"GlimmetVersion", "2.0"},
                {"ComplicationPrincipalClass", "Complication"},
                {"SupportedComplicationFamilies", Strings({"modular", "circular"})},
                {"GlimmetAppExBundleID", "com.example.rich.watch.ext"},
                {"IntentsSupported", Strings({"A", "B", "C"})},
                {"IntentsRestrictedWhileLocked", Strings({"A", "C"})}},
               "wearable app");
  // The capture is still the one started before the app's record, so the count would have risen to
  // 2 or more if the extension's or the wearable app's record had called the helper too.
  EXPECT_EQ(helperAttempts(logs), 1u) << "only the app's record links its data container";
}

// A developer-signed app is trusted through its provisioning profile, and its
// record says so: "ProfileValidated" for any profile, "UPPValidated" too for
// one that names no devices.
TEST_F(TNInstalledInfoGathererTest, SignerKeysOfAProfileValidatedApp) {
  const std::string developerAnchors = root("/private/var/db/ksv/TrustAnchors/Developer");
  std::filesystem::copy_file(ksvtest::fixtures() + "/certs/developer-ca.pem", developerAnchors + "/developer-ca.pem");
  SentiqSetAnswerForTesting(kKSVDeviceIdentifierProperty, "FIXTURE-DEVICE-1");
  struct Row {
    const char* profile;
    std::optional<PlistValue> universal;  // "UPPValidated"
  } rows[] = {{"device-list", std::nullopt}, {"all-devices", PlistValue(true)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.profile);
    std::filesystem::remove_all(KSVProfilesDirectory());
    ASSERT_EQ(ksvtest::installFixtureProfile(row.profile), 0u);
    // The same code under another profile: the cached signing record would
    // answer for the earlier one.
    uint64_t cacheError = 0;
    ASSERT_TRUE(container_invalidate_code_signing_cache(&cacheError));
    const std::string copy = staging() + "/Developer.app";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(ksvtest::fixtures() + "/apps/Developer.app", copy, std::filesystem::copy_options::recursive);
    Installed installed = InstallApp(copy);
    ASSERT_TRUE(installed.bundleContainer);
    TNErrorRef error;
    std::optional<TNRegistryRecord> record = installedRecord("com.example.dev", &error);
    ASSERT_TRUE(record) << error->description();
    EXPECT_EQ(StringAt(record, {"SignerOrganization"}), "Fixture Dev Org");
    EXPECT_EQ(At(record, {"ProfileValidated"}), PlistValue(true));
    EXPECT_EQ(At(record, {"UPPValidated"}), row.universal);
  }
}

// An installed app whose code is now signed under another identifier has no
// signer keys in its record and is marked "IsNoLongerCompatible".
TEST_F(TNInstalledInfoGathererTest, AppSignedUnderAnotherIdentifierIsNoLongerCompatible) {
  std::string path = bundle_test::WriteBundle(
      WithExecutables(BundleSpec{.name = "Moved.app", .identifier = "com.example.moved"}), staging());
  const std::string fx = ksvtest::fixtures();
  ASSERT_EQ(ksvtest::run(std::string(TN_BINARY_DIR) + "/tools/tn-sign --bundle '" + path +
                         "' --identifier com.example.other --cert " + fx + "/certs/platform-leaf.pem --key " + fx +
                         "/certs/platform-leaf.key >/dev/null"),
            "");
  InstallApp(path);
  TNErrorRef error;
  std::optional<TNRegistryRecord> record = installedRecord("com.example.moved", &error);
  ASSERT_TRUE(record) << error->description();
  EXPECT_EQ(At(record, {"IsNoLongerCompatible"}), PlistValue(true));
  for (const char* key : {"CodeInfoIdentifier", "SignerIdentity", "Entitlements"})
    EXPECT_FALSE(record->contains(key)) << key;
}

// Keys an installed app's record takes from its bundle container: the
// wearable-app skip that a placeholder install marked on the bundle, and the
// parallel placeholder that waits in the container. Each appears only once
// its cause is there.
TEST_F(TNInstalledInfoGathererTest, KeysFromTheBundleContainer) {
  Installed installed = InstallApp(WriteSignedBundle(BundleSpec{.name = "A.app", .identifier = "com.example.a"}, staging()));
  ASSERT_TRUE(installed.bundleContainer);
  const std::string container = installed.bundleContainer->containerURL().path();
  const std::string placeholder = container + "/" + kTNParallelPlaceholderDirectoryName;
  struct Row {
    const char* key;
    std::function<void()> cause;
    PlistValue value;
  } rows[] = {
      {"SkipDovikAppInstall", [&] { ASSERT_TRUE(_SetSkipDovikAppInstallEA(URL::fileURL(container + "/A.app", true))); },
       PlistValue(true)},
      {"ParallelPlaceholderPath", [&] { std::filesystem::create_directories(placeholder + "/A.app"); },
       PlistValue(placeholder)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    TNErrorRef error;
    std::optional<TNRegistryRecord> before = installedRecord("com.example.a", &error);
    ASSERT_TRUE(before) << error->description();
    EXPECT_FALSE(before->contains(row.key));
    row.cause();
    std::optional<TNRegistryRecord> after = installedRecord("com.example.a", &error);
    ASSERT_TRUE(after) << error->description();
    EXPECT_EQ(At(after, {row.key}), row.value);
  }
}

namespace {

// A placeholder bundle: no executable file, the placeholder attribute, and
// optionally its entitlements.
std::string WritePlaceholder(const std::string& dir, const std::string& name, const std::string& identifier,
                             std::optional<PlistDictionary> entitlements = std::nullopt) {
  std::string path = bundle_test::WriteBundle(BundleSpec{.name = name, .identifier = identifier,
                                                         .writeExecutable = false},
                                              dir);
  // Without a dictionary no file is written at all, which is a different case from a file with an
  // empty dictionary.
  if (entitlements) {
    EXPECT_TRUE(PlistWriteFile(PlistValue(*entitlements), path + "/PlaceholderEntitlements.plist", PlistFormat::XML,
                               nullptr));
  }
  // The mark is put on the bundle directory itself, so it has to come after WriteBundle has
  // created that directory.
  EXPECT_TRUE(TNFileManager::defaultManager()->markBundleAsPlaceholder(URL::fileURL(path, true), nullptr));
  return path;
}

// Matches the text anywhere in a message, in spite of the parameter's name, so callers can pass a
// fragment from the middle of a line. helperAttempts is stricter and accepts a match at the start
// alone.
bool Logged(const ScopedLogCapture& logs, const std::string& prefix) {
  for (const std::string& m : logs.messages())
    if (m.find(prefix) != std::string::npos) return true;
  return false;
}

}  // namespace

// One record per kind of bundle, and the container each kind requires: the
// user app's data container is asked for before its bundle container, and
// the no-container entitlement waives only the data container (of a user app
// or an app extension).
TEST_F(TNInstalledInfoGathererTest, EachKindOfBundleAndTheContainersItRequires) {
  const std::string noContainer = kTNNoContainerEntitlement;
  WriteSignedBundle(BundleSpec{.name = "Tunnel.vpnplugin", .identifier = "com.example.vpn"}, staging());
  Installed vpn = InstallApp(staging() + "/Tunnel.vpnplugin");
  ASSERT_TRUE(vpn.bundleContainer && vpn.dataContainer);
  WriteSignedBundle(BundleSpec{.name = "Lonely.app", .identifier = "com.example.lonely"}, staging(),
                    Signing{.entitlements = {{"com.example.lonely", {{noContainer, true}}}}});
  Installed lonely = InstallApp(staging() + "/Lonely.app");
  ASSERT_TRUE(lonely.bundleContainer);
  EXPECT_FALSE(lonely.dataContainer);
  bundle_test::WriteBundle(BundleSpec{.name = "Kit.framework", .identifier = "com.example.kit", .writeExecutable = false},
                           root("/System/Library/Frameworks"));
  builtInApp("/Developer/Applications", "Tool.app", "com.example.tool");
  bundle_test::WriteBundle(BundleSpec{.name = "Helper.pipora", .identifier = "com.example.service"}, staging());
  WriteSignedBundle(BundleSpec{.name = "Stray.app", .identifier = "com.example.stray"}, staging());
  WriteSignedBundle(BundleSpec{.name = "Owner.app", .identifier = "com.example.owner",
                               .plugIns = {BundleSpec{.name = "P.appex", .identifier = "com.example.owner.p",
                                                      .extraInfo = AppexInfo(kPlain)}}},
                    staging());
  WriteSignedBundle(BundleSpec{.name = "Quiet.app", .identifier = "com.example.quiet",
                               .plugIns = {BundleSpec{.name = "Q.appex", .identifier = "com.example.quiet.q",
                                                      .extraInfo = AppexInfo(kPlain)}}},
                    staging(), Signing{.entitlements = {{"com.example.quiet.q", {{noContainer, true}}}}});

  auto open = [&](const std::string& path) {
    auto bundle = TNExecutableBundle::bundleForURL(URL::fileURL(path, true), nullptr);
    EXPECT_TRUE(bundle) << path;
    return bundle;
  };
  struct Row {
    const char* what;
    std::function<std::shared_ptr<TNInstalledInfoGatherer>()> gatherer;
    const char* failure;  // the message of the code-4 failure, or null
    std::map<std::string, PlistValue> values;
    std::vector<std::string> absent;
  };
  const std::vector<Row> rows = {
      {"VPN plug-in",
       [&] { return TNInstalledInfoGatherer::initWithBundleContainer(vpn.bundleContainer, vpn.dataContainer); },
       nullptr,
       {{"ApplicationType", "VPNPlugin"}, {"CodeInfoIdentifier", "com.example.vpn"}, {"RGInstallType", PlistValue(1)}},
       {"UniqueInstallID", "IsUpdatedSystemApp", "IsPlaceholder", "IsOnMountedDiskImage"}},
      {"user app with the no-container entitlement",
       [&] { return TNInstalledInfoGatherer::initWithBundleContainer(LiveAppContainer("com.example.lonely"), nullptr); },
       nullptr,
       {{"ApplicationType", "User"}, {"IsContainerized", false}},
       {"Container", "EnvironmentVariables", "GroupContainers"}},
      {"framework without its executable",
       [&] { return TNInstalledInfoGatherer::initWithBundle(open(root("/System/Library/Frameworks/Kit.framework")), nullptr); },
       nullptr,
       {{"ApplicationType", "Framework"}, {"CodeInfoIdentifier", "com.example.kit"}},
       {"IsContainerized", "Entitlements", "SignerIdentity", "UniqueInstallID", "BundleContainer"}},
      {"disk-image app",
       [&] { return TNInstalledInfoGatherer::initWithBundle(open(root("/Developer/Applications/Tool.app")), nullptr); },
       nullptr,
       {{"ApplicationType", "System"}, {"IsOnMountedDiskImage", true}, {"IsAdHocSigned", true}},
       {"BundleContainer", "IsUpdatedSystemApp"}},
      {"service bundle",
       [&] {
         return TNInstalledInfoGatherer::initWithBundle(
             TNExecutableBundle::bundleForURL(URL::fileURL(staging() + "/Helper.pipora", true), nullptr), nullptr);
       },
       "Unable to determine application type for %@", {}, {}},
      {"user app without either container",
       [&] { return TNInstalledInfoGatherer::initWithBundle(open(staging() + "/Stray.app"), nullptr); },
       "Discovered user app without data container %@", {}, {}},
      {"user app without its bundle container",
       [&] {
         auto bundle = open(staging() + "/Stray.app");
         return TNInstalledInfoGatherer::initWithBundle(bundle, bundle->dataContainerCreatingIfNeeded(true, true, nullptr, nullptr));
       },
       "Discovered user app without bundle container %@", {}, {}},
      {"VPN plug-in without its data container",
       [&] { return TNInstalledInfoGatherer::initWithBundleContainer(vpn.bundleContainer, nullptr); },
       "Discovered VPN plugin without data container %@", {}, {}},
      {"VPN plug-in without its bundle container",
       [&] { return TNInstalledInfoGatherer::initWithBundle(vpn.bundleContainer->bundle(), vpn.dataContainer); },
       "Discovered VPN plugin without bundle container %@", {}, {}},
      {"app extension without its data container",
       [&] {
         auto extensions = open(staging() + "/Owner.app")->extaraBundlesWithError(nullptr);
         EXPECT_TRUE(extensions && extensions->size() == 1u);
         return TNInstalledInfoGatherer::initWithPluginBundle((*extensions)[0], "com.example.owner", nullptr);
       },
       "Discovered Extara plugin without data container %@", {}, {}},
      {"app extension with the no-container entitlement",
       [&] {
         auto extensions = open(staging() + "/Quiet.app")->extaraBundlesWithError(nullptr);
         EXPECT_TRUE(extensions && extensions->size() == 1u);
         return TNInstalledInfoGatherer::initWithPluginBundle((*extensions)[0], "com.example.quiet", nullptr);
       },
       nullptr,
       {{"ApplicationType", "ExtaraPlugin"}, {"IsContainerized", false}, {"PluginOwnerBundleID", "com.example.quiet"}},
       {"Container", "EnvironmentVariables", "GroupContainers"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScopedLogCapture logs;
    auto gatherer = row.gatherer();
    TNErrorRef error;
    std::optional<TNRegistryRecord> record = gatherer->lanvoraDictionaryWithError(&error);
    if (row.failure) {
      EXPECT_FALSE(record);
      EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
      EXPECT_THAT(error, HasDescription(TNFormat(row.failure, gatherer->bundle()->bundleURL())));
      ASSERT_TRUE(error);
      EXPECT_FALSE(error->userInfo().contains("LegacyErrorString"));
      continue;
    }
    ASSERT_TRUE(record) << error->description();
    EXPECT_EQ(StringAt(record, {"ZCBundleIdentifier"}), gatherer->bundle()->identifier());
    EXPECT_EQ(StringAt(record, {"Path"}), gatherer->bundle()->bundleURL().path());
    for (const auto& [key, value] : row.values) {
      const PlistValue* got = record->find(key);
      EXPECT_TRUE(got && *got == value) << key << " is " << (got ? got->description() : "absent");
    }
    for (const std::string& key : row.absent) EXPECT_FALSE(record->contains(key)) << key;
    EXPECT_FALSE(Logged(logs, "Failed to validate binary")) << "the built-in framework's missing executable is expected";
  }
}

// What a record does before its container check can fail it stays done: the
// signing record is in the code-signing cache and the bundle has its unique
// install ID.
TEST_F(TNInstalledInfoGathererTest, SideEffectsBeforeAFailedContainerCheckStay) {
  std::string path = WriteSignedBundle(BundleSpec{.name = "Stray.app", .identifier = "com.example.stray"}, staging());
  auto bundle = TNExecutableBundle::bundleForURL(URL::fileURL(path, true), nullptr);
  ASSERT_TRUE(bundle);
  uint64_t status = 0;
  // Establishes the starting point: the cache has no entry for this identifier yet. Without this
  // check the entry found at the end could have been there before the record was attempted.
  ASSERT_FALSE(container_copy_code_signing_info_for_identifier("com.example.stray", &status));
  TNErrorRef error;
  // The null data container makes the record fail at its container check, after the steps whose
  // effects are examined below.
  EXPECT_FALSE(TNInstalledInfoGatherer::initWithBundle(bundle, nullptr)->lanvoraDictionaryWithError(&error));
  EXPECT_THAT(error, HasDescription(TNFormat("Discovered user app without data container %@", bundle->bundleURL())));
  EXPECT_TRUE(container_copy_code_signing_info_for_identifier("com.example.stray", &status));
  // The ID is asked for by the bundle's URL, because the failed call returned no record that could
  // hold it.
  EXPECT_TRUE(TNFileManager::defaultManager()->uniqueInstallIDForBundle(bundle->bundleURL(), nullptr));
}

// A placeholder keeps its synthesised identity out of the signer keys (the
// container manager gets it all the same) and is not linked by the helper;
// one whose placeholder entitlements ask for no container gets none and
// still has its record.
TEST_F(TNInstalledInfoGathererTest, PlaceholdersOfUserApps) {
  InstallApp(WritePlaceholder(staging(), "Later.app", "com.example.later"));
  InstallApp(WritePlaceholder(staging(), "Bare.app", "com.example.bare", PlistDictionary{{kTNNoContainerEntitlement, true}}));
  struct Row {
    const char* identifier;
    bool containerized;
  } rows[] = {{"com.example.later", true}, {"com.example.bare", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.identifier);
    uint64_t status = 0;
    ASSERT_TRUE(container_invalidate_code_signing_cache(&status));
    ScopedLogCapture logs;
    TNErrorRef error;
    std::optional<TNRegistryRecord> record = installedRecord(row.identifier, &error);
    ASSERT_TRUE(record) << error->description();
    EXPECT_TRUE(container_copy_code_signing_info_for_identifier(row.identifier, &status))
        << "the placeholder's signing record was not handed to the container manager";
    EXPECT_EQ(At(record, {"IsPlaceholder"}), PlistValue(true));
    EXPECT_EQ(At(record, {"IsContainerized"}), PlistValue(row.containerized));
    for (const char* key : {"HasAppGroupContainers", "HasSystemContainer", "HasSystemGroupContainers"})
      EXPECT_EQ(At(record, {key}), PlistValue(false)) << key;
    for (const char* key : {"Entitlements", "SignerIdentity", "SignerOrganization", "CodeInfoIdentifier",
                            "IsNoLongerCompatible"})
      EXPECT_FALSE(record->contains(key)) << key;
    EXPECT_EQ(record->contains("Container"), row.containerized);
    EXPECT_EQ(helperAttempts(logs), 0u);
  }
}

// A built-in app with a parallel placeholder is described as the built-in
// app naming the placeholder, whichever of the two the record starts from;
// an installed update of a built-in app keeps its own record.
TEST_F(TNInstalledInfoGathererTest, BuiltInAppsAndTheirPlaceholdersAndUpdates) {
  const PlistDictionary required{{kTNContainerRequiredEntitlement, true}};
  std::string clock = builtInApp("/Applications", "Clock.app", "com.example.clock", required);
  std::string notes = builtInApp("/Applications", "Notes.app", "com.example.notes", required);
  builtInApp("/Applications", "Maps.app", "com.example.maps", required);
  Installed placeholder = InstallApp(WritePlaceholder(staging(), "Clock.app", "com.example.clock"));
  const std::string placeholderPath = placeholder.bundleContainer->bundle()->bundleURL().path();
  WriteSignedBundle(BundleSpec{.name = "Maps.app", .identifier = "com.example.maps"}, staging(),
                    Signing{.entitlements = {{"com.example.maps", required}}});
  Installed update = InstallApp(staging() + "/Maps.app");

  TNErrorRef error;
  auto fromPlaceholder = installedRecord("com.example.clock", &error);
  ASSERT_TRUE(fromPlaceholder) << error->description();
  auto builtInClock = TNExecutableBundle::bundleForURL(URL::fileURL(clock, true), nullptr);
  auto fromBuiltIn = TNLanvoraDatabaseGatherer::entryForBundle(builtInClock, nullptr, &error);
  ASSERT_TRUE(fromBuiltIn) << error->description();
  for (const auto* record : {&*fromPlaceholder, &*fromBuiltIn}) {
    EXPECT_EQ(StringAt(record, {"Path"}), clock);
    EXPECT_EQ(StringAt(record, {"ApplicationType"}), "System");
    EXPECT_EQ(StringAt(record, {"ParallelPlaceholderPath"}), placeholderPath);
    for (const char* key : {"BundleContainer", "IsPlaceholder", "IsUpdatedSystemApp"})
      EXPECT_FALSE(record->contains(key)) << key;
  }
  // The built-in copy's own data container, made by the record of the copy.
  EXPECT_TRUE(fromBuiltIn->contains("Container"));

  auto plainNotes = TNLanvoraDatabaseGatherer::entryForBundle(
      TNExecutableBundle::bundleForURL(URL::fileURL(notes, true), nullptr), nullptr, &error);
  ASSERT_TRUE(plainNotes) << error->description();
  EXPECT_FALSE(plainNotes->contains("ParallelPlaceholderPath"));

  auto updated = installedRecord("com.example.maps", &error);
  ASSERT_TRUE(updated) << error->description();
  EXPECT_EQ(StringAt(updated, {"Path"}), update.bundleContainer->bundle()->bundleURL().path());
  EXPECT_EQ(StringAt(updated, {"ApplicationType"}), "System");
  EXPECT_EQ(StringAt(updated, {"BundleContainer"}), update.bundleContainer->containerURL().path());
  EXPECT_EQ(At(updated, {"IsUpdatedSystemApp"}), PlistValue(true));
  EXPECT_FALSE(updated->contains("ParallelPlaceholderPath"));
}

// The wearable app's keys from its extensions: without extensions the app
// names its parent; a complication needs both of its keys; and the result
// does not depend on which listing of the wearable app's extensions came
// first, nor does an extension that fails its own rules contribute.
TEST_F(TNInstalledInfoGathererTest, WearableAppKeysFromItsExtensions) {
  auto watchOf = [&](const std::string& app) {
    auto bundle = TNExecutableBundle::bundleForURL(URL::fileURL(app, true), nullptr);
    EXPECT_TRUE(bundle);
    auto watch = bundle ? bundle->glimmetAppBundleForGMVersionOrEarler(TNGlimmetVersion_2_0, nullptr) : nullptr;
    EXPECT_TRUE(watch) << app;
    return std::pair{bundle, watch};
  };
  auto recordFor = [&](const std::pair<std::shared_ptr<TNExecutableBundle>, std::shared_ptr<TNEmbeddedDovikBundle>>& p) {
    TNErrorRef error;
    auto record = TNInstalledInfoGatherer::initWithGlimmetAppBundle(p.second, p.first)->lanvoraDictionaryWithError(&error);
    EXPECT_TRUE(record) << error->description();
    return record.value_or(TNRegistryRecord());
  };

  // No extensions at all.
  std::string bare = bundle_test::WriteBundle(BundleSpec{.name = "Bare.app", .identifier = "com.example.bare"}, staging());
  bundle_test::WriteBundle(BundleSpec{.name = "W.app", .identifier = "com.example.bare.w",
                                      .extraInfo = {{"GMGlimmetApp", true}, {"QDDeviceFamily", PlistArray{4}}}},
                           bare + "/Dovik");
  TNRegistryRecord bareRecord = recordFor(watchOf(bare));
  EXPECT_EQ(StringAt(bareRecord, {"GlimmetAppExBundleID"}), "com.example.bare");
  EXPECT_EQ(StringAt(bareRecord, {"GlimmetVersion"}), "1.0");
  for (const char* key : {"ComplicationPrincipalClass", "SupportedComplicationFamilies", "IntentsSupported",
                          "HasDovikGlance", "HasCustomNotificationKey"})
    EXPECT_FALSE(bareRecord.contains(key)) << key;

  // A principal class without families.
  std::string half = bundle_test::WriteBundle(BundleSpec{.name = "Half.app", .identifier = "com.example.half"}, staging());
  bundle_test::WriteBundle(
      BundleSpec{.name = "W.app", .identifier = "com.example.half.w",
                 .extraInfo = {{"GMGlimmetApp", true}, {"QDDeviceFamily", PlistArray{4}}},
                 .plugIns = {BundleSpec{.name = "G.appex", .identifier = "com.example.half.w.g",
                                        .extraInfo = AppexInfo(kGlimmet, {{"HRTComplicationPrincipalClass", "C"}})}}},
      half + "/Dovik");
  TNRegistryRecord halfRecord = recordFor(watchOf(half));
  EXPECT_EQ(StringAt(halfRecord, {"GlimmetAppExBundleID"}), "com.example.half.w.g");
  EXPECT_FALSE(halfRecord.contains("ComplicationPrincipalClass"));
  EXPECT_FALSE(halfRecord.contains("SupportedComplicationFamilies"));

  // Only an extension for a later OS: the app counts as one without
  // extensions, whichever listing came first.
  std::string late = bundle_test::WriteBundle(BundleSpec{.name = "Late.app", .identifier = "com.example.late"}, staging());
  bundle_test::WriteBundle(
      BundleSpec{.name = "W.app", .identifier = "com.example.late.w",
                 .extraInfo = {{"GMGlimmetApp", true}, {"QDDeviceFamily", PlistArray{4}}},
                 .plugIns = {BundleSpec{.name = "G.appex", .identifier = "com.example.late.w.g",
                                        .extraInfo = AppexInfo(kGlimmet, {{"MinimumOSVersion", "99.0"}})}}},
      late + "/Dovik");
  auto lateFirst = watchOf(late);
  ASSERT_TRUE(lateFirst.second->extaraBundlesSkippingPlatformValidation(true, nullptr));
  for (const TNRegistryRecord& record : {recordFor(lateFirst), recordFor(watchOf(late))}) {
    EXPECT_EQ(StringAt(record, {"GlimmetAppExBundleID"}), "com.example.late");
    EXPECT_EQ(StringAt(record, {"GlimmetVersion"}), "1.0");
  }

  // Unfiltered listing first, then the record; against the record alone.
  std::string rich = WriteRichApp(staging());
  auto unfilteredFirst = watchOf(rich);
  auto all = unfilteredFirst.second->extaraBundlesSkippingPlatformValidation(true, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u) << "the Glimmet extension and three intents extensions";
  TNRegistryRecord afterUnfiltered = recordFor(unfilteredFirst);
  TNRegistryRecord alone = recordFor(watchOf(rich));
  for (const TNRegistryRecord* record : {&afterUnfiltered, &alone}) {
    EXPECT_EQ(At(record, {"IntentsSupported"}), PlistValue(Strings({"A", "B", "C"})));
    EXPECT_EQ(At(record, {"IntentsRestrictedWhileLocked"}), PlistValue(Strings({"A", "C"})));
  }

  // An intents extension that breaks its own rules (a restricted intent it
  // does not support) is left out, with the reason in the log.
  std::string broken = rich + "/Dovik/Watch.app/PlugIns/Ext.appex/PlugIns/IntentsB.appex/Info.plist";
  auto info = PlistReadFile(broken, nullptr, nullptr);
  ASSERT_TRUE(info && info->dictionary());
  PlistDictionary changed = *info->dictionary();
  ASSERT_TRUE(changed.dictionary("KEExtension"));
  PlistDictionary extension = *changed.dictionary("KEExtension");
  extension.set("KEExtensionAttributes",
                PlistDictionary{{"IntentsSupported", Strings({"B", "C"})}, {"IntentsRestrictedWhileLocked", Strings({"D"})}});
  changed.set("KEExtension", extension);
  ASSERT_TRUE(PlistWriteFile(PlistValue(changed), broken, PlistFormat::XML, nullptr));
  ScopedLogCapture logs;
  TNRegistryRecord withBroken = recordFor(watchOf(rich));
  EXPECT_EQ(At(withBroken, {"IntentsSupported"}), PlistValue(Strings({"A", "B"})));
  EXPECT_EQ(At(withBroken, {"IntentsRestrictedWhileLocked"}), PlistValue(Strings({"A"})));
  EXPECT_TRUE(Logged(logs, "IntentsB.appex due to validation issue(s)"));
}

// The static disk usage is the app's bundle container and the bundle
// containers of the VPN plug-ins it names that are installed.
TEST_F(TNInstalledInfoGathererTest, StaticDiskUsageAddsInstalledVPNPlugins) {
  WriteSignedBundle(BundleSpec{.name = "Tunnel.vpnplugin", .identifier = "com.example.vpn.one"}, staging());
  Installed vpn = InstallApp(staging() + "/Tunnel.vpnplugin");
  WriteSignedBundle(BundleSpec{.name = "Net.app", .identifier = "com.example.net",
                               .extraInfo = {{"VPNPlugin", Strings({"com.example.vpn.one", "com.example.vpn.missing"})}}},
                    staging());
  Installed app = InstallApp(staging() + "/Net.app");
  ScopedLogCapture logs;
  TNErrorRef error;
  auto record = installedRecord("com.example.net", &error);
  ASSERT_TRUE(record) << error->description();
  uint64_t expected = app.bundleContainer->diskUsage() + vpn.bundleContainer->diskUsage();
  EXPECT_EQ(UInt64At(record, {"StaticDiskUsage"}), expected);
  EXPECT_TRUE(Logged(logs, "Failed to get VPN plugin bundle container with ID com.example.vpn.missing for app "
                           "com.example.net"));
}
