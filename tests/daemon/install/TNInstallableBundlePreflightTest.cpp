// The installable bundle's construction, release and preflight over signed
// fixture apps: the failures of the stage, the version rules against
// built-in apps, what it writes on the staged bundle, the code-resources
// fix-up, embedded provisioning profiles and the extensions left out as unfit.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "library/base/TNUtilities.h"
#include "library/codesign/TNCodeSigningVerifier.h"
#include "tests/daemon/install/InstallableBundleTestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace installable_test;
using signed_test::ExtensionInfo;
using signed_test::FullAppEntitlements;
using signed_test::kPlainExtensionPoint;

// Replaces "{app}" by the app's path and "{extension N}" by the identifier
// of the app's N-th listed extension (listing order is the directory's).
std::string Expanded(std::string text, const std::string& app, const TNInstallableBundle& installable) {
  // The tokens are collected from the installable's own plug-in list, so "{extension N}" can only
  // be filled in once preflight has listed the extensions. Before that only "{app}" is known, and
  // a token with no matching entry stays in the text as it is, which makes the comparison with the
  // real message fail visibly.
  std::vector<std::pair<std::string, std::string>> tokens{{"{app}", app}};
  if (installable.pluginBundles()) {
    for (size_t i = 0; i < installable.pluginBundles()->size(); i++)
      tokens.emplace_back("{extension " + std::to_string(i) + "}", (*installable.pluginBundles())[i]->identifier());
  }
  // Each pass searches from the start again and replaces one occurrence, until the token is gone.
  // This ends only if no value contains its own token, which holds for the paths and identifiers
  // used here.
  for (const auto& [token, value] : tokens)
    for (size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), value);
  return text;
}

// A platform-signed app "com.example.a" with its application identifier.
SignedBundle SimpleApp(PlistDictionary info = {}) {
  // The bundle identifier and the one in the entitlements must be kept the same. Cases that pass
  // no "ZCBundleVersion" still expect 1.0 as the proposed version in their messages; that default
  // comes from the fixture writer, not from this function.
  return SignedBundle{.name = "A.app", .identifier = "com.example.a",
                      .entitlements = FullAppEntitlements(Signer::Platform, "com.example.a"), .info = std::move(info)};
}

// The identifier is taken as given, without adding the app's prefix, so that a case can pass one
// that preflight refuses, such as "com.other.e" inside "com.example.a".
SignedBundle Extension(const std::string& name, const std::string& identifier, const std::string& point,
                       PlistDictionary extra = {}) {
  return SignedBundle{.name = name, .identifier = identifier, .info = ExtensionInfo(point, extra)};
}

// Copies the characters without a terminator or any encoding, which gives an option that has the
// data type but holds no property list.
PlistData Bytes(const std::string& text) { return PlistData(text.begin(), text.end()); }

// Wraps a value the way a caller of the install command would hand over store metadata: as
// serialized XML data, not as a dictionary.
PlistData Encoded(const PlistValue& value) {
  PlistData bytes;
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns one. A failed encoding is recorded and the test goes on with whatever
  // bytes there are.
  EXPECT_TRUE(PlistEncodeXML(value, &bytes, nullptr));
  return bytes;
}

// The helper is public because the prepare functions in the case tables reach it through a
// PreflightTest reference from inside a derived test class, where protected access would be
// refused.
class PreflightTest : public InstallableBundleTest {
 public:
  // A built-in app in one of the built-in directories.
  void builtIn(const std::string& directory, const std::string& identifier, const PlistValue& version) {
    // The version is a property-list value, not a string, so that a case can write a number. The
    // directory name is B.app whatever the identifier, so a match with a staged A.app can only
    // come from the identifier.
    bundle_test::WriteBundle({.name = "B.app", .identifier = identifier, .extraInfo = {{"ZCBundleVersion", version}}},
                             device()(directory));
  }
};

// "PackageType" makes a placeholder install only as the string "Placeholder".
TEST_F(PreflightTest, PlaceholderInstallOption) {
  std::string path = bundle_test::WriteBundle({.name = "A.app", .identifier = "com.example.a"}, device().freshDirectory());
  // The option is compared exactly: a different case, another type or another string gives an
  // ordinary install, and so does leaving it out. No stage runs here, so one bundle on disk serves
  // all the rows.
  const std::pair<PlistDictionary, bool> cases[] = {
      {{{"PackageType", "Placeholder"}}, true},
      {{{"PackageType", "placeholder"}}, false},
      {{{"PackageType", 1}}, false},
      {{{"PackageType", "Customer"}}, false},
      {{}, false},
  };
  for (const auto& [options, placeholder] : cases) {
    SCOPED_TRACE(PlistValue(options).description());
    EXPECT_EQ(installable(path, options)->isPlaceholderInstall(), placeholder);
  }
}

// Each failure of the stage, with its code, legacy name and message.
TEST_F(PreflightTest, Failures) {
  // One row for each way the stage can fail. The message may hold the tokens that Expanded fills
  // in, since the paths are known only once the app is written.
  struct Case {
    const char* what;
    SignedBundle app;
    PlistDictionary options;
    // Runs once the app is written and its installable made.
    std::function<void(PreflightTest&, const std::string& app, TNInstallableBundle&)> prepare;
    int64_t code;
    const char* legacy;  // "": none; nullptr: not checked
    std::string message;
    // Set for messages whose end is not pinned down, such as the thinning message, which is
    // compared only up to "com.example.a : ".
    bool messageIsPrefix = false;
  };
  // Shared by two cases that differ only in the incoming version. The number 2 is refused for its
  // type with code 33, although it would be newer than 1.0; the string 1.0 gets as far as the
  // comparison and is refused with code 34 as equal.
  auto sameAsBuiltIn = [](PreflightTest& t, const std::string&, TNInstallableBundle&) {
    t.builtIn("/Applications", "com.example.a", "1.0");
  };
  std::vector<Case> cases;
  cases.push_back({"link that leads out of the bundle", SimpleApp(), {},
                   [](PreflightTest&, const std::string& app, TNInstallableBundle&) {
                     // A relative target is resolved from the directory that holds the link, here
                     // the app itself, so three steps up end well outside the bundle. The link is
                     // added after the app was written and is no part of the signed layout.
                     ASSERT_EQ(symlink("../../..", (app + "/Escape").c_str()), 0);
                   },
                   70, nullptr, "invalid symlink at {app}/Escape", true});
  // Code 57 stands for two situations told apart by the legacy name: "ApplicationAlreadyInstalled"
  // for a clash with a framework of the system, "DuplicateIdentifier" for a clash inside the app,
  // as in the cases further down.
  cases.push_back({"identifier of a built-in framework", SimpleApp(), {},
                   [](PreflightTest& t, const std::string&, TNInstallableBundle&) {
                     bundle_test::WriteBundle({.name = "Same.framework", .identifier = "com.example.a"},
                                              t.device()("/System/Library/Frameworks"));
                   },
                   57, "ApplicationAlreadyInstalled",
                   "A system framework has the bundle ID com.example.a so an app with the same identifier cannot be "
                   "installed."});
  cases.push_back({"system app map unreadable", SimpleApp({{"ZCBundleVersion", "2.0"}}), {},
                   [](PreflightTest& t, const std::string&, TNInstallableBundle& installable) {
                     t.builtIn("/Applications", "com.example.a", "1.0");
                     // The type has to be settled while the built-in copy is still on disk. The
                     // next steps take it away, and the case needs a bundle already classed as a
                     // system app, so that preflight goes on to ask for the map.
                     ASSERT_EQ(installable.bundle()->bundleType(), TNBundleTypeSystemApp);
                     // The whole directory goes, not just the app in it, which makes reading the
                     // map fail. If only the app were gone, the map would be readable without it
                     // and the install would pass, as the vanished row of VersionAgainstBuiltInApp
                     // shows.
                     fs::remove_all(t.device()("/Applications"));
                     // Drops the shared configuration, so that preflight must read the map anew
                     // and cannot answer from what was read before the removal.
                     TNGlobalConfiguration::resetSharedInstanceForTesting();
                   },
                   4, "", "Failed to get system app map"});
  cases.push_back({"built-in version not a string", SimpleApp(), {},
                   [](PreflightTest& t, const std::string&, TNInstallableBundle&) {
                     t.builtIn("/Applications", "com.example.a", 3);
                   },
                   4, "", "Failed to get ZCBundleVersion from Info.plist of installed OS app with bundle ID com.example.a"});
  cases.push_back({"incoming version not a string", SimpleApp({{"ZCBundleVersion", 2}}), {}, sameAsBuiltIn, 33, "",
                   "Failed to get ZCBundleVersion from Info.plist for incoming OS app upgrade for bundle ID com.example.a"});
  cases.push_back({"update of a built-in app not newer", SimpleApp(), {}, sameAsBuiltIn, 34,
                   "ApplicationAlreadyInstalled",
                   "Rejecting downgrade of system/internal app com.example.a: installed version is 1.0, proposed "
                   "version is 1.0"});
  {
    // The shared identifier begins with the app's own prefix, so the prefix rule for extensions
    // cannot be what refuses it. The message names the extension as the newcomer and the framework
    // as the one already recorded, which pins the order: frameworks first, then extensions.
    SignedBundle app = SimpleApp();
    app.frameworks.push_back({.name = "Dup.framework", .identifier = "com.example.a.dup"});
    app.plugIns.push_back(Extension("Dup.appex", "com.example.a.dup", kPlainExtensionPoint));
    cases.push_back({"extension and framework share an identifier", app, {}, nullptr, 57, "DuplicateIdentifier",
                     "Found bundle at {app}/PlugIns/Dup.appex with the same identifier (com.example.a.dup) as bundle "
                     "at {app}/Frameworks/Dup.framework"});
  }
  {
    SignedBundle app = SimpleApp();
    app.frameworks.push_back({.name = "Self.framework", .identifier = "com.example.a"});
    cases.push_back({"framework with the app's identifier", app, {}, nullptr, 57, "DuplicateIdentifier",
                     "The parent bundle has the same identifier (com.example.a) as sub-bundle at "
                     "{app}/Frameworks/Self.framework"});
  }
  cases.push_back({"store metadata not a property list", SimpleApp(), {{"SorvelMetadata", Bytes("not a plist")}},
                   nullptr, 78, "InvalidSorvelMetadataPlist", "Unable to deserialize SorvelMetadata.plist data"});
  // An array decodes without trouble, so here it is the type of the root that is refused. It gives
  // the same code and message as bytes that cannot be decoded at all.
  cases.push_back({"store metadata not a dictionary", SimpleApp(),
                   {{"SorvelMetadata", Encoded(PlistValue(PlistArray{PlistValue("1.0")}))}}, nullptr, 78,
                   "InvalidSorvelMetadataPlist", "Unable to deserialize SorvelMetadata.plist data"});
  // The version is trimmed before it is compared and reported: " 2.0\n" appears in the message as
  // 2.0, and differs from the app's 1.0.
  cases.push_back({"store metadata of another version", SimpleApp(),
                   {{"SorvelMetadata", Encoded(PlistValue(PlistDictionary{{"bundleVersion", " 2.0\n"}}))}}, nullptr,
                   79, "BundleSorvelMetadataVersionMismatch",
                   "SorvelMetadata.plist content supplied to install command specified bundleVersion (2.0) that did "
                   "not match app's ZCBundleVersion (1.0)."});
  // The bundle versions agree at 1.0, so the check reaches the short versions, where 1.1 meets
  // 1.0. The app must carry a short version for this; without one there is nothing to compare and
  // the metadata passes.
  cases.push_back({"store metadata of another short version", SimpleApp({{"ZCBundleShortVersionString", "1.0"}}),
                   {{"SorvelMetadata", Encoded(PlistValue(PlistDictionary{{"bundleVersion", "1.0"},
                                                                          {"bundleShortVersionString", "1.1"}}))}},
                   nullptr, 79, "BundleSorvelMetadataVersionMismatch",
                   "SorvelMetadata.plist content supplied to install command specified bundleShortVersionString (1.1) "
                   "that did not match app's ZCBundleShortVersionString (1.0)."});
  cases.push_back({"another device family", SimpleApp({{"QDDeviceFamily", PlistArray{PlistValue(2)}}}), {}, nullptr,
                   10, "DeviceFamilyNotSupported", "This app was not built to support this device family"});
  // The fixture device runs 14.0, so a minimum of 15.0 is one major version too high. This is the
  // one check of the device's fit that a placeholder install keeps; the family and thinning cases
  // beside it pass there.
  cases.push_back({"newer OS", SimpleApp({{"MinimumOSVersion", "15.0"}}), {}, nullptr, 9, "DeviceOSVersionTooLow",
                   "The system version is lower than the minimum OS version specified for bundle at {app}. Have 14.0; "
                   "need 15.0"});
  cases.push_back({"thinned for other devices", SimpleApp({{"QDSupportedDevices", PlistArray{PlistValue("Other1,1")}}}),
                   {}, nullptr, 86, "DeviceNotSupportedByThinning",
                   "Device Vela3,1 not in SupportedDevices list for com.example.a : ", true});
  {
    SignedBundle app = SimpleApp();
    // The expected prefix ends in a dot, so it is not enough to begin with the app's identifier:
    // "com.example.ab.e" would not match "com.example.a." either.
    app.plugIns.push_back(Extension("E.appex", "com.other.e", kPlainExtensionPoint));
    cases.push_back({"extension outside the app's identifiers", app, {}, nullptr, 37, "AppexBundleIDNotPrefixed",
                     "Appex bundle at \"{app}/PlugIns/E.appex\" with identifier \"com.other.e\" does not have expected "
                     "identifier prefix \"com.example.a.\""});
  }
  {
    // Which of the two providers is met first depends on the directory listing. The message
    // therefore uses the tokens {extension 0} and {extension 1} instead of fixed identifiers.
    SignedBundle app = SimpleApp();
    app.plugIns.push_back(Extension("F1.appex", "com.example.a.f1", "com.corvane.fileprovider-nonui"));
    app.plugIns.push_back(Extension("F2.appex", "com.example.a.f2", "com.corvane.fileprovider-nonui"));
    cases.push_back({"two file providers", app, {},
                     [](PreflightTest&, const std::string&, TNInstallableBundle&) {
                       signed_test::SignedDevice::writeExtensionPoint("com.corvane.fileprovider-nonui");
                     },
                     62, "MultipleFileProviderAppexBundles",
                     "Multiple file provider app extensions found in app but only one is allowed (found "
                     "{extension 1} ; already found {extension 0})"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string app = device().write(c.app);
    // The new variable hides the fixture method of the same name, even within its own initializer,
    // so the call needs "this->".
    auto installable = this->installable(app, c.options);
    ASSERT_TRUE(installable);
    // Runs between construction and preflight, so the case changes the disk under an installable
    // that already exists. An ASSERT that fails in here leaves only the function object: the
    // failure is recorded, but the preflight below still runs.
    if (c.prepare) c.prepare(*this, app, *installable);
    TNErrorRef error;
    EXPECT_FALSE(installable->performPreflightWithError(&error));
    // The message is expanded only now, because the extension tokens need the list that the
    // preflight has just made.
    ExpectError(error, c.code, c.legacy, Expanded(c.message, app, *installable), c.messageIsPrefix);
    // The cases share the identifier "com.example.a". A built-in copy left behind would make the
    // next one fail the version rule instead of its own check.
    device().removeBuiltIns();
  }
}

// Store metadata that agrees with the bundle, or has nothing to compare, passes.
TEST_F(PreflightTest, StoreMetadataThatPasses) {
  PlistData binary;
  ASSERT_TRUE(PlistEncodeBinary(PlistValue(PlistDictionary{{"bundleVersion", "1.0"}}), &binary, nullptr));
  struct Case {
    const char* what;
    PlistValue option;
  };
  // Each row is compared with an app of version 1.0 that has no short version. A value that is
  // missing on either side, or is no string in the metadata, is skipped: the number 2 passes
  // although it is not 1.0. An option that is not data is ignored altogether, whereas data that is
  // no property list fails with code 78.
  const Case cases[] = {
      {"equal once trimmed", Encoded(PlistValue(PlistDictionary{{"bundleVersion", " 1.0\n"}}))},
      {"binary property list", binary},
      {"no versions in the metadata", Encoded(PlistValue(PlistDictionary{{"itemName", "A"}}))},
      {"short version only in the metadata",
       Encoded(PlistValue(PlistDictionary{{"bundleShortVersionString", "9"}}))},
      {"version not a string in the metadata", Encoded(PlistValue(PlistDictionary{{"bundleVersion", 2}}))},
      {"option not data", PlistValue("not data")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string app = bundle_test::WriteBundle(
        {.name = "A.app", .identifier = "com.example.a", .extraInfo = {{"ZCBundleVersion", "1.0"}}},
        device().freshDirectory());
    TNErrorRef error;
    // The check is called by itself, so an unsigned bundle is enough and no other step of the
    // preflight can decide the result.
    EXPECT_TRUE(installable(app, {{"SorvelMetadata", c.option}})->_validateSorvelMetadataOptionWithError(&error))
        << Described(error);
  }
}

// The version rules against the built-in copy, and whether verification is
// then asked to look for the upgrade entitlements.
TEST_F(PreflightTest, VersionAgainstBuiltInApp) {
  enum class Change { None, Vanished };
  struct Case {
    const char* what;
    const char* directory;  // nullptr: no built-in app
    const char* builtInVersion;
    const char* incoming;
    bool placeholder;
    bool internalBehavior;
    Change change;
    TNBundleType type;
    bool passes;
    bool checkUpgradeEntitlement;
  };
  // Versions are compared part by part as numbers: 1.10 is newer than 1.9 because 10 exceeds 9,
  // where a text comparison would say the opposite. An equal version passes only as a placeholder
  // or with internal behaviour, and neither lets an older one in. The entitlement check is asked
  // for in the rows that pass with a type other than user app.
  const Case cases[] = {
      {"newer system app, numerically", "/Applications", "1.9", "1.10", false, false, Change::None,
       TNBundleTypeSystemApp, true, true},
      {"equal system app", "/Applications", "2.0", "2.0", false, false, Change::None, TNBundleTypeSystemApp, false,
       false},
      {"equal system app as a placeholder", "/Applications", "2.0", "2.0", true, false, Change::None,
       TNBundleTypeSystemApp, true, true},
      {"equal system app with internal behaviour", "/Applications", "2.0", "2.0", false, true, Change::None,
       TNBundleTypeSystemApp, true, true},
      {"older system app as a placeholder", "/Applications", "1.10", "1.9", true, false, Change::None,
       TNBundleTypeSystemApp, false, false},
      {"older system app with internal behaviour", "/Applications", "1.10", "1.9", false, true, Change::None,
       TNBundleTypeSystemApp, false, false},
      {"older internal app", "/CorvaneInternal/Applications", "3", "2", false, false, Change::None,
       TNBundleTypeInternalApp, false, false},
      {"newer Fundry app", "/System/Library/Fundry", "1", "2", false, false, Change::None, TNBundleTypeFundryApp,
       true, true},
      {"system app gone from the map", "/Applications", "2.0", "1.0", false, false, Change::Vanished,
       TNBundleTypeSystemApp, true, true},
      {"user app", nullptr, nullptr, "1.0", false, false, Change::None, TNBundleTypeUserApp, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The configuration is dropped before the new built-in app is written, so nothing learned
    // about the previous row's directories carries over.
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    // Set on every row, also to false, so that a true answer from an earlier row does not linger.
    SentiqSetAnswerForTesting(kTNInternalBehaviorProperty, c.internalBehavior);
    if (c.directory) builtIn(c.directory, "com.example.b", c.builtInVersion);
    std::string path = bundle_test::WriteBundle(
        {.name = "B.app", .identifier = "com.example.b", .extraInfo = {{"ZCBundleVersion", c.incoming}}},
        device().freshDirectory());
    PlistDictionary options;
    if (c.placeholder) options.set("PackageType", "Placeholder");
    auto installable = this->installable(path, options);
    // Besides checking the row, this settles the type before the built-in copy may be removed
    // below. The vanished row relies on it: it must still count as a system app when the map no
    // longer lists it.
    ASSERT_EQ(installable->bundle()->bundleType(), c.type);
    if (c.change == Change::Vanished) {
      // Only the app is removed and its directory stays, so the map can be read but has no entry.
      // With no installed version to compare, even 1.0 after 2.0 passes.
      fs::remove_all(device()(std::string(c.directory) + "/B.app"));
      TNGlobalConfiguration::resetSharedInstanceForTesting();
    }
    ScopedLogCapture logs;
    TNErrorRef error;
    bool passed = installable->_checkCanInstallWithError(&error);
    EXPECT_EQ(passed, c.passes) << Described(error);
    EXPECT_EQ(installable->checkIncomingUpgradeEntitlement(), c.checkUpgradeEntitlement);
    if (!c.passes) {
      EXPECT_THAT(error, HasCode(34));
      EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "ApplicationAlreadyInstalled"));
      // The built-in version is a null pointer only in the user app row. That row passes, so it
      // never gets here to be formatted.
      EXPECT_THAT(error, HasDescription(TNFormat("Rejecting downgrade of system/internal app com.example.b: installed "
                                                 "version is %s, proposed version is %s",
                                                 c.builtInVersion, c.incoming)));
    }
    // The line is expected only where internal behaviour, and not the placeholder option, let an
    // equal version through. The expression does not compare the versions itself; it relies on no
    // row combining internal behaviour with a newer version.
    bool equalAllowed = c.internalBehavior && c.passes && !c.placeholder;
    EXPECT_EQ(logs.contains("INTERNAL-ONLY: Allowing version numbers to be equal when upgrading com.example.b."),
              equalAllowed);
    device().removeBuiltIns();
  }
}

// A placeholder preflight marks the app, its frameworks and its extensions,
// writes the install attributes, and checks only the OS version of the
// device's fit.
TEST_F(PreflightTest, PlaceholderWritesAttributesAndChecksOnlyTheOSVersion) {
  struct Case {
    const char* what;
    PlistDictionary info;
    int64_t code;  // 0: passes
  };
  // In an ordinary install the first row's values fail with codes 10 and 86, as the Failures test
  // shows. Here both are set at once and must be passed over, while the OS version still fails
  // with code 9.
  const Case cases[] = {
      {"family and thinning for other devices",
       {{"QDDeviceFamily", PlistArray{PlistValue(2)}}, {"QDSupportedDevices", PlistArray{PlistValue("Other1,1")}}},
       0},
      {"newer OS", {{"MinimumOSVersion", "15.0"}}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignedBundle layout = FullApp(Wearable::V1);
    for (const auto& [key, value] : c.info) layout.info.set(key, value);
    std::string app = device().write(layout);
    PlistDictionary options{{"PackageType", "Placeholder"}, {"RGInstallType", 7}, {"SkipDovikAppInstall", true}};
    auto installable = this->installable(app, options);
    // Clears what was reported before the stage, because the list is compared as a whole below:
    // the preflight must report exactly one step.
    progress_.clear();
    TNErrorRef error;
    bool passed = installable->performPreflightWithError(&error);
    if (c.code) {
      EXPECT_FALSE(passed);
      EXPECT_THAT(error, HasCode(c.code));
      continue;
    }
    ASSERT_TRUE(passed) << Described(error);
    EXPECT_EQ(progress_, (std::vector<std::pair<std::string, uint32_t>>{{"PreflightingApplication", 30}}));
    const char* placeholderAttribute = "com.corvane.tavrind.placeholder";
    // The empty string stands for the app bundle itself, since each entry is appended to its path.
    for (const char* marked : {"", "/Frameworks/Kit.framework", "/PlugIns/Share.appex", "/PlugIns/Watch.appex"})
      EXPECT_TRUE(HasAttribute(app + marked, placeholderAttribute)) << marked;
    // Service bundles are marked by verification, when they are accepted.
    EXPECT_FALSE(HasAttribute(app + "/PiporaServices/Helper.pipora", placeholderAttribute));
    auto bundle = installable->executableBundle();
    EXPECT_EQ(bundle->rgInstallTypeWithError(nullptr), std::optional<uint64_t>(7));
    EXPECT_TRUE(bundle->uniqueInstallIDWithError(nullptr));
    EXPECT_TRUE(_HasSkipDovikAppInstallEA(bundle->bundleURL()));
    EXPECT_EQ(installable->identifiersMap().size(), 3u);

    // Verification then takes the placeholder records and ends after the
    // extension data: the wearable app is not looked at.
    ASSERT_TRUE(installable->performVerificationWithError(&error)) << Described(error);
    EXPECT_EQ(bundle->codeSignatureVerificationState(), TNCodeSignatureVerificationStatePlaceholder);
    EXPECT_EQ(installable->embeddedDovikApp(), nullptr);
  }
}

// Without "RGInstallType" as a number, an update takes the installed
// bundle's install type; one that cannot be read is only logged.
TEST_F(PreflightTest, InstallTypeFromInstalledApp) {
  enum class Installed { Type3, None, Malformed };
  struct Case {
    const char* what;
    Installed installed;
    PlistDictionary options;
    std::optional<uint64_t> stored;  // nullopt: no attribute on the staged bundle
  };
  // Only a number in the options beats the installed type: the string "5" is passed over and 3 is
  // copied. An installed bundle without a type gives a stored 0, which is not the same as the last
  // row, where reading fails and no attribute is written at all.
  const Case cases[] = {
      {"installed type copied", Installed::Type3, {}, 3},
      {"option wins", Installed::Type3, {{"RGInstallType", 5}}, 5},
      {"option not a number", Installed::Type3, {{"RGInstallType", "5"}}, 3},
      {"installed bundle without a type", Installed::None, {}, 0},
      {"installed type unreadable", Installed::Malformed, {}, std::nullopt},
  };
  const std::string attribute = "com.corvane.tavrind.installType";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto existing = installedApp(SimpleApp());
    ASSERT_TRUE(existing);
    std::string installedPath = existing->bundle()->bundleURL().path();
    if (c.installed == Installed::Type3) {
      ASSERT_TRUE(existing->bundle()->setRGInstallType(3, nullptr));
    } else if (c.installed == Installed::Malformed) {
      // The attribute is written directly, past the bundle's setter, because the setter takes only
      // a number. The two bytes "xy" are there but cannot be read as an install type.
      ASSERT_EQ(lsetxattr(installedPath.c_str(), TNXattrName(attribute.c_str()).c_str(), "xy", 2, 0), 0);
    }
    std::string app = device().write(SimpleApp());
    auto installable = this->installable(app, c.options, existing);
    ScopedLogCapture logs;
    TNErrorRef error;
    ASSERT_TRUE(installable->performPreflightWithError(&error)) << Described(error);
    // Presence is checked apart from the value, because a stored 0 and no attribute are different
    // results.
    EXPECT_EQ(HasAttribute(app, attribute), c.stored.has_value());
    if (c.stored) {
      EXPECT_EQ(installable->executableBundle()->rgInstallTypeWithError(nullptr), c.stored);
    }
    bool logged = false;
    for (const std::string& line : logs.messages())
      logged = logged || line.rfind("Failed to get installType from existing placeholder bundle", 0) == 0;
    EXPECT_EQ(logged, c.installed == Installed::Malformed);
    // The installed app is removed so that the next row starts from a fresh one. Destroying runs
    // in the background, hence the wait before the loop goes on.
    existing->container()->destroyContainerWithCompletion(nullptr);
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  }
}

// Only a regular top-level "CodeResources" beside a regular
// "_CodeSignature/CodeResources" becomes a link to the latter.
TEST_F(PreflightTest, CodeResourcesFixup) {
  enum class TopLevel { Regular, Link, Directory };
  struct Case {
    const char* what;
    TopLevel topLevel;
    bool realSeal;
    bool linked;
  };
  // Replacing needs both sides. Without the real seal the link would point at nothing and the only
  // copy would be lost; a link or directory at the top level is left as found.
  const Case cases[] = {
      {"both regular", TopLevel::Regular, true, true},
      {"top level a link", TopLevel::Link, true, false},
      {"top level a directory", TopLevel::Directory, true, false},
      {"no real seal", TopLevel::Regular, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string app = bundle_test::WriteBundle({.name = "A.app", .identifier = "com.example.a"}, device().freshDirectory());
    std::string topLevel = app + "/CodeResources";
    if (c.realSeal) bundle_test::WriteFile(app + "/_CodeSignature/CodeResources", "seal");
    switch (c.topLevel) {
      case TopLevel::Regular: bundle_test::WriteFile(topLevel, "old seal"); break;
      case TopLevel::Link: ASSERT_EQ(symlink("Elsewhere", topLevel.c_str()), 0); break;
      case TopLevel::Directory: fs::create_directories(topLevel); break;
    }
    installable(app)->_fixupCodeResources();
    // Looks at the entry itself and does not follow it. The plain status call would report the
    // file behind the link and could not tell a link from a copy.
    fs::file_status status = fs::symlink_status(topLevel);
    if (c.linked) {
      ASSERT_TRUE(fs::is_symlink(status));
      // The target is relative, so the link stays valid when the staged bundle is moved to another
      // place.
      EXPECT_EQ(fs::read_symlink(topLevel), "_CodeSignature/CodeResources");
      continue;
    }
    EXPECT_EQ(fs::is_symlink(status), c.topLevel == TopLevel::Link);
    if (c.topLevel == TopLevel::Link) {
      EXPECT_EQ(fs::read_symlink(topLevel), "Elsewhere");
    }
    EXPECT_EQ(fs::is_directory(status), c.topLevel == TopLevel::Directory);
  }
}

// A package whose top-level "CodeResources" link arrived as a copy of the
// seal (as a copy that does not keep links makes it) verifies again once the
// fix-up has put the link back.
TEST_F(PreflightTest, CopiedCodeResourcesLinkIsMended) {
  SignedBundle layout = SimpleApp();
  // The link belongs to the layout that gets signed, so a regular file in its place counts as a
  // change to the sealed contents.
  layout.links.push_back({"CodeResources", "_CodeSignature/CodeResources"});
  std::string app = device().write(layout);
  std::string topLevel = app + "/CodeResources";
  // The link must go before the copy: copying onto it would lead back to the source file, and
  // copy_file refuses a target that exists.
  fs::remove(topLevel);
  fs::copy_file(app + "/_CodeSignature/CodeResources", topLevel);
  TNErrorRef error;
  // Shows that the copied file really breaks the validation. Without this the success below would
  // not prove that the fix-up mended anything.
  EXPECT_FALSE(open(app)->codeSigningInfoByValidatingResources(true, false, true, &error));
  auto installable = this->installable(app);
  EXPECT_EQ(run(*installable), nullptr);
  EXPECT_EQ(fs::read_symlink(topLevel), "_CodeSignature/CodeResources");
}

// Embedded profiles go through the signature library's install, which takes
// only a profile signed by a trusted profile signer: a developer-signed app
// whose own profile is refused is not trusted afterwards, and nothing of the
// refused profile is installed. The stage never fails for a profile.
TEST_F(PreflightTest, EmbeddedProfiles) {
  enum class Where { Nowhere, App, Extension };
  struct Case {
    const char* what;
    Where where;
    const char* profile;  // a fixture profile, or "" for a file that is none
    const char* installed;  // the profile file expected in the store, nullptr: none
    const char* logged;     // the start of the error line, nullptr: none
    bool trusted;
  };
  // The log line tells how far a profile came: a file that is no profile fails at loading, a
  // foreign or expired one at installing. A link within the bundle is followed and its profile
  // installed like a regular file. The app is trusted only in the rows where a profile ends up in
  // the store.
  const Case cases[] = {
      {"no profile", Where::Nowhere, nullptr, nullptr, nullptr, false},
      {"the app's profile", Where::App, "all-devices", "22222222-2222-2222-2222-222222222222.profile", nullptr, true},
      {"an extension's profile", Where::Extension, "all-devices", "22222222-2222-2222-2222-222222222222.profile",
       nullptr, true},
      {"profile of a foreign signer", Where::App, "rogue", nullptr, "Could not install embedded profile: 0x", false},
      {"expired profile", Where::App, "expired", nullptr, "Could not install embedded profile: 0x", false},
      {"not a profile", Where::App, "", nullptr, "Could not load profile at path ", false},
      {"a link to the profile in the bundle", Where::App, "(link)", "22222222-2222-2222-2222-222222222222.profile",
       nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Three rows install the same profile. Without emptying the store, one left by an earlier row
    // would satisfy the later checks and make an untrusted app pass.
    fs::remove_all(KSVProfilesDirectory());
    SignedBundle layout = FullApp(Wearable::V2, Signer::Developer);
    // This is a reference into the layout, not a copy, so the additions below end up in what is
    // written and signed, whether for the app or for its first extension.
    SignedBundle& carrier = c.where == Where::Extension ? layout.plugIns[0] : layout;
    // A null pointer and "" both become an empty string here, so the branches below look at the
    // pointer again to tell "no profile" from "a file that is none".
    std::string kind = c.profile ? c.profile : "";
    if (kind == "(link)") {
      std::vector<uint8_t> profile = ksvtest::readBytes(ksvtest::fixtures() + "/profiles/all-devices.corrabit");
      carrier.files.push_back({"Profiles/profile.corrabit", std::string(profile.begin(), profile.end())});
      carrier.links.push_back({"embedded.corrabit", "Profiles/profile.corrabit"});
    } else if (c.profile && kind.empty()) {
      carrier.files.push_back({"embedded.corrabit", "<plist><dict/></plist>"});
    } else if (c.profile) {
      carrier.embeddedProfile = kind;
    }
    std::string app = device().write(layout);
    auto installable = this->installable(app);
    progress_.clear();
    ScopedLogCapture logs;
    TNErrorRef error;
    ASSERT_TRUE(installable->performPreflightWithError(&error)) << Described(error);
    bool reported = std::count(progress_.begin(), progress_.end(),
                               std::pair<std::string, uint32_t>("InstallingEmbeddedProfile", 0)) == 1;
    // The step is reported whenever a profile file is present, even if it is then refused, and
    // exactly once.
    EXPECT_EQ(reported, c.where != Where::Nowhere);
    EXPECT_EQ(installedProfiles(), c.installed ? std::vector<std::string>{c.installed} : std::vector<std::string>{});
    bool logged = false;
    for (const auto& line : logs.lines())
      logged = logged || (c.logged && line.level == kSyslaneLevelError && line.message.rfind(c.logged, 0) == 0);
    EXPECT_EQ(logged, c.logged != nullptr);

    // Preflight passes on every row, so whether the profile took effect shows only in
    // verification: a developer-signed app without an installed profile ends with code 13.
    bool verified = installable->performVerificationWithError(&error);
    EXPECT_EQ(verified, c.trusted) << Described(error);
    if (!c.trusted) {
      EXPECT_THAT(error, HasCode(13));
      EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "ApplicationVerificationFailed"));
    }
  }
}

// An extension that does not fit this device stays in the staged bundle but
// takes part in nothing: no identifier, no metadata or signature check.
TEST_F(PreflightTest, UnfitExtensionIsLeftOutOfTheStages) {
  SignedBundle layout = SimpleApp();
  layout.frameworks.push_back({.name = "Kit.framework", .identifier = "com.example.a.kit"});
  layout.plugIns.push_back(Extension("Share.appex", "com.example.a.share", kPlainExtensionPoint));
  // Unsigned, sharing the framework's identifier and without a valid
  // extension point: any check would refuse it.
  layout.plugIns.push_back({.name = "Reader.appex", .identifier = "com.example.a.kit", .signer = Signer::Unsigned,
                          .info = {{"QDRequiredDeviceCapabilities", PlistArray{PlistValue("nfc")}}}});
  std::string app = device().write(layout);
  auto installable = this->installable(app);
  ASSERT_EQ(run(*installable), nullptr);

  ASSERT_TRUE(installable->pluginBundles());
  ASSERT_EQ(installable->pluginBundles()->size(), 1u);
  EXPECT_EQ((*installable->pluginBundles())[0]->identifier(), "com.example.a.share");
  // The entry still leads to the framework. The left-out extension has the same identifier, and
  // had it been recorded it would have caused a duplicate error or taken over this path.
  EXPECT_EQ(installable->identifiersMap().at("com.example.a.kit").path(), app + "/Frameworks/Kit.framework");
  const auto& leftOut = installable->executableBundle()->extaraBundlesLeftOut();
  ASSERT_EQ(leftOut.size(), 1u);
  EXPECT_EQ(leftOut[0]->codeSignatureVerificationState(), TNCodeSignatureVerificationStateNotChecked);
  EXPECT_TRUE(fs::exists(app + "/PlugIns/Reader.appex/Reader"));
}

// Release destroys, without waiting, exactly the containers that are still
// temporary; the completions keep no reference to the installable.
TEST_F(PreflightTest, ReleaseDestroysTemporaryContainers) {
  std::string app = bundle_test::WriteBundle({.name = "A.app", .identifier = "com.example.a"}, device().freshDirectory());
  auto installable = this->installable(app);
  TNErrorRef error;
  auto bundleContainer = TNBundleContainer::tempAppBundleContainerWithIdentifier("com.example.a", &error);
  auto dataContainer = std::static_pointer_cast<TNDataContainer>(
      TNDataContainer::tempContainerWithIdentifier("com.example.a", TNContainerContentClassAppData, &error));
  auto temporaryPlugin =
      TNPluginDataContainer::tempContainerWithIdentifier("com.example.a.e1", TNContainerContentClassExtaraPluginData,
                                                         &error);
  auto livePlugin = liveExtensionData("com.example.a.e2");
  ASSERT_TRUE(bundleContainer && dataContainer && temporaryPlugin && livePlugin) << Described(error);
  // The paths are copied out now because the container objects are gone by the time the
  // directories are checked.
  std::vector<std::string> directories = {bundleContainer->containerURL().path(),
                                          dataContainer->containerURL().path(),
                                          temporaryPlugin->containerURL().path()};
  installable->setBundleContainer(bundleContainer);
  installable->setDataContainer(dataContainer);
  // The list mixes a temporary container with a live one, so the release has to judge each entry
  // by itself and cannot clear the list as a whole.
  installable->setPluginDataContainers(TNInstallableBundle::PluginDataContainers{temporaryPlugin, livePlugin});
  // The test gives up its own references so that the installable is the one that holds the
  // temporary containers. The live one is kept for the checks at the end.
  bundleContainer.reset();
  dataContainer.reset();
  temporaryPlugin.reset();

  ScopedLogCapture logs;
  std::weak_ptr<TNInstallableBundle> released = installable;
  installable.reset();
  // Checked before the wait, while the destruction may still be pending. If a completion held a
  // strong reference, the installable would still be alive at this point.
  EXPECT_TRUE(released.expired());
  // The release itself does not wait, so the directories and the log lines can be judged only once
  // the pending work has finished.
  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  for (const std::string& directory : directories) EXPECT_FALSE(fs::exists(directory)) << directory;
  EXPECT_TRUE(fs::exists(livePlugin->containerURL().path()));
  // The live container must be left in two ways: its directory is still on disk, and a lookup by
  // identifier still finds it.
  EXPECT_TRUE(TNPluginDataContainer::pluginDataContainerWithIdentifier("com.example.a.e2", false, nullptr, nullptr));
  for (const char* line : {"Successfully cleaned up orphaned temp bundle container for com.example.a",
                           "Successfully cleaned up orphaned temp data container for com.example.a",
                           "Successfully cleaned up orphaned temp plug-in data container for com.example.a.e1"})
    EXPECT_TRUE(logs.contains(line)) << line;
}

}  // namespace
