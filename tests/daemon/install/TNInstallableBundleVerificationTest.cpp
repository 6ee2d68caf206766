// The installable bundle's verification over signed fixture apps: the full
// app with a framework, two extensions, a service bundle and a wearable app;
// the options the signatures are checked with; each failure of the stage;
// the rules that let an app through; extension data ownership; the
// application-identifier continuity ladder; tampered packages; and migrated
// apps whose signature failed.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>

#include "library/codesign/TNCodeSigningVerifier.h"
#include "platform/holdara/HDMStore.h"
#include "tests/FileTestSupport.h"
#include "tests/daemon/install/InstallableBundleTestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace installable_test;
using signed_test::ExtensionInfo;
using signed_test::FullAppEntitlements;
using signed_test::GlimmetExtensionInfo;
using signed_test::kFullAppIdentifier;
using signed_test::kPlainExtensionPoint;
using signed_test::kWearableIdentifier;

// Puts the path of the written app in place of each "{app}" token, so the tables below can hold
// messages before the path is known. With app "/x/A.app", "{app}/A" becomes "/x/A.app/A". Text
// without the token comes back unchanged.
std::string Expanded(std::string text, const std::string& app) {
  // Each search starts again at the beginning of the text and replaces the five characters of
  // "{app}". The loop ends only because the inserted path does not itself contain the token; an
  // app path that did would keep it running forever.
  for (size_t at; (at = text.find("{app}")) != std::string::npos;) text.replace(at, 5, app);
  return text;
}

PlistDictionary Entitlements(const std::string& applicationIdentifier, PlistDictionary more = {}) {
  PlistDictionary entitlements{{"application-identifier", applicationIdentifier}};
  for (const auto& [key, value] : more) entitlements.set(key, value);
  return entitlements;
}

// An app "com.example.a" signed by signer with the entitlements.
SignedBundle SimpleApp(Signer signer = Signer::Platform,
                       std::optional<PlistDictionary> entitlements = Entitlements("TEAM123456.com.example.a")) {
  // Tests adjust the returned value (name, executable, plug-ins) before it is written. The
  // identifier must stay the one that the tables use for built-in apps and extension data, or the
  // conflicts they set up would no longer meet this app.
  return SignedBundle{.name = "A.app", .identifier = "com.example.a", .signer = signer,
                      .entitlements = std::move(entitlements)};
}

using filetest::flipByte;

// Level and prefix must match in the same line. It is for messages whose tail, such as a
// container's description, the test does not spell out.
bool LoggedStartingWith(const ScopedLogCapture& logs, int level, const std::string& start) {
  // rfind from position 0 can match only at the very start, so this is a prefix test that does not
  // scan the rest of the message.
  for (const auto& line : logs.lines())
    if (line.level == level && line.message.rfind(start, 0) == 0) return true;
  return false;
}

// Adds two things to the shared fixture: the signature library hook is taken out after each test,
// and a built-in app can be put on the device. Its members are public because the lambdas in the
// tables reach them through a VerificationTest reference, which protected access would not allow
// from a test's derived class.
class VerificationTest : public InstallableBundleTest {
 public:
  // The hook is cleared here as well as in the test that sets it. That test's hook refers to local
  // variables, and a failed ASSERT leaves the test early, which would otherwise keep a hook with
  // dangling references for the tests that follow.
  void TearDown() override {
    TNCodeSigningVerifier::setLibraryForTesting(nullptr);
    InstallableBundleTest::TearDown();
  }
  // Writes a bundle under the device's /Applications. Its folder is B.app while the simple app is
  // A.app, so the two are related by identifier and not by folder name. Rows remove it again with
  // removeBuiltIns.
  void builtIn(const std::string& identifier, const char* version) {
    bundle_test::WriteBundle({.name = "B.app", .identifier = identifier, .extraInfo = {{"ZCBundleVersion", version}}},
                             device()("/Applications"));
  }
};

// The full app passes both stages, with every child's signature checked,
// the service bundles accepted only when the app is entitled to them, and
// its wearable app found. The 1.0 wearable app gets its extension's "lproj"
// folders before its signature is checked, and it and the app still verify.
TEST_F(VerificationTest, FullAppSucceeds) {
  // The signer decides most of what a row expects: service bundles, and whether the wearable app's
  // own signature is verified, both follow from it.
  struct Case {
    const char* what;
    Wearable wearable;
    Signer signer;
  };
  const Case cases[] = {
      {"platform app, wearable 2.0", Wearable::V2, Signer::Platform},
      {"platform app, wearable 1.0", Wearable::V1, Signer::Platform},
      {"developer app, wearable 2.0 stub", Wearable::V2, Signer::Developer},
      {"developer app, wearable 1.0 stub", Wearable::V1, Signer::Developer},
      {"platform app without wearable", Wearable::None, Signer::Platform},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts without profiles, so a developer row must get by with the profile its own
    // app embeds and cannot lean on one left by the row before.
    fs::remove_all(KSVProfilesDirectory());
    SignedBundle layout = FullApp(c.wearable, c.signer);
    bool platform = c.signer == Signer::Platform;
    if (!platform) {
      // The app brings the profile that trusts its developer. Without the
      // entitlement its service bundle is never looked at, broken or not.
      layout.embeddedProfile = "all-devices";
      // A string here ends with code 113 in the Failures test, where the app is entitled to
      // service bundles. That this row still succeeds shows that the value was not read.
      layout.services[0].info.set("PiporaService", "not a dictionary");
    }
    std::string app = device().write(layout);
    auto installable = this->installable(app);
    // The fixture gathers progress over all its runs. Without clearing it, front() would still be
    // the report of the first row.
    progress_.clear();
    ASSERT_EQ(run(*installable), nullptr);

    // The first and last reports pin the order of the stages: preflight opens the run at 30 and
    // verification closes it at 40. Reports in between are left open.
    EXPECT_EQ(progress_.front(), (std::pair<std::string, uint32_t>("PreflightingApplication", 30)));
    EXPECT_EQ(progress_.back(), (std::pair<std::string, uint32_t>("VerifyingApplication", 40)));
    // The enabled flag and the presence of the list must agree: an app that is not entitled gets
    // no list at all, not an empty one.
    EXPECT_EQ(installable->piporaServiceBundlesEnabled(), platform);
    EXPECT_EQ(installable->piporaServiceBundles().has_value(), platform);
    // Holds the keys in the order the map yields them. The comparison with the sorted list below
    // therefore also relies on the map going through its keys in ascending order.
    std::vector<std::string> identifiers;
    for (const auto& [identifier, url] : installable->identifiersMap()) identifiers.push_back(identifier);
    // The map covers the framework, both extensions and, for a platform app, the service bundle.
    // The wearable app's identifier is not in it. With a 1.0 wearable app the second extension is
    // the one that carries it, so its identifier differs.
    std::vector<std::string> expected{"com.example.full.kit", "com.example.full.share",
                                      c.wearable == Wearable::V1 ? "com.example.full.wearableextension"
                                                                 : "com.example.full.today"};
    if (platform) expected.push_back("com.example.full.helper");
    // The helper is appended last but sorts first. For the platform row with the 2.0 app the
    // result is helper, kit, share, today.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(identifiers, expected);
    // Demands the verified state itself, so a bundle that was passed over or let through with
    // another state counts as a failure.
    auto verified = [](const TNExecutableBundle& bundle) {
      return bundle.codeSignatureVerificationState() == TNCodeSignatureVerificationStateVerified;
    };
    EXPECT_TRUE(verified(*installable->executableBundle()));
    for (const auto& framework : *installable->frameworkBundles()) EXPECT_TRUE(verified(*framework));
    for (const auto& plugin : *installable->pluginBundles()) EXPECT_TRUE(verified(*plugin));

    const auto& wearable = installable->embeddedDovikApp();
    // The row without a wearable app ends here; what follows dereferences the wearable app.
    if (c.wearable == Wearable::None) {
      EXPECT_EQ(wearable, nullptr);
      continue;
    }
    ASSERT_NE(wearable, nullptr);
    EXPECT_EQ(wearable->identifier(), kWearableIdentifier);
    // A developer's wearable app is the platform's stub, whose own signature
    // is not asked for; a platform app's wearable app is verified itself.
    EXPECT_EQ(verified(*wearable), platform);
    if (c.wearable == Wearable::V1) {
      for (const char* folder : {"en.lproj", "fr.lproj"}) {
        std::string made = wearable->bundleURL().path() + "/" + folder;
        EXPECT_TRUE(fs::is_directory(made)) << made;
        EXPECT_TRUE(fs::is_empty(made)) << made;
      }
      // The app's resource seal covers the extension's tree, into which the
      // folders were added: a fresh look still finds it valid.
      TNErrorRef error;
      EXPECT_TRUE(open(app)->codeSigningInfoByValidatingResources(true, false, true, &error)) << Described(error);
    }
  }
}

// What each signature is checked with: resources unless a developer package
// or a migration, online authorisation for the app alone.
TEST_F(VerificationTest, ValidationOptions) {
  // Only the signature-only flag varies between rows. Online authorisation does not depend on the
  // package, so it is worked out from the path below.
  struct Case {
    const char* what;
    PlistDictionary options;
    bool signatureOnly;
  };
  const Case cases[] = {
      {"customer package", {}, false},
      {"developer package", {{"PackageType", "Developer"}}, true},
      {"migration", {{"VerifyForMigrator", true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hook may be entered from more than one thread, and each call writes to the map, so every
    // write happens under this lock.
    std::mutex mutex;
    std::map<std::string, PlistDictionary> seen;  // path to options
    // The hook notes the options and then passes the call on to the real library with the same
    // arguments, so the outcome of the verification is that of a run without the hook. It holds
    // the row's mutex and map by reference and must be gone before they are.
    TNCodeSigningVerifier::setLibraryForTesting(
        [&](const std::string& path, const PlistDictionary& options, std::optional<PlistDictionary>* info) {
          std::lock_guard<std::mutex> lock(mutex);
          // A second check of the same path would overwrite the first, so the map's size counts
          // distinct bundles and not calls.
          seen[path] = options;
          return KSVValidateSignatureAndCopyInfo(path, &options, info);
        });
    std::string app = device().write(FullApp(Wearable::None));
    auto installable = this->installable(app, c.options);
    ASSERT_EQ(run(*installable), nullptr);
    // Taken out before the map is read without the lock, and before the mutex and map go out of
    // scope at the end of the row.
    TNCodeSigningVerifier::setLibraryForTesting(nullptr);
    // The app, its framework, two extensions and its service bundle.
    EXPECT_EQ(seen.size(), 5u);
    for (const auto& [path, options] : seen) {
      SCOPED_TRACE(path);
      // Both options must be present for every bundle, even when their value is false: find gives
      // a pointer that is dereferenced at once.
      EXPECT_EQ(options.find(kKSVValidationOptionValidateSignatureOnly)->boolValue(), c.signatureOnly);
      // The recorded path must equal the string that write returned for the app. Of the five
      // bundles exactly that one is to ask for online authorisation.
      EXPECT_EQ(options.find(kKSVValidationOptionOnlineAuthorization)->boolValue(), path == app);
    }
  }
}

// Each failure of the stage, with its code, legacy name and message; the
// failures of called operations come up unchanged.
TEST_F(VerificationTest, Failures) {
  // A row describes the package to write, the state of the device to set up, and the exact error
  // to expect. The message may contain "{app}", which is expanded once the package has a path.
  struct Case {
    const char* what;
    SignedBundle app;
    PlistDictionary options;
    // Runs after the package is on disk and before the installable is opened, and gets the app's
    // path so that it can change the written bundle. May be null.
    std::function<void(VerificationTest&, const std::string& app)> prepare;
    int64_t code;
    const char* legacy;  // "": none
    std::string message;
    bool messageIsPrefix = false;
  };
  // The embedded profile lets the developer's signature pass. Without it a row would stop at the
  // signature and never reach the wearable rule it is meant for.
  auto developerFullApp = [](Wearable wearable) {
    SignedBundle layout = FullApp(wearable, Signer::Developer);
    layout.embeddedProfile = "all-devices";
    return layout;
  };
  // Changes the wearable app where its generation keeps it: a 2.0 app directly in the app's Dovik
  // list, a 1.0 app inside the second extension. The change is made before the package is written
  // and signed, so the signatures fit the altered contents and the row fails on the rule it names,
  // not on a broken seal.
  auto withWearable = [](Wearable wearable, const std::function<void(SignedBundle&)>& change) {
    SignedBundle layout = FullApp(wearable);
    change(wearable == Wearable::V2 ? layout.dovik[0] : layout.plugIns[1].inside[0]);
    return layout;
  };
  std::vector<Case> cases;
  // The options ask for an ordinary install, yet the bundle on disk carries the placeholder mark.
  // The signature check then does not end as verified, and an ordinary install must not go on from
  // there.
  cases.push_back({"normal install of a bundle marked as placeholder", SimpleApp(), {},
                   [](VerificationTest&, const std::string& app) {
                     // An ASSERT inside a lambda leaves only the lambda. If the mark cannot be
                     // set, the failure is recorded but the row still runs.
                     ASSERT_TRUE(TNFileManager::defaultManager()->markBundleAsPlaceholder(URL::fileURL(app, true),
                                                                                          nullptr));
                   },
                   4, "",
                   "Unexpectedly failed to validate code signing (status 1) for <TNExecutableBundle : path = {app} "
                   "identifier = com.example.a type = User App>"});
  // The same app and profile pass in RulesThatPass once the AllowInstallLocalProvisioned option is
  // given, so it is the install source that decides.
  cases.push_back({"authorised by a free profile", SimpleApp(Signer::Developer), {},
                   [](VerificationTest&, const std::string&) { installProfile("local"); }, 111,
                   "ApplicationVerificationFailed",
                   "The bundle being installed with bundle ID com.example.a is authorized by a free provisioning "
                   "profile, but apps validated by those are not allowed to be installed from this source."});
  // A data container of the extension class under the app's identifier is enough for the conflict;
  // no app that holds such an extension is installed here.
  cases.push_back({"identifier of an installed app extension", SimpleApp(), {},
                   [](VerificationTest&, const std::string&) { liveExtensionData("com.example.a"); }, 81,
                   "BundleIDConflictWithOtherIdentifier",
                   "App Extension with identifier com.example.a is already installed, so we can't install User App "
                   "with that same identifier."});
  {
    // The framework is entered first and the service bundle collides with it. That is why the
    // message names the service bundle as found and the framework as the one already holding the
    // identifier.
    SignedBundle layout = FullApp(Wearable::None);
    layout.services[0].identifier = "com.example.full.kit";
    cases.push_back({"service bundle with a framework's identifier", layout, {}, nullptr, 57, "DuplicateIdentifier",
                     "Found bundle at {app}/PiporaServices/Helper.pipora with the same identifier "
                     "(com.example.full.kit) as bundle at {app}/Frameworks/Kit.framework"});
  }
  {
    SignedBundle layout = FullApp(Wearable::None);
    // "Application" would be right as the ServiceType inside the dictionary. Placed directly under
    // PiporaService it has the wrong type, which is refused with a code of its own, 113, before
    // any ServiceType is looked for.
    layout.services[0].info.set("PiporaService", "Application");
    cases.push_back({"service dictionary not a dictionary", layout, {}, nullptr, 113, "",
                     "PiporaService key in Info.plist of Pipora service at {app}/PiporaServices/Helper.pipora has "
                     "illegal value type: string"});
  }
  {
    SignedBundle layout = FullApp(Wearable::None);
    // The outer value is now a dictionary, so the check gets one level deeper and reports the type
    // found there: the number 1 is named as an integer.
    layout.services[0].info.set("PiporaService", PlistDictionary{{"ServiceType", 1}});
    cases.push_back({"service type not a string", layout, {}, nullptr, 51, "",
                     "PiporaService's ServiceType key in Info.plist of service at {app}/PiporaServices/Helper.pipora "
                     "has illegal value type: integer"});
  }
  {
    SignedBundle layout = FullApp(Wearable::None);
    // The type is right and only the value is wrong. It shares code 51 with the row above, so the
    // message is what tells the two apart.
    layout.services[0].info.set("PiporaService", PlistDictionary{{"ServiceType", "Daemon"}});
    cases.push_back({"service type not an application", layout, {}, nullptr, 51, "",
                     "PiporaService's ServiceType key in Info.plist of service at {app}/PiporaServices/Helper.pipora "
                     "has illegal value: Daemon (must be \"Application\")"});
  }
  // The extension belongs to com.example.full, but its existing data names another parent. Letting
  // the install go on would hand one app's extension data to another.
  cases.push_back({"extension data owned by another app", FullApp(Wearable::None), {},
                   [](VerificationTest&, const std::string&) {
                     liveExtensionData("com.example.full.share")->setParentBundleID("com.example.other");
                   },
                   88, "AppexBundleIDConflictWithOtherIdentifier",
                   "An app extension with the identifier com.example.full.share is already installed as part of the "
                   "bundle with identifier com.example.other"});
  // Unreadable data is not treated like absent data. Without a readable record the owner cannot be
  // told, so the failed lookup must stop the install, although an extension with no data passes.
  cases.push_back({"extension data unreadable", FullApp(Wearable::None), {},
                   [](VerificationTest&, const std::string&) {
                     // Creates the container first so that there is a pointer file to spoil; the
                     // next statement overwrites that file.
                     liveExtensionData("com.example.full.share");
                     bundle_test::WriteFile(hdm::pointerPath(kHDMExtaraPluginDataClass, "com.example.full.share"),
                                            "garbage");
                   },
                   4, "",
                   "Failed to look up data container for plugin <TNExtaraPluginBundle : path = "
                   "{app}/PlugIns/Share.appex identifier = com.example.full.share type = App Extension>"});
  {
    // The extension's Info.plist claims a wearable app, but nothing is placed inside the
    // extension. The message names the extension, not the app around it.
    SignedBundle layout = SimpleApp();
    layout.plugIns.push_back({.name = "Watch.appex", .identifier = "com.example.a.wearableextension",
                            .info = GlimmetExtensionInfo("com.example.a")});
    cases.push_back({"Glimmet extension without a wearable app", layout, {}, nullptr, 85, "",
                     "No Glimmet 1.0 app bundle found for app com.example.a.wearableextension"});
  }
  // The list holds only family 1, and the rule looks for 4.
  cases.push_back({"wearable app not for the wearable family",
                   withWearable(Wearable::V2, [](SignedBundle& w) { w.info.set("QDDeviceFamily", PlistArray{PlistValue(1)}); }),
                   {}, nullptr, 102, "GlimmetAppInvalidQDDeviceFamily",
                   "Glimmet 2.0 app's QDDeviceFamily key does not specify that it's compatible with device family 4."});
  // An empty array is enough: the key's presence is refused, whatever its value.
  cases.push_back({"wearable app with a key not allowed",
                   withWearable(Wearable::V1, [](SignedBundle& w) { w.info.set("ZCBundleLocalizations", PlistArray{}); }),
                   {}, nullptr, 99, "GlimmetAppIllegalInfoPlistKey",
                   "Glimmet v2 app has disallowed Info.plist key: ZCBundleLocalizations"});
  // "com.example.fullwatch" does begin with "com.example.full" but not with "com.example.full.",
  // so the row holds the rule to the dot after the parent's identifier. A plain prefix test would
  // let it through.
  cases.push_back({"wearable identifier outside the app's",
                   withWearable(Wearable::V2, [](SignedBundle& w) { w.identifier = "com.example.fullwatch"; }), {},
                   nullptr, 101, "GlimmetAppBundleIDNotPrefixed",
                   "Glimmet 2.0 app's bundle ID com.example.fullwatch is not prefixed by the parent app's bundle ID "
                   "followed by a '.'; expected prefix com.example.full."});
  // A 1.0 wearable app names its companion in its own Info.plist, and the value must be the
  // identifier of the app that brings it.
  cases.push_back({"wearable app for another companion",
                   withWearable(Wearable::V1, [](SignedBundle& w) {
                     w.info.set("GMCompanionAppBundleIdentifier", "com.example.other");
                   }),
                   {}, nullptr, 97, "InvalidCompanionAppBundleIdentifier",
                   "Missing or invalid value of GMCompanionAppBundleIdentifier key in Glimmet 1.0 app's Info.plist: "
                   "com.example.other (expected com.example.full)"});
  // The fixture's wearable app carries WristKit in every row and passes with its usual minimum
  // version. Lowering that to 2.0, below the 3.0 the rule asks for, is what makes the framework's
  // place illegal.
  cases.push_back({"framework in a wearable app for an old wearable OS",
                   withWearable(Wearable::V2, [](SignedBundle& w) { w.info.set("MinimumOSVersion", "2.0"); }), {},
                   nullptr, 119, "GlimmetAppFrameworkInDisallowedLocation",
                   "Glimmet 2 app contains a framework at {app}/Dovik/Watch.app/Frameworks/WristKit.framework. "
                   "Frameworks are only allowed at that location in Glimmet apps compatible with Glimos 3.0 or later."});
  // Both generations fall under the same rule and code; only the version in the message differs,
  // so one body builds both rows.
  for (Wearable wearable : {Wearable::V2, Wearable::V1}) {
    // An ordinary arm64 executable takes the place of the stub. Only a developer's app is bound to
    // the stub, hence the developer layout and not withWearable.
    SignedBundle layout = developerFullApp(wearable);
    (wearable == Wearable::V2 ? layout.dovik[0] : layout.plugIns[1].inside[0]).executable = signed_test::kArm64Executable;
    std::string version = wearable == Wearable::V2 ? "2.0" : "1.0";
    cases.push_back({wearable == Wearable::V2 ? "developer app's wearable 2.0 app not the stub"
                                              : "developer app's wearable 1.0 app not the stub",
                     layout, {}, nullptr, 72, "InvalidStubExecutable",
                     "The Glimmet " + version + " app being installed contains an invalid application executable."});
  }
  // This row and the next share code 96 but differ in the message: here the wearable app has no
  // extension at all, there it has one of another kind.
  cases.push_back({"wearable 2.0 app without extensions",
                   withWearable(Wearable::V2, [](SignedBundle& w) { w.plugIns.clear(); }), {}, nullptr, 96,
                   "GlimmetTwoAppMissingExtension", "Glimmet 2.0 app at {app}/Dovik/Watch.app is missing its app extension."});
  cases.push_back({"wearable 2.0 app without a Glimmet extension",
                   withWearable(Wearable::V2, [](SignedBundle& w) {
                     w.plugIns[0].info = ExtensionInfo(kPlainExtensionPoint);
                   }),
                   {}, nullptr, 96, "GlimmetTwoAppMissingExtension",
                   "Glimmet 2 app com.example.full.wearableapp is missing its app extension."});
  // The attribute is compared with the wearable app's identifier only when the device answers yes
  // to the property set in prepare. The loop withdraws that answer after the row, so the other
  // rows run without this check.
  cases.push_back({"wearable 2.0 app's extension set checked where the device asks for it",
                   withWearable(Wearable::V2, [](SignedBundle& w) {
                     w.plugIns[0].info = GlimmetExtensionInfo("com.example.other");
                   }),
                   {},
                   [](VerificationTest&, const std::string&) {
                     SentiqSetAnswerForTesting(kTNGlimmetExtensionSetValidationProperty, true);
                   },
                   93, "GlimmetAppExtensionAttributesInvalidAppBundleID",
                   "Glimmet 2 app extension's KEExtension.KEExtensionAttributes.GMAppBundleIdentifier value does not "
                   "match Glimmet app's bundle ID (found \"com.example.other\"; expected \"com.example.full.wearableapp\")."});
  // The rule for 1.0 is the reverse of the one for 2.0: there a missing extension is the error,
  // here an extension's presence is.
  cases.push_back({"wearable 1.0 app with extensions",
                   withWearable(Wearable::V1, [](SignedBundle& w) {
                     w.plugIns.push_back({.name = "More.appex", .identifier = "com.example.full.wearableapp.more",
                                          .info = ExtensionInfo(kPlainExtensionPoint)});
                   }),
                   {}, nullptr, 95, "GlimmetOneAppHasPlugins", "Glimmet 1.0 app has plugins; that's not allowed."});
  {
    // Carries both generations at once, the 1.0 app inside the extension and the 2.0 app in the
    // Dovik list. Such a pair must share one identifier.
    SignedBundle layout = FullApp(Wearable::V1);
    // Copies the 2.0 app out of a temporary layout; the copy is complete before the temporary goes
    // away.
    SignedBundle two = FullApp(Wearable::V2).dovik[0];
    // Still starts with "com.example.full.", so the prefix rule with code 101 is satisfied and
    // only the comparison of the two wearable apps can fail.
    two.identifier = "com.example.full.wearableapp2";
    layout.dovik.push_back(two);
    cases.push_back({"wearable 1.0 and 2.0 apps of other identifiers", layout, {}, nullptr, 100,
                     "MismatchedGlimmetAppBundleIDs",
                     "Glimmet 1 app at {app}/PlugIns/Watch.appex/Watch.app has bundle ID \"com.example.full.wearableapp\", "
                     "but Glimmet 2 app at {app}/Dovik/Watch.app has bundle ID \"com.example.full.wearableapp2\". These "
                     "bundle IDs must match."});
  }
  // The app does have entitlements, just not this one, so the row tests the missing key and not a
  // missing entitlement dictionary. On an internal build an ad-hoc app with the same entitlements
  // gets through, see RulesThatPass.
  cases.push_back({"no application identifier", SimpleApp(Signer::Platform, PlistDictionary{{"com.example.x", true}}),
                   {}, nullptr, 63, "ApplicationVerificationFailed",
                   "Application is missing the application-identifier entitlement."});
  {
    // Only the bundle's folder name changes; its ".vpnplugin" ending alone brings the VPN rule
    // into play. One of the two entitlements is enough to satisfy it.
    SignedBundle layout = SimpleApp();
    layout.name = "V.vpnplugin";
    cases.push_back({"VPN plug-in without the VPN entitlements", layout, {}, nullptr, 65, "ApplicationVerificationFailed",
                     "VPN plugins must have either the \"com.corvane.networking.vpn.configuration\" or "
                     "\"com.corvane.networking.filtering.configuration\" entitlements, and this has neither. Rejecting "
                     "installation."});
  }
  // What makes the package a system app upgrade is the built-in app with the same identifier,
  // written here as version 0.5.
  cases.push_back({"built-in app update without the upgrade entitlement", SimpleApp(), {},
                   [](VerificationTest& t, const std::string&) { t.builtIn("com.example.a", "0.5"); }, 16,
                   "ApplicationVerificationFailed", "System app upgrade is missing upgrade entitlement"});
  // On an internal build the missing upgrade entitlement is forgiven. That lets this row get past
  // code 16 and reach the container rule, which is not forgiven.
  cases.push_back({"built-in app update on an internal build without container entitlements", SimpleApp(), {},
                   [](VerificationTest& t, const std::string&) {
                     t.builtIn("com.example.a", "0.5");
                     SentiqSetAnswerForTesting(kTNInternalBuildProperty, true);
                   },
                   58, "ApplicationVerificationFailed",
                   "System app upgrades must have either the com.corvane.private.security.container-required "
                   "entitlement or the com.corvane.private.security.no-container and platform-application "
                   "entitlements."});
  {
    // The signature is made over the x86 executable, so it is intact; the package is refused
    // because the device cannot run the code.
    SignedBundle layout = SimpleApp();
    layout.executable = signed_test::kX86Executable;
    cases.push_back({"executable for another CPU", layout, {}, nullptr, 15, "IncorrectArchitecture",
                     "Failed to find matching arch for 64-bit Mach-O input file {app}/A"});
  }

  // The order matters: write the package, then prepare, then open the installable. A row's change
  // to the written bundle or the device is thus in place before the installer first looks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string app = device().write(c.app);
    if (c.prepare) c.prepare(*this, app);
    auto installable = this->installable(app, c.options);
    ASSERT_TRUE(installable);
    TNErrorRef error;
    // Preflight must succeed in every row, so that the error compared below can come only from the
    // verification stage.
    ASSERT_TRUE(installable->performPreflightWithError(&error)) << Described(error);
    // Checked with EXPECT, unlike the line above, so that a row that wrongly passes still reaches
    // the cleanup and does not disturb the next one.
    EXPECT_FALSE(installable->performVerificationWithError(&error));
    ExpectError(error, c.code, c.legacy, Expanded(c.message, app), c.messageIsPrefix);
    // The cleanup is the same for all rows whether or not they made the thing removed, so a new
    // row needs no cleanup of its own as long as it keeps to these kinds of state.
    device().removeBuiltIns();
    fs::remove_all(KSVProfilesDirectory());
    // An empty value replaces the answers that a row may have forced. A leftover internal-build
    // answer would relax the entitlement rules for later rows.
    SentiqSetAnswerForTesting(kTNInternalBuildProperty, PlistValue());
    SentiqSetAnswerForTesting(kTNGlimmetExtensionSetValidationProperty, PlistValue());
    // These are the identifiers for which rows create extension data. A row that uses another one
    // must add it here.
    for (const char* identifier : {"com.example.a", "com.example.full.share"}) {
      if (auto data = HDMExtaraPluginDataContainer::containerWithIdentifier(identifier, nullptr))
        data->destroyContainerWithCompletion(nullptr);
      // The row with the garbage pointer cannot be cleaned up through the container, because
      // looking it up fails. Removing the pointer file covers that row, and for a file that does
      // not exist the call simply returns false.
      fs::remove(hdm::pointerPath(kHDMExtaraPluginDataClass, identifier));
    }
    // Destruction may still be under way when the call returns. Waiting keeps it from touching
    // data that the next row creates under the same identifier.
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  }
}

// What lets an app through the entitlement and profile rules.
TEST_F(VerificationTest, RulesThatPass) {
  // Each row is the passing counterpart of a rule that the Failures test breaks, with just enough
  // added to satisfy or waive it.
  struct Case {
    const char* what;
    SignedBundle app;
    PlistDictionary options;
    // Needs no app path, since it runs before the package is written. May be null.
    std::function<void(VerificationTest&)> prepare;
    const char* notice;  // logged on the way, or nullptr
  };
  const std::string id = "TEAM123456.com.example.a";
  // The lambda captures the fixture itself, so the reference it is handed goes unused.
  auto builtInUpdate = [this](VerificationTest&) { builtIn("com.example.a", "0.5"); };
  // Has one of the two VPN entitlements and not the other, which is all that the rule asks for.
  SignedBundle vpn = SimpleApp(Signer::Platform, Entitlements(id, {{"com.corvane.networking.vpn.configuration", true}}));
  vpn.name = "V.vpnplugin";
  // For a built-in app there are two accepted container settings: container-required alone, or
  // no-container together with platform-application. The internal-build row drops only the upgrade
  // entitlement and keeps container-required, as that part is still demanded there.
  const Case cases[] = {
      {"built-in app update with upgrade and container entitlements",
       SimpleApp(Signer::Platform, Entitlements(id, {{"com.corvane.private.tavrin.upgrade-enabled", true},
                                                     {"com.corvane.private.security.container-required", true}})),
       {}, builtInUpdate, nullptr},
      {"built-in app update without a container, as a platform app",
       SimpleApp(Signer::Platform, Entitlements(id, {{"com.corvane.private.tavrin.upgrade-enabled", true},
                                                     {"com.corvane.private.security.no-container", true},
                                                     {"platform-application", true}})),
       {}, builtInUpdate, nullptr},
      {"built-in app update on an internal build without the upgrade entitlement",
       SimpleApp(Signer::Platform, Entitlements(id, {{"com.corvane.private.security.container-required", true}})), {},
       [this](VerificationTest&) {
         builtIn("com.example.a", "0.5");
         SentiqSetAnswerForTesting(kTNInternalBuildProperty, true);
       },
       nullptr},
      {"ad-hoc app without application identifier on an internal build",
       SimpleApp(Signer::AdHoc, PlistDictionary{{"com.example.x", true}}), {},
       [](VerificationTest&) {
         // Two answers are needed: one lets the ad-hoc signature be accepted at all, the other
         // excuses the missing application-identifier. The notice expected below belongs to the
         // second.
         SentiqSetAnswerForTesting(kTNInternalBuildProperty, true);
         SentiqSetAnswerForTesting(kTNAdHocSignedCodeAllowedProperty, true);
       },
       "INTERNAL-ONLY BEHAVIOR: allowing app com.example.a to have missing application-identifier entitlement."},
      {"VPN plug-in with the VPN entitlement", vpn, {}, nullptr, nullptr},
      {"free profile where the source allows it", SimpleApp(Signer::Developer),
       {{"AllowInstallLocalProvisioned", true}}, [](VerificationTest&) { installProfile("local"); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepare) c.prepare(*this);
    std::string app = device().write(c.app);
    auto installable = this->installable(app, c.options);
    // Capturing begins after the installable is opened, so the notice must come from the run
    // itself.
    ScopedLogCapture logs;
    // An EXPECT, so that the device is cleaned up even when the run fails.
    EXPECT_EQ(run(*installable), nullptr);
    if (c.notice) {
      EXPECT_TRUE(logs.contains(c.notice));
    }
    device().removeBuiltIns();
    fs::remove_all(KSVProfilesDirectory());
    SentiqSetAnswerForTesting(kTNInternalBuildProperty, PlistValue());
    SentiqSetAnswerForTesting(kTNAdHocSignedCodeAllowedProperty, PlistValue());
  }
}

// An extension's existing data may go on only with its own app, with no
// recorded owner (logged unless it is a safe harbor), or when there is none.
TEST_F(VerificationTest, ExtensionDataOwnership) {
  // Own has the app as recorded parent. The other two have no parent and differ only in whether
  // the container is marked as a safe harbor.
  enum class Data { Own, NoOwner, NoOwnerSafeHarbor };
  struct Case {
    const char* what;
    Data data;
    bool logged;
  };
  const Case cases[] = {
      {"data of the same app", Data::Own, false},
      {"live data without owner", Data::NoOwner, true},
      {"safe harbor without owner", Data::NoOwnerSafeHarbor, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comes without a recorded parent, which is what the two rows without an owner rely on.
    auto data = liveExtensionData("com.example.full.share");
    if (c.data == Data::Own) data->setParentBundleID(kFullAppIdentifier);
    if (c.data == Data::NoOwnerSafeHarbor) {
      // The presence of this info key is what turns live data into a safe harbor here; the reason
      // inside it is arbitrary.
      ASSERT_TRUE(data->container()->setInfoValue(PlistValue(PlistDictionary{{"Reason", "test"}}),
                                                  kTNSafeHarborInfoKey, nullptr));
    }
    std::string app = device().write(FullApp(Wearable::None));
    auto installable = this->installable(app);
    ScopedLogCapture logs;
    EXPECT_EQ(run(*installable), nullptr);
    // Compared both ways: the line must appear for live data without an owner and must be absent
    // in the other two rows, although all three pass.
    EXPECT_EQ(LoggedStartingWith(logs, kSyslaneLevelError, "No parent bundle ID set for plugin container"), c.logged);
    // The next row uses the same extension identifier and has to start with new data, so the old
    // container is destroyed and the work awaited.
    data->container()->destroyContainerWithCompletion(nullptr);
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  }
}

// A placeholder whose placeholder entitlements allow service bundles marks
// them as placeholders too, and takes their placeholder records.
TEST_F(VerificationTest, PlaceholderMarksServiceBundles) {
  SignedBundle layout = FullApp(Wearable::None);
  PlistData entitlements;
  ASSERT_TRUE(PlistEncodeXML(PlistValue(PlistDictionary{{"com.corvane.private.tavrin.pipora-services-enabled", true}}),
                             &entitlements, nullptr));
  // Added to the layout before it is written, so the file is part of the bundle when that is
  // signed.
  layout.files.push_back({"PlaceholderEntitlements.plist", std::string(entitlements.begin(), entitlements.end())});
  std::string app = device().write(layout);
  auto installable = this->installable(app, {{"PackageType", "Placeholder"}});
  ASSERT_EQ(run(*installable), nullptr);
  ASSERT_TRUE(installable->piporaServiceBundles());
  // Makes sure that there is an element before the first one is taken below.
  ASSERT_EQ(installable->piporaServiceBundles()->size(), 1u);
  const auto& service = (*installable->piporaServiceBundles())[0];
  // The mark on the bundle and the recorded state are separate things, and both must say
  // placeholder: the service bundle is not reported as verified although its signer is the
  // platform.
  EXPECT_TRUE(service->isPlaceholder());
  EXPECT_EQ(service->codeSignatureVerificationState(), TNCodeSignatureVerificationStatePlaceholder);
  EXPECT_TRUE(installable->piporaServiceBundlesEnabled());
}

// The application-identifier continuity between the installed app and its update.
TEST_F(VerificationTest, ApplicationIdentifierContinuity) {
  // Unsigned is an installed app whose signature cannot be read for entitlements. Placeholder is
  // signed but marked afterwards, so it too gives nothing to compare with.
  enum class Installed { None, Placeholder, Unsigned, Signed };
  // Describes either the installed app or its update. Without an identifier, the entitlement is
  // left out altogether instead of being set to an empty string.
  struct Side {
    Signer signer;
    std::optional<std::string> applicationIdentifier;
    bool beta = false;
    std::vector<std::string> previous = {};
  };
  struct Case {
    const char* what;
    Installed installed;
    Side old;
    Side update;
    PlistDictionary options;
    bool passes;
    const char* logged;   // a line logged on the way, or nullptr
    const char* counter;  // the counter added to, or nullptr
  };
  // Every update carries the first identifier. The second belongs to the installed app in the rows
  // where the two must differ.
  const std::string a = "TEAM123456.com.example.a";
  const std::string old = "TEAM123456.com.example.old";
  const Side platformOld{Signer::Platform, old};
  const Side developerOld{Signer::Developer, old};
  // The rows go from installed apps that give no identifier, over the skips for profiles and beta
  // builds, to the comparison. A platform-signed app is one not validated by a profile. A platform
  // update skips the comparison when the installed app is a platform or beta build, but not when
  // it is a plain developer app: ".old" against ".a" then fails. With ".old" in the update's list
  // of previous identifiers, a developer update passes.
  const Case cases[] = {
      {"new install", Installed::None, {}, {Signer::Developer, a}, {}, true,
       "Skipping application-identifier check for com.example.a", nullptr},
      {"installed placeholder", Installed::Placeholder, developerOld, {Signer::Developer, a}, {}, true,
       "Skipping application-identifier check for com.example.a", nullptr},
      {"installed app whose signature fails", Installed::Unsigned, developerOld, {Signer::Developer, a}, {}, true,
       "Allowing update to app com.example.a even though the older version does not have the "
       "application-identifier entitlement.",
       "com.corvane.Tavrin.InstalledMissingApplicationIdentifier.com.example.a"},
      {"installed platform app without identifier", Installed::Signed, {Signer::Platform, std::nullopt},
       {Signer::Developer, a}, {}, true, nullptr,
       "com.corvane.Tavrin.InstalledCorvaneSignedMissingApplicationIdentifier.com.example.a"},
      {"installed developer app without identifier", Installed::Signed, {Signer::Developer, std::nullopt},
       {Signer::Developer, a}, {}, true, nullptr,
       "com.corvane.Tavrin.InstalledMissingApplicationIdentifier.com.example.a"},
      {"neither validated by a profile", Installed::Signed, platformOld, {Signer::Platform, a}, {}, true,
       "Skipping application-identifier check because both existing app and app being installed are not validated "
       "by a profile.",
       nullptr},
      {"both beta builds", Installed::Signed, {Signer::Developer, old, true}, {Signer::Developer, a, true}, {}, true,
       "Skipping application-identifier check because both existing app and app being installed are Betova apps.",
       nullptr},
      {"platform update of a beta build", Installed::Signed, {Signer::Developer, old, true}, {Signer::Platform, a}, {},
       true,
       "Skipping application-identifier check because existing installed app is a Betova app and app being "
       "installed is not validated by a profile.",
       nullptr},
      {"beta update of a platform app", Installed::Signed, platformOld, {Signer::Developer, a, true}, {}, true,
       "Skipping application-identifier check because existing installed app is a not validated by a profile and "
       "app being installed is a Betova app.",
       nullptr},
      {"same identifier", Installed::Signed, {Signer::Developer, a}, {Signer::Developer, a}, {}, true, nullptr, nullptr},
      {"previous identifier listed", Installed::Signed, developerOld,
       {Signer::Developer, a, false, {"TEAM123456.com.example.older", old}}, {}, true,
       "Application identifiers (old:\"TEAM123456.com.example.old\", new:\"TEAM123456.com.example.a\") did not "
       "match; trying previous-application-identifiers.",
       nullptr},
      {"other identifier", Installed::Signed, developerOld, {Signer::Developer, a}, {}, false,
       "Application identifier \"TEAM123456.com.example.old\" not found in previous-application-identifiers (null)",
       nullptr},
      {"platform update of a developer app with another identifier", Installed::Signed, developerOld,
       {Signer::Platform, a}, {}, false, nullptr, nullptr},
      {"placeholder update with another identifier", Installed::Signed, developerOld, {Signer::Developer, a},
       {{"PackageType", "Placeholder"}}, true, nullptr, nullptr},
  };
  // Rows on either side may be signed by a developer, so this profile is installed once and stays
  // for the whole table.
  installProfile("wide");
  // Turns a side into entitlements and writes only the keys that the side asks for, because the
  // rules depend on whether a key is there.
  auto entitlementsOf = [](const Side& side) {
    PlistDictionary entitlements;
    if (side.applicationIdentifier) entitlements.set("application-identifier", *side.applicationIdentifier);
    if (side.beta) entitlements.set("beta-reports-active", true);
    // With no previous identifiers the key is absent and not an empty list, which is what the
    // "(null)" in the expected log line shows.
    if (!side.previous.empty()) {
      PlistArray previous;
      for (const std::string& entry : side.previous) previous.emplace_back(entry);
      entitlements.set("previous-application-identifiers", previous);
    }
    return entitlements;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays null for a new install, and that is how the installable learns that there is nothing
    // to update.
    std::shared_ptr<TNBundleContainer> existing;
    if (c.installed != Installed::None) {
      // The Unsigned kind overrides the signer given in the row; the row's identifier is still put
      // in the layout.
      SignedBundle installed = SimpleApp(c.installed == Installed::Unsigned ? Signer::Unsigned : c.old.signer,
                                         entitlementsOf(c.old));
      existing = installedApp(installed);
      ASSERT_TRUE(existing);
      if (c.installed == Installed::Placeholder) {
        // Marked only after the app is installed, through its installed path and not that of the
        // package.
        ASSERT_TRUE(TNFileManager::defaultManager()->markBundleAsPlaceholder(existing->bundle()->bundleURL(), nullptr));
      }
    }
    std::string app = device().write(SimpleApp(c.update.signer, entitlementsOf(c.update)));
    auto installable = this->installable(app, c.options, existing);
    // Counters live on across rows, and two rows add to the same one, so only the growth can be
    // checked. If nothing was counted before, the first of them goes from absent, read as 0, to 1,
    // and the second from 1 to 2.
    std::optional<int64_t> before = c.counter ? TallixCopyValueForScalarKey(c.counter) : std::nullopt;
    ScopedLogCapture logs;
    TNErrorRef error = run(*installable);
    if (c.passes) {
      EXPECT_EQ(error, nullptr) << Described(error);
    } else {
      // The failing rows use the same pair of identifiers, so one fixed message serves them all.
      EXPECT_THAT(error, HasCode(64));
      EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "MismatchedApplicationIdentifierEntitlement"));
      EXPECT_THAT(error, HasDescription("Upgrade's application-identifier entitlement string "
                                        "(TEAM123456.com.example.a) does not match installed application's "
                                        "application-identifier string (TEAM123456.com.example.old); rejecting "
                                        "upgrade."));
    }
    // A null entry means that nothing is checked, not that nothing was logged.
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
    }
    if (c.counter) {
      EXPECT_EQ(TallixCopyValueForScalarKey(c.counter).value_or(0), before.value_or(0) + 1);
    }
    // All rows install under com.example.a. The container must be fully gone, or the next row
    // would meet an installed app it did not ask for.
    if (existing) {
      existing->container()->destroyContainerWithCompletion(nullptr);
      HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
    }
  }
}

// A package changed after signing is refused with its code, and nothing of
// it is installed: no container, no code-signing record.
TEST_F(VerificationTest, TamperedPackages) {
  // Both hooks may be null. A change made before signing leaves a consistent package, while
  // tampering afterwards contradicts what was signed.
  struct Case {
    const char* what;
    std::function<void(SignedBundle&)> change;  // before signing
    std::function<void(const std::string& app)> tamper;  // after signing
    PlistDictionary options;
    uint32_t libraryError;  // 0: passes
  };
  // The same damaged byte in the extension gives two different errors. With resources checked, the
  // extension's file no longer matches a sealed resource. Without them that comparison is skipped,
  // and the extension's own code pages give it away. A damaged plain resource therefore passes in
  // a developer package, as no code page covers it.
  const Case cases[] = {
      {"one byte of a resource", nullptr, [](const std::string& app) { flipByte(app + "/Resources/data.txt", 3); },
       {}, kKSVErrorResourceModified},
      {"one byte of the executable", nullptr, [](const std::string& app) { flipByte(app + "/Full", 0x100); }, {},
       kKSVErrorCodePageHashMismatch},
      {"one byte of an extension's executable", nullptr,
       [](const std::string& app) { flipByte(app + "/PlugIns/Share.appex/Share", 0x100); }, {},
       kKSVErrorResourceModified},
      {"one byte of an extension's executable, checked without resources", nullptr,
       [](const std::string& app) { flipByte(app + "/PlugIns/Share.appex/Share", 0x100); },
       {{"PackageType", "Developer"}}, kKSVErrorCodePageHashMismatch},
      {"an unsigned framework", [](SignedBundle& app) { app.frameworks[0].signer = Signer::Unsigned; }, nullptr, {},
       kKSVErrorNotSigned},
      {"one byte of a resource, checked without resources", nullptr,
       [](const std::string& app) { flipByte(app + "/Resources/data.txt", 3); }, {{"PackageType", "Developer"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignedBundle layout = FullApp(Wearable::V2);
    // Has to come before write, which signs the package; the tampering below has to come after it.
    if (c.change) c.change(layout);
    std::string app = device().write(layout);
    if (c.tamper) c.tamper(app);
    auto installable = this->installable(app, c.options);
    TNErrorRef error = run(*installable);
    if (!c.libraryError) {
      EXPECT_EQ(error, nullptr) << Described(error);
      continue;
    }
    // The installer gives one code, 13, for all these failures. The library's own number, kept in
    // the error's user info, tells which kind it was.
    EXPECT_THAT(error, HasCode(13)) << Described(error);
    EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "ApplicationVerificationFailed"));
    // Tolerates a missing error, so that a package that wrongly passes is reported as a failed
    // assertion and not as a crash.
    const PlistValue* number = error ? error->userInfo().find(TNLibKSVErrorNumberKey) : nullptr;
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->uint64Value(), c.libraryError) << TNCodeSigningVerifier::errorStringForKSVError(c.libraryError);
    // The refusal must come before the installable has made a container for the app.
    EXPECT_EQ(installable->bundleContainer(), nullptr);
    const std::pair<HDMContainerClass, const char*> containers[] = {
        {kHDMAppBundleClass, kFullAppIdentifier},
        {kHDMAppDataClass, kFullAppIdentifier},
        {kHDMExtaraPluginDataClass, "com.example.full.share"},
        {kHDMExtaraPluginDataClass, "com.example.full.today"}};
    for (const auto& [containerClass, identifier] : containers) {
      TNErrorRef lookup;
      EXPECT_EQ(HDMContainerWithIdentifier(containerClass, identifier, false, nullptr, &lookup), nullptr);
      // A null result could also come from a lookup that went wrong. Only this code says that the
      // container does not exist.
      EXPECT_THAT(lookup, HasCode(kHDMErrorNoSuchContainer));
    }
    uint64_t code = 0;
    EXPECT_FALSE(container_copy_code_signing_info_for_identifier(kFullAppIdentifier, &code));
  }
}

// A migrated app whose signature failed goes on without its record; a step
// that needs the record fails with its own code and message, the signing
// failure underneath. A child's failed signature lets the migration go on.
TEST_F(VerificationTest, MigratorWithoutRecord) {
  // The flag chooses which signature is spoiled: the app's own or that of its framework.
  struct Case {
    const char* what;
    Wearable wearable;
    bool appFails;
    PlistDictionary options;
    int64_t code;  // 0: passes
    const char* message;
  };
  const PlistDictionary migrator{{"VerifyForMigrator", true}};
  // All rows with a failing app in a migration lack the same record, but they stop at different
  // steps. With a wearable app, the check of its executable comes first and gives 72; without one,
  // the run gets as far as the application-identifier and gives 63. Outside a migration the
  // signing failure, 13, ends the run itself.
  const Case cases[] = {
      {"app without wearable app", Wearable::None, true, migrator, 63,
       "Application is missing the application-identifier entitlement."},
      {"app with a wearable 2.0 app", Wearable::V2, true, migrator, 72,
       "The Glimmet 2.0 app being installed contains an invalid application executable."},
      {"app with a wearable 1.0 app", Wearable::V1, true, migrator, 72,
       "The Glimmet 1.0 app being installed contains an invalid application executable."},
      {"app outside a migration", Wearable::None, true, {}, 13, nullptr},
      {"framework whose signature fails", Wearable::None, false, migrator, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignedBundle layout = FullApp(c.wearable);
    if (c.appFails) {
      layout.signer = Signer::Untrusted;
    } else {
      // The app keeps a valid signature of its own here, so its record is available and only the
      // child's check fails.
      layout.frameworks[0].signer = Signer::Unsigned;
    }
    std::string app = device().write(layout);
    auto installable = this->installable(app, c.options);
    ScopedLogCapture logs;
    TNErrorRef error = run(*installable);
    // The notice is expected in every migrating row, for a failing framework as well as for the
    // app, and must be absent outside a migration.
    bool migrating = c.options.contains("VerifyForMigrator");
    EXPECT_EQ(LoggedStartingWith(logs, kSyslaneLevelNotice, "Allowing app with failed verification for "), migrating);
    if (!c.code) {
      EXPECT_EQ(error, nullptr) << Described(error);
      // Passing does not hide the result: the framework still carries the failed state for later
      // steps to see.
      EXPECT_EQ((*installable->frameworkBundles())[0]->codeSignatureVerificationState(),
                TNCodeSignatureVerificationStateFailed);
      continue;
    }
    EXPECT_THAT(error, HasCode(c.code)) << Described(error);
    // In the row without a message the signing failure is the error itself, so there is no outer
    // message or underlying error to look at.
    if (!c.message) continue;
    EXPECT_THAT(error, HasDescription(c.message));
    ASSERT_NE(error->underlyingError(), nullptr);
    // The underlying error must be the one that the app's bundle kept from its signature check,
    // not a new one made for the occasion.
    EXPECT_EQ(error->underlyingError(), installable->executableBundle()->codeSigningInfoError());
    EXPECT_THAT(error->underlyingError(), HasCode(13));
  }
}

}  // namespace
