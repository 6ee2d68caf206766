// Registration records over signed bundles in real containers: every key of
// an app with extensions, app groups and a wearable app; each kind of bundle;
// the container rules and the side effects that come before them; the
// built-in fix-up; placeholders; the wearable app's extension keys.
#include "daemon/registry/TNInstalledInfoGatherer.h"

#include <functional>
#include <variant>

#include "daemon/registry/TNLanvoraDatabaseGatherer.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "library/containers/TNPluginDataContainer.h"
#include "tests/daemon/registry/RegistryTestSupport.h"

using namespace registry_test;
using extension_test::ExtensionDictionary;
using extension_test::kGlimmet;
using extension_test::kIntents;
using extension_test::kPlain;

namespace {

// What a table row expects of one key: that value exactly, or a check.
using Check = std::function<bool(const PlistValue&)>;
using Expected = std::variant<PlistValue, Check>;
using Table = std::vector<std::pair<std::string, Expected>>;

Check IsHexID() {
  return [](const PlistValue& v) {
    const std::string* s = v.string();
    return s && s->size() == 32 && s->find_first_not_of("0123456789abcdef") == std::string::npos;
  };
}
Check IsPositiveNumber() {
  return [](const PlistValue& v) { return v.isInteger() && v.uint64Value() > 0; };
}
Check IsDictionary() {
  return [](const PlistValue& v) { return v.isDictionary(); };
}

// The record holds exactly the table's keys, each as the row expects.
void ExpectRecord(const std::optional<TNRegistryRecord>& record, const Table& table, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(record);
  for (const auto& [key, expected] : table) {
    const PlistValue* value = record->find(key);
    if (!value) {
      ADD_FAILURE() << "missing " << key;
      continue;
    }
    if (const PlistValue* exact = std::get_if<PlistValue>(&expected))
      EXPECT_EQ(*value, *exact) << key << " is " << value->description();
    else
      EXPECT_TRUE(std::get<Check>(expected)(*value)) << key << " is " << value->description();
  }
  for (const std::string& key : record->keys()) {
    bool listed = false;
    for (const auto& row : table) listed = listed || row.first == key;
    EXPECT_TRUE(listed) << "unexpected " << key << " = " << record->find(key)->description();
  }
}

PlistDictionary Entitled(std::initializer_list<PlistDictionary::Entry> entries) { return PlistDictionary(entries); }

class TNInstalledInfoGathererTest : public RegistryTest {
 protected:
  static std::optional<TNRegistryRecord> recordOf(const std::shared_ptr<TNInstalledInfoGatherer>& gatherer,
                                                  TNErrorRef* error = nullptr) {
    return gatherer->lanvoraDictionaryWithError(error);
  }
  // The record of the app installed under identifier, as a walk finds it.
  std::optional<TNRegistryRecord> installedRecord(const std::string& identifier, TNErrorRef* error = nullptr) {
    auto container = LiveAppContainer(identifier);
    EXPECT_TRUE(container && container->bundle()) << identifier;
    if (!container || !container->bundle()) return std::nullopt;
    return TNLanvoraDatabaseGatherer::entryForBundle(container->bundle(), container, error);
  }
  // A built-in app in a directory of the device, ad-hoc signed.
  std::string builtInApp(const std::string& directory, const std::string& name, const std::string& identifier,
                         const PlistDictionary& entitlements = {}) {
    return WriteSignedBundle(BundleSpec{.name = name, .identifier = identifier,
                                        .extraInfo = {{"ZCBundleVersion", "2.0"}}},
                             root(directory), Signing{.entitlements = {{identifier, entitlements}}, .adHoc = true});
  }
  size_t helperAttempts(const ScopedLogCapture& logs) {
    size_t n = 0;
    for (const std::string& m : logs.messages()) n += m.rfind("Error from helper service creating symlink", 0) == 0;
    return n;
  }
};

// The app "com.example.rich" in dir: app groups, a settings bundle, one
// extension that fits and one that needs a later OS, and a Glimmet 2.0 app
// with an interface glance whose Glimmet extension carries a complication
// and three intents extensions (one of them for a later OS). Signed.
std::string WriteRichApp(const std::string& dir) {
  auto intents = [](const char* name, const char* id, PlistArray supported, PlistArray restricted,
                    PlistDictionary extra = {}) {
    PlistDictionary attributes{{"IntentsSupported", supported}, {"IntentsRestrictedWhileLocked", restricted}};
    PlistDictionary info =
        AppexInfo(kIntents, {{"KEExtension", ExtensionDictionary(kIntents, {{"KEExtensionAttributes", attributes}})}});
    for (const auto& [k, v] : extra) info.set(k, v);
    return BundleSpec{.name = name, .identifier = id, .extraInfo = info};
  };
  BundleSpec glimmetExtension{
      .name = "Ext.appex",
      .identifier = "com.example.rich.watch.ext",
      .extraInfo = AppexInfo(kGlimmet, {{"HRTComplicationPrincipalClass", "Complication"},
                                        {"HRTComplicationSupportedFamilies", Strings({"modular", "circular"})}}),
      .plugIns = {intents("IntentsA.appex", "com.example.rich.watch.ext.a", Strings({"A", "B"}), Strings({"A"})),
                  intents("IntentsB.appex", "com.example.rich.watch.ext.b", Strings({"B", "C"}), Strings({"C"})),
                  intents("Later.appex", "com.example.rich.watch.ext.later", Strings({"Z"}), Strings({"Z"}),
                          {{"MinimumOSVersion", "99.0"}})}};
  BundleSpec watch{.name = "Watch.app",
                   .identifier = "com.example.rich.watch",
                   .extraInfo = {{"GMGlimmetApp", true}, {"QDDeviceFamily", PlistArray{4}}, {"ZCBundleVersion", "1"}},
                   .plugIns = {glimmetExtension}};
  BundleSpec app{.name = "Rich.app",
                 .identifier = "com.example.rich",
                 .extraInfo = {{"ZCBundleVersion", "1.0"}},
                 .plugIns = {BundleSpec{.name = "Share.appex", .identifier = "com.example.rich.share",
                                        .extraInfo = AppexInfo(kPlain)},
                             BundleSpec{.name = "Future.appex", .identifier = "com.example.rich.future",
                                        .extraInfo = AppexInfo(kPlain, {{"MinimumOSVersion", "99.0"}})}}};
  std::string path = bundle_test::WriteBundle(WithExecutables(app), dir);
  std::string watchPath = bundle_test::WriteBundle(WithExecutables(watch), path + "/Dovik");
  bundle_test::WriteFile(watchPath + "/Interface-glance.plist", "<plist/>");
  std::filesystem::create_directories(path + "/Settings.bundle");
  Signing signing{.entitlements = {
                      {"com.example.rich", {{"com.corvane.security.application-groups", Strings({"group.com.example.shared"})}}},
                      {"com.example.rich.share", {{"com.example.sample", true}}},
                  }};
  EXPECT_EQ(SignTree(path, signing), "");
  return path;
}

}  // namespace

// The three records of an installed app with extensions, app groups and a
// wearable app, key by key. Extensions that need a later OS are left out of
// the app's extensions and of the wearable app's intents.
TEST_F(TNInstalledInfoGathererTest, RecordsOfAnAppWithExtensionsGroupsAndAWearableApp) {
  Installed installed = InstallApp(WriteRichApp(staging()));
  ASSERT_TRUE(installed.bundleContainer && installed.dataContainer);
  const std::string container = installed.bundleContainer->containerURL().path();
  const std::string app = container + "/Rich.app";
  const std::string data = installed.dataContainer->containerURL().path();
  ScopedLogCapture logs;

  TNErrorRef error;
  std::optional<TNRegistryRecord> appRecord = installedRecord("com.example.rich", &error);
  ASSERT_TRUE(appRecord) << error->description();
  const PlistDictionary* groups = appRecord->dictionary("GroupContainers");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->keys(), std::vector<std::string>{"group.com.example.shared"});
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
  ASSERT_TRUE(TNLanvoraDatabaseGatherer::enumerateExtaraPluginsInBundle(
      bundle, false, true, &error,
      [&](const std::string& identifier, const TNRegistryRecord& record) { plugins.emplace_back(identifier, record); }));
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].first, "com.example.rich.share");
  auto pluginData = TNPluginDataContainer::pluginDataContainerWithIdentifier("com.example.rich.share", false, nullptr,
                                                                             nullptr);
  ASSERT_TRUE(pluginData);
  const std::string pluginPath = pluginData->containerURL().path();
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

  auto watch = bundle->glimmetAppBundleForGMVersionOrEarler(TNGlimmetVersion_2_0, &error);
  ASSERT_TRUE(watch) << error->description();
  std::optional<TNRegistryRecord> watchRecord =
      recordOf(TNInstalledInfoGatherer::initWithGlimmetAppBundle(watch, bundle), &error);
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
  EXPECT_EQ(helperAttempts(logs), 1u) << "only the app's record links its data container";
}
