// An app's extensions as a set over real app trees: the device filter and its
// exception for old extensions, the one kept list for both listing forms,
// the extensions nested in a wearable app's Glimmet extension, every rule
// over the set, and the unfit extensions that are neither validated nor counted.
#include <algorithm>
#include <filesystem>
#include <regex>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "tests/library/bundles/ExtensionTestSupport.h"

namespace fs = std::filesystem;
using namespace extension_test;

namespace {

// The helpers are static because they only shape data: specs on the way in, identifiers on the way
// out. Writing an app to disk and loading it is left to the base fixture's app and load. Tests
// compare identifiers rather than bundle objects, since each load makes new objects for the same
// files.
class TNBundleExtensionSetTest : public ExtensionTest {
 protected:
  // Only describes an extension; nothing reaches the disk until the spec is handed to app or
  // WriteBundle. The identifier is taken as given and not tied to any app, which lets a test plant
  // a foreign one such as com.y.bad.
  static BundleSpec extension(const std::string& name, const std::string& identifier, const std::string& point,
                              const PlistDictionary& extra = {}) {
    return BundleSpec{.name = name, .identifier = identifier, .extraInfo = AppexInfo(point, extra)};
  }
  // Keeps the order of the list. The tests that name a "second" and a "first" extension read
  // ids[1] and ids[0] from the result, so sorting here would break them.
  static std::vector<std::string> identifiers(const TNBundle::ExtaraBundles& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e->identifier());
    return out;
  }
  // Takes its argument by value, so the caller's order survives. Used where only membership
  // matters, because the order of a listing is not fixed by the order in which a test names its
  // extensions.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Extensions that do not fit the device's OS version or capabilities are
// left out, with two log levels; a malformed requirement is forgiven only
// in extensions older than 8.2. Without the filter every extension is listed.
TEST_F(TNBundleExtensionSetTest, DeviceFilter) {
  struct Row {
    const char* name;
    PlistDictionary info;
    // Whether the filtered listing is expected to hold the row's extension; the others must turn
    // up in extaraBundlesLeftOut.
    bool kept;
  };
  // The rows hold for a device at 14.0 or later but below 15.0, with wifi and without nfc. A
  // minimum equal to the device's version fits. A requirement given as the bare string "wifi" or
  // the number 1 is malformed: 8.0 and 8.1.9 forgive it, 8.2 itself does not, and neither does an
  // extension naming no version. Forgiveness covers only the form: "old-unmet" is well formed and
  // stays out despite its 8.0.
  const Row rows[] = {
      {"plain", {}, true},
      {"newer-os", {{"MinimumOSVersion", "15.0"}}, false},
      {"same-os", {{"MinimumOSVersion", "14.0"}}, true},
      {"has-wifi", {{"QDRequiredDeviceCapabilities", Strings({"wifi"})}}, true},
      {"needs-nfc", {{"QDRequiredDeviceCapabilities", Strings({"nfc"})}}, false},
      {"no-nfc", {{"QDRequiredDeviceCapabilities", PlistDictionary{{"nfc", false}}}}, true},
      {"old-malformed", {{"MinimumOSVersion", "8.0"}, {"QDRequiredDeviceCapabilities", "wifi"}}, true},
      {"old-malformed-product", {{"MinimumProductVersion", "8.1.9"}, {"QDRequiredDeviceCapabilities", 1}}, true},
      {"edge-malformed", {{"MinimumOSVersion", "8.2"}, {"QDRequiredDeviceCapabilities", "wifi"}}, false},
      {"malformed", {{"QDRequiredDeviceCapabilities", "wifi"}}, false},
      {"old-unmet", {{"MinimumOSVersion", "8.0"}, {"QDRequiredDeviceCapabilities", Strings({"nfc"})}}, false},
  };
  BundleSpec phone{.name = "A.app", .identifier = "com.x.a"};
  // The row's name becomes both the file name and the end of the identifier: "newer-os" gives
  // newer-os.appex and com.x.a.newer-os. The log checks further down spell out both forms, so
  // renaming those rows means changing the checks too.
  for (const Row& r : rows)
    phone.plugIns.push_back(extension(std::string(r.name) + ".appex", std::string("com.x.a.") + r.name, kPlain,
                                      r.info));
  auto bundle = app(phone);
  ASSERT_TRUE(bundle);
  // Has to be in place before the listing, because the lines looked for below are logged while the
  // extensions are being filtered.
  ScopedLogCapture logs;
  TNErrorRef error;
  auto listed = bundle->extaraBundlesWithError(&error);
  ASSERT_TRUE(listed) << error->description();
  // Every row goes into exactly one of the two expected lists, six kept and five left out.
  // Comparing both shows that an extension dropped by the filter is still reported and does not
  // simply vanish.
  std::vector<std::string> kept, leftOut;
  for (const Row& r : rows) (r.kept ? kept : leftOut).push_back(std::string("com.x.a.") + r.name);
  EXPECT_EQ(sorted(identifiers(*listed)), sorted(kept));
  EXPECT_EQ(sorted(identifiers(bundle->extaraBundlesLeftOut())), sorted(leftOut));
  std::string plugIns = bundle->bundleURL().path() + "/PlugIns/";
  EXPECT_TRUE(logs.contains("Ignoring plugin at " + plugIns +
                            "newer-os.appex because it doesn't work on this OS version"));
  bool capabilityLine = false;
  // The line is matched by its beginning only, since the text of the underlying error follows the
  // colon. That tail is checked just for the error domain, and the level must be debug.
  for (const auto& line : logs.lines()) {
    if (line.message.rfind("Ignoring plugin com.x.a.needs-nfc because it is not applicable to this device's "
                           "capabilities: ", 0) == 0) {
      capabilityLine = true;
      EXPECT_EQ(line.level, kSyslaneLevelDebug);
      EXPECT_NE(line.message.find("TNInstallerErrorDomain"), std::string::npos) << line.message;
    }
  }
  // Without this flag the loop would pass silently when no line matched at all.
  EXPECT_TRUE(capabilityLine);

  // A fresh object is needed: the first one already keeps its filtered list and would return that
  // again, whatever the argument says.
  auto unfiltered = load(bundle->bundleURL().path())->extaraBundlesSkippingPlatformValidation(true, &error);
  ASSERT_TRUE(unfiltered);
  EXPECT_EQ(unfiltered->size(), std::size(rows));

  // A device that cannot tell its OS version fits no extension.
  SentiqSetAnswerForTesting("ProductVersion", PlistValue());
  // The listing itself succeeds and is empty, so the result can be dereferenced. Even "plain",
  // which asks for nothing, is left out here. Loading anew again avoids the list kept by the
  // earlier object.
  EXPECT_TRUE(load(bundle->bundleURL().path())->extaraBundlesWithError(&error)->empty());
}

// One list is kept for both forms: the first listing that succeeds decides
// whether it is filtered; a failed listing keeps nothing.
TEST_F(TNBundleExtensionSetTest, OneKeptListForBothForms) {
  // One extension fits the device and one asks for version 99, so a size of 2 means an unfiltered
  // list and a size of 1 a filtered one.
  BundleSpec phone{.name = "A.app", .identifier = "com.x.a",
                   .plugIns = {extension("Fit.appex", "com.x.a.fit", kPlain),
                               extension("Unfit.appex", "com.x.a.unfit", kPlain, {{"MinimumOSVersion", "99"}})}};
  auto bundle = app(phone);
  ASSERT_TRUE(bundle);
  TNErrorRef error;
  // The first call skips the filter and its list of two is kept. The next two calls ask for the
  // filtered form and still get both extensions, so the order of these calls is the point of the
  // test.
  EXPECT_EQ(bundle->extaraBundlesSkippingPlatformValidation(true, &error)->size(), 2u);
  EXPECT_EQ(bundle->extaraBundlesSkippingPlatformValidation(false, &error)->size(), 2u);
  EXPECT_EQ(bundle->extaraBundlesWithError(&error)->size(), 2u);
  // Nothing was filtered for this object, so nothing counts as left out, although Unfit.appex does
  // not fit the device.
  EXPECT_TRUE(bundle->extaraBundlesLeftOut().empty());

  // The same files in the opposite order of calls: now the filtered list of one is kept, and
  // asking to skip the filter does not bring Unfit.appex back.
  auto filteredFirst = load(bundle->bundleURL().path());
  EXPECT_EQ(identifiers(*filteredFirst->extaraBundlesWithError(&error)), std::vector<std::string>{"com.x.a.fit"});
  EXPECT_EQ(identifiers(*filteredFirst->extaraBundlesSkippingPlatformValidation(true, &error)),
            std::vector<std::string>{"com.x.a.fit"});

  // A failure keeps nothing: mended on disk, the next call lists.
  WriteBundle({.name = "Broken.appex", .identifier = ""}, bundle->bundleURL().path() + "/PlugIns");
  auto broken = load(bundle->bundleURL().path());
  // Skipping the platform check does not skip the identifier check: the empty identifier of
  // Broken.appex fails the whole listing. The object had to be loaded anew, since the first one
  // has its list already and would not look at the disk.
  EXPECT_FALSE(broken->extaraBundlesSkippingPlatformValidation(true, &error));
  EXPECT_THAT(error, HasCode(12));
  // This accessor takes no error and only hands out what is kept, so it shows that the failed call
  // stored neither a partial nor an empty list.
  EXPECT_FALSE(broken->extaraBundles());
  fs::remove_all(bundle->bundleURL().path() + "/PlugIns/Broken.appex");
  // The failed call asked for the unfiltered form, yet this one is filtered and gives 1, not 2. A
  // failure therefore does not settle the form either.
  EXPECT_EQ(broken->extaraBundlesWithError(&error)->size(), 1u);
}

// A wearable app also lists the extensions in the "PlugIns" of its first
// Glimmet extension, checked against that extension's identifier; a second
// Glimmet extension is not expanded. Other apps never expand.
TEST_F(TNBundleExtensionSetTest, NestedExtensionsOfAWearableApp) {
  // Makes a Glimmet extension that holds one plain extension. The nested one is called N.appex
  // under both parents, so only its path and identifier tell which parent it was taken from.
  auto glimmet = [&](const std::string& name, const std::string& id, const std::string& nestedID) {
    PlistDictionary naming{{"GMAppBundleIdentifier", "com.x.w"}};
    BundleSpec g = extension(name, id, kGlimmet,
                             {{"KEExtension", ExtensionDictionary(kGlimmet, {{"KEExtensionAttributes", naming}})}});
    g.plugIns.push_back(extension("N.appex", nestedID, kPlain));
    return g;
  };
  // The device family array is what sets this app apart from the copy further down, which lacks it
  // and is not expanded.
  BundleSpec w{.name = "W.app", .identifier = "com.x.w", .extraInfo = {{"QDDeviceFamily", PlistArray{4}}},
               .plugIns = {glimmet("G1.appex", "com.x.w.g1", "com.x.w.g1.n"),
                           glimmet("G2.appex", "com.x.w.g2", "com.x.w.g2.n"),
                           extension("D.appex", "com.x.w.d", kPlain)}};
  auto wearable = app(w);
  ASSERT_TRUE(wearable);
  std::string plugIns = wearable->bundleURL().path() + "/PlugIns";
  // Which Glimmet extension counts as first depends on the order in which the directory is read,
  // so the test reads that order instead of assuming G1.
  std::vector<std::string> order = EntriesIn(plugIns, "appex");
  ASSERT_EQ(order.size(), 3u);
  // With three entries, of which only D.appex is not a Glimmet extension, the first Glimmet one is
  // at index 0 or 1. For D, G2, G1 it is order[1], so G2.appex and com.x.w.g2 are expected.
  std::string first = order[0] == "D.appex" ? order[1] : order[0];
  std::string firstID = first == "G1.appex" ? "com.x.w.g1" : "com.x.w.g2";
  TNErrorRef error;
  auto listed = wearable->extaraBundlesSkippingPlatformValidation(true, &error);
  ASSERT_TRUE(listed) << error->description();
  // Three direct extensions and one nested one. Expanding both Glimmet extensions would give five.
  // The nested one comes after the direct ones, hence index 3 below.
  ASSERT_EQ(listed->size(), 4u);
  const auto& nested = (*listed)[3];
  EXPECT_EQ(nested->identifier(), firstID + ".n");
  EXPECT_EQ(nested->bundleParentSubdirectory(), "PlugIns/" + first + "/PlugIns");
  EXPECT_EQ(nested->bundleURL().path(), plugIns + "/" + first + "/PlugIns/N.appex");
  // The parent stays the app even for a nested extension. The override carries the Glimmet
  // extension's identifier, so com.x.w.g1.n is checked against com.x.w.g1 and not against com.x.w.
  EXPECT_EQ(nested->parentBundleID(), "com.x.w");
  EXPECT_EQ(nested->validationOverrideParentBundleID(), firstID);
  // Direct extensions carry no override and are checked against the app's own identifier.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*listed)[i]->bundleParentSubdirectory(), "PlugIns");
    EXPECT_FALSE((*listed)[i]->validationOverrideParentBundleID());
  }
  // Listing accepts two Glimmet extensions, but the rules over the set do not. The limit belongs
  // to validation, so code that only lists must not count on there being a single one.
  EXPECT_FALSE(wearable->validatePluginMetadataWithError(&error));
  EXPECT_THAT(error, HasCode(82));

  // The same tree without the device family gives the three direct extensions only, although both
  // Glimmet extensions still hold their N.appex.
  BundleSpec phone = w;
  phone.extraInfo = {};
  EXPECT_EQ(app(phone)->extaraBundlesSkippingPlatformValidation(true, &error)->size(), 3u);

  // A nested listing that fails fails the whole listing, and keeps nothing.
  WriteBundle({.name = "Bad.appex", .identifier = ""}, plugIns + "/" + first + "/PlugIns");
  // The earlier object keeps its list of four and would not notice Bad.appex, so the failure can
  // only be seen through a new one.
  auto again = load(wearable->bundleURL().path());
  EXPECT_FALSE(again->extaraBundlesWithError(&error));
  EXPECT_THAT(error, HasCode(12));
  EXPECT_FALSE(again->extaraBundles());
}

// One row per rule over the set. Identifiers and paths in messages come from
// the row; {path} is the app's directory.
TEST_F(TNBundleExtensionSetTest, SetRules) {
  // Prohibiting launch is what makes the app a stub in the rows below; no other key is needed for
  // it.
  const PlistDictionary kStub{{"RGApplicationLaunchProhibited", true}};
  // The two wearables lie on either side of the rule for code 118: 2.0 is earlier than 3.0 and
  // must nest its plain extensions, while 3.0 itself is already free of the rule.
  const PlistDictionary kOldWearable{{"QDDeviceFamily", PlistArray{4}}, {"MinimumOSVersion", "2.0"}};
  const PlistDictionary kNewWearable{{"QDDeviceFamily", PlistArray{4}}, {"MinimumOSVersion", "3.0"}};
  // Nests the keys as KEExtension.KEExtensionAttributes, the path that the expected messages
  // quote.
  auto attributes = [](const std::string& point, PlistDictionary a) {
    return PlistDictionary{{"KEExtension", ExtensionDictionary(point, {{"KEExtensionAttributes", a}})}};
  };
  auto glimmetNaming = [&](const std::string& id, const char* named) {
    return BundleSpec{.name = "G.appex", .identifier = id,
                      .extraInfo = AppexInfo(kGlimmet, attributes(kGlimmet, {{"GMAppBundleIdentifier", named}}))};
  };
  // The identifier is the file name up to its first dot, so "I.appex" becomes com.x.a.I. The file
  // names within a row must therefore differ before the dot.
  auto intents = [&](const std::string& name, const std::string& point, PlistArray supported) {
    return BundleSpec{.name = name, .identifier = "com.x.a." + name.substr(0, name.find('.')),
                      .extraInfo = AppexInfo(point, attributes(point, {{"IntentsSupported", supported}}))};
  };
  // The GMGlimmetApp flag makes this the app that the "1.0 app" rows look for inside the Glimmet
  // extension. Its identifier, com.x.a.one, is then the one the extension has to name, in place of
  // com.x.a.
  BundleSpec oneApp{.name = "One.app", .identifier = "com.x.a.one", .extraInfo = {{"GMGlimmetApp", true}}};
  struct Case {
    const char* what;
    PlistDictionary appInfo;
    std::vector<BundleSpec> plugIns;
    std::vector<BundleSpec> insideGlimmet;  // written into PlugIns/G.appex
    // When set, the app is marked as a placeholder on disk before it is validated.
    bool placeholder;
    int code;  // 0: valid
    // Null in the valid rows, which are done before it is read.
    const char* legacy;
    // May hold {first}, {second} and {path}, filled in once the listing order and the directory
    // are known. An empty message leaves the description unchecked.
    std::string message;
  };
  const std::string k93 = "GlimmetAppExtensionAttributesInvalidAppBundleID";
  // Many rows differ from a neighbour in one fact, so that the rule under test alone explains the
  // result. The stub without extensions fails with 122 and passes once it is a placeholder. Naming
  // com.x.a in the Glimmet extension is right with no app inside and wrong as soon as One.app is
  // there. Two apps inside that both carry GMGlimmetApp give 90, not 93, as the lookup fails
  // before any name can be compared.
  const Case cases[] = {
      {"no extensions", {}, {}, {}, false, 0, nullptr, ""},
      {"stub without extensions", kStub, {}, {}, false, 122, "ParlovaStubAppMissingAppExtension",
       "The parlova stub app com.x.a must have at least one app extension, but none were found."},
      {"stub placeholder without extensions", kStub, {}, {}, true, 0, nullptr, ""},
      {"stub with a payload provider", kStub, {extension("P.appex", "com.x.a.p", kPayloadProvider)}, {}, false, 0,
       nullptr, ""},
      {"stub with a payload and a file provider", kStub,
       {extension("P.appex", "com.x.a.p", kPayloadProvider), extension("F.appex", "com.x.a.f", kFileProvider)}, {},
       false, 123, "NonAllowedAppexTypeFoundInParlovaStubApp",
       "Parlova stub apps may only have a single message payload provider app extension, but this stub app has an "
       "extension com.x.a.f of type com.corvane.fileprovider-nonui"},
      {"one file provider", {}, {extension("F.appex", "com.x.a.f", kFileProvider)}, {}, false, 0, nullptr, ""},
      {"two payload providers", {},
       {extension("P.appex", "com.x.a.p", kPayloadProvider), extension("Q.appex", "com.x.a.q", kPayloadProvider)}, {},
       false, 121, "MultipleMessagePayloadProviderExtensionsFound",
       "Multiple message payload provider extensions found in app but only one is allowed (found {second} ; already "
       "found {first})"},
      {"two Glimmet extensions", {},
       {extension("G.appex", "com.x.a.g", kGlimmet,
                  attributes(kGlimmet, {{"GMAppBundleIdentifier", "com.x.a"}})),
        extension("H.appex", "com.x.a.h", kGlimmet, attributes(kGlimmet, {{"GMAppBundleIdentifier", "com.x.a"}}))},
       {}, false, 82, "MultipleGlimmetAppexBundles",
       "Multiple Glimmet app extensions found in app but only one is allowed (found {second} ; already found "
       "{first})"},
      {"1.0 app named", {}, {glimmetNaming("com.x.a.g", "com.x.a.one")}, {oneApp}, false, 0, nullptr, ""},
      {"1.0 app without attributes", {}, {extension("G.appex", "com.x.a.g", kGlimmet)}, {oneApp}, false, 93,
       k93.c_str(),
       "Glimmet 1 app extension's KEExtension.KEExtensionAttributes dictionary is not present. It must contain a "
       "GMAppBundleIdentifier key set to the Glimmet app's bundle ID."},
      {"1.0 app not named", {},
       {extension("G.appex", "com.x.a.g", kGlimmet, attributes(kGlimmet, {{"GMAppBundleIdentifier", 5}}))},
       {oneApp}, false, 93, k93.c_str(),
       "Glimmet 1 app extension's KEExtension.KEExtensionAttributes.GMAppBundleIdentifier value is missing (should "
       "be Glimmet app's bundle ID)."},
      {"1.0 app named wrongly", {}, {glimmetNaming("com.x.a.g", "com.x.a")}, {oneApp}, false, 93, k93.c_str(),
       "Glimmet 1 app extension's KEExtension.KEExtensionAttributes.GMAppBundleIdentifier value does not match "
       "Glimmet app's bundle ID (found \"com.x.a\"; expected \"com.x.a.one\")."},
      {"no app inside, the app named", {}, {glimmetNaming("com.x.a.g", "com.x.a")}, {}, false, 0, nullptr, ""},
      {"no app inside, without attributes", {}, {extension("G.appex", "com.x.a.g", kGlimmet)}, {}, false, 93,
       k93.c_str(),
       "Glimmet 2 app extension's KEExtension.KEExtensionAttributes dictionary is not present. It must contain a "
       "GMAppBundleIdentifier key set to the Glimmet app's bundle ID."},
      {"no app inside, not named", {}, {extension("G.appex", "com.x.a.g", kGlimmet, attributes(kGlimmet, {}))}, {},
       false, 93, k93.c_str(),
       "Glimmet 2 app extension's KEExtension.KEExtensionAttributes.GMAppBundleIdentifier value is missing (should "
       "be Glimmet app's bundle ID)."},
      {"no app inside, another app named", {}, {glimmetNaming("com.x.a.g", "com.x.other")}, {}, false, 93,
       k93.c_str(),
       "Glimmet 2 app extension's KEExtension.KEExtensionAttributes.GMAppBundleIdentifier value does not match "
       "Glimmet app's bundle ID (found \"com.x.other\"; expected \"com.x.a\")."},
      {"placeholder: the Glimmet extension is not looked into", {}, {glimmetNaming("com.x.a.g", "com.x.other")},
       {oneApp, {.name = "Two.app", .identifier = "com.x.a.two"}}, true, 0, nullptr, ""},
      {"1.0 lookup failing otherwise", {}, {glimmetNaming("com.x.a.g", "com.x.a.one")},
       {oneApp, {.name = "Two.app", .identifier = "com.x.a.two", .extraInfo = {{"GMGlimmetApp", true}}}}, false, 90,
       "MultipleGlimmetOneApps", ""},
      {"old wearable, extension beside the Glimmet extension", kOldWearable,
       {extension("E.appex", "com.x.a.e", kPlain)}, {}, false, 118, "GlimmetAppExtensionInDisallowedLocation",
       "Glimmet 2 app contains a non-Glimmet extension at {path}/PlugIns/E.appex. Glimmet apps specifying a "
       "MinimumOSVersion earlier than 3.0 must have non-Glimmet extensions embedded within the Glimmet extension."},
      {"old wearable, extension inside the Glimmet extension", kOldWearable,
       {[&] {
         // The nested extension has to be added to a spec that a helper returns, so a lambda is
         // called on the spot to do it within the table's initializer.
         BundleSpec g = glimmetNaming("com.x.a.g", "com.x.a");
         // The identifier continues that of the Glimmet extension, com.x.a.g, and not merely that
         // of the app.
         g.plugIns.push_back(extension("E.appex", "com.x.a.g.e", kPlain));
         return g;
       }()},
       {}, false, 0, nullptr, ""},
      {"newer wearable, extension beside the Glimmet extension", kNewWearable,
       {glimmetNaming("com.x.a.g", "com.x.a"), extension("E.appex", "com.x.a.e", kPlain)}, {}, false, 0, nullptr, ""},
      {"two intents extensions claiming one intent", {},
       {intents("I.appex", kIntents, Strings({"a", "b"})), intents("J.appex", kIntents, Strings({"c", "b"}))}, {},
       false, 117, "IntentsAppexIntentsSupportedDuplicated",
       "More than one Ovessa Intents app extension in the app com.x.a declares the value b in the IntentsSupported "
       "array in the ExtensionAttributes dictionary in the KEExtensionDictionary in its Info.plist."},
      {"two intents user-interface extensions claiming one intent", {},
       {intents("I.appex", kIntentsUI, Strings({"a"})), intents("J.appex", kIntentsUI, Strings({"a"}))}, {}, false,
       117, "IntentsAppexIntentsSupportedDuplicated",
       "More than one Ovessa Intents UI app extension in the app com.x.a declares the value a in the IntentsSupported "
       "array in the ExtensionAttributes dictionary in the KEExtensionDictionary in its Info.plist."},
      {"intents and user-interface extensions sharing an intent", {},
       {intents("I.appex", kIntents, Strings({"a"})), intents("J.appex", kIntentsUI, Strings({"a"}))}, {}, false, 0,
       nullptr, ""},
      {"one extension's metadata failing", {},
       {extension("E.appex", "com.x.a.e", kPlain, {{"ZCBundleVersion", PlistValue()}})}, {}, false, 33,
       "MissingBundleVersion", ""},
  };
  for (const Case& c : cases) {
    // Names the row in every failure reported below, since all rows share the same assertions.
    SCOPED_TRACE(c.what);
    auto bundle = app(BundleSpec{.name = "A.app", .identifier = "com.x.a", .extraInfo = c.appInfo,
                                 .plugIns = c.plugIns});
    ASSERT_TRUE(bundle);
    std::string path = bundle->bundleURL().path();
    // These apps are written after the bundle object exists but before it is validated, which is
    // when they are looked for. The path is fixed, so a row that uses insideGlimmet must also have
    // an extension named G.appex.
    for (const BundleSpec& inside : c.insideGlimmet) WriteBundle(inside, path + "/PlugIns/G.appex");
    if (c.placeholder) {
      ASSERT_TRUE(TNFileManager::defaultManager()->markBundleAsPlaceholder(bundle->bundleURL(), nullptr));
    }
    TNErrorRef error;
    bool valid = bundle->validatePluginMetadataWithError(&error);
    // A valid row ends here. For the others the code, the legacy name and, when given, the
    // description must all match.
    if (c.code == 0) {
      EXPECT_TRUE(valid) << error->description();
      continue;
    }
    EXPECT_FALSE(valid);
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, c.code));
    EXPECT_THAT(error, HasUserInfoString(TNLegacyErrorStringKey, c.legacy));
    if (c.message.empty()) continue;
    // The second of two alike extensions is the one found, the first the one
    // already found.
    std::vector<std::string> ids = identifiers(*bundle->extaraBundles());
    std::string message = c.message;
    // Only with exactly two extensions do "first" and "second" mean anything, and the check also
    // keeps ids[1] in range for rows with none or one. If the listing gives com.x.a.q before
    // com.x.a.p, the message must say that com.x.a.p was found and com.x.a.q already found.
    if (ids.size() == 2) {
      // The braces are escaped because a regular expression would otherwise take them as a repeat
      // count.
      message = std::regex_replace(message, std::regex("\\{second\\}"), ids[1]);
      message = std::regex_replace(message, std::regex("\\{first\\}"), ids[0]);
    }
    message = std::regex_replace(message, std::regex("\\{path\\}"), path);
    EXPECT_THAT(error, HasDescription(message));
  }
}

// Two file providers: the second in listing order is named as found.
TEST_F(TNBundleExtensionSetTest, SecondFileProvider) {
  auto bundle = app(BundleSpec{.name = "A.app", .identifier = "com.x.a",
                               .plugIns = {extension("F.appex", "com.x.a.f", kFileProvider),
                                           extension("G.appex", "com.x.a.g", kFileProvider)}});
  ASSERT_TRUE(bundle);
  // Starts before validation so that the error line written on failure is caught as well.
  ScopedLogCapture logs;
  TNErrorRef error;
  EXPECT_FALSE(bundle->validatePluginMetadataWithError(&error));
  // The listing succeeded even though validation failed, so the kept list is there and gives the
  // very order in which the rule met the two extensions.
  std::vector<std::string> ids = identifiers(*bundle->extaraBundles());
  ASSERT_EQ(ids.size(), 2u);
  std::string message = "Multiple file provider app extensions found in app but only one is allowed (found " +
                        ids[1] + " ; already found " + ids[0] + ")";
  EXPECT_THAT(error, HasCode(62));
  EXPECT_THAT(error, HasUserInfoString(TNLegacyErrorStringKey, "MultipleFileProviderAppexBundles"));
  EXPECT_THAT(error, HasDescription(message));
  // The text returned to the caller has to appear in the log too, word for word.
  EXPECT_TRUE(LoggedError(logs, message));
}

// An intent counts only from an extension's own attributes, and only from an
// array of strings: intents the SDK fills in claim nothing.
TEST_F(TNBundleExtensionSetTest, OnlyOwnIntentsAreCounted) {
  // The intent "a" is put into the extension point that both extensions use, and neither names it
  // in its own Info.plist. Were the filled-in value counted, both would claim "a" and validation
  // would fail with 117, as in the rows of SetRules.
  PlistDictionary sdkAttributes{{"IntentsSupported", Strings({"a"})}};
  PlistDictionary sdkExtension{{"KEExtensionAttributes", sdkAttributes}};
  WriteExtensionPoint(kIntents, PlistValue(PlistDictionary{{"KEExtension", sdkExtension}}));
  auto bundle = app(BundleSpec{.name = "A.app", .identifier = "com.x.a",
                               .plugIns = {extension("I.appex", "com.x.a.i", kIntents),
                                           extension("J.appex", "com.x.a.j", kIntents)}});
  ASSERT_TRUE(bundle);
  TNErrorRef error;
  EXPECT_TRUE(bundle->validatePluginMetadataWithError(&error)) << error->description();
}

// Extensions left out as unfit are neither validated nor counted: a second
// file provider and a foreign identifier among them break no rule, and their
// files stay where the bundle's seal expects them. A set listed without the
// filter has nothing left out and checks every extension.
TEST_F(TNBundleExtensionSetTest, UnfitExtensionsAreNeitherValidatedNorCounted) {
  // Each unfit extension would also break a rule if it were looked at: G.appex is a second file
  // provider and too new for the device, Bad.appex has an identifier outside com.x.a and needs
  // nfc. Only F.appex is both fit and in order.
  BundleSpec phone{
      .name = "A.app", .identifier = "com.x.a",
      .plugIns = {extension("F.appex", "com.x.a.f", kFileProvider),
                  extension("G.appex", "com.x.a.g", kFileProvider, {{"MinimumOSVersion", "99"}}),
                  extension("Bad.appex", "com.y.bad", kPlain, {{"QDRequiredDeviceCapabilities", Strings({"nfc"})}})}};
  auto bundle = app(phone);
  ASSERT_TRUE(bundle);
  std::string plugIns = bundle->bundleURL().path() + "/PlugIns";

  auto unfiltered = load(bundle->bundleURL().path());
  // Listing without the filter first makes this object keep all three, and the validation that
  // follows works on that kept list.
  ASSERT_TRUE(unfiltered->extaraBundlesSkippingPlatformValidation(true, nullptr));
  TNErrorRef error;
  EXPECT_FALSE(unfiltered->validatePluginMetadataWithError(&error));
  // The unfiltered set holds two faults, and which one is met first may depend on the listing
  // order, so either code is accepted.
  EXPECT_TRUE(error->code() == 62 || error->code() == 37) << error->description();
  EXPECT_TRUE(unfiltered->extaraBundlesLeftOut().empty());

  // A failing rule among the fit ones still fails.
  WriteBundle(extension("H.appex", "com.x.a.h", kFileProvider), plugIns);
  // H.appex has no requirements and so fits the device. Together with F.appex it makes two counted
  // file providers.
  auto failing = load(bundle->bundleURL().path());
  EXPECT_FALSE(failing->validatePluginMetadataWithError(&error));
  EXPECT_THAT(error, HasCode(62));
  // Must go before the next check: the bundle from the start of the test has not listed its
  // extensions yet and would pick up H.appex too.
  fs::remove_all(plugIns + "/H.appex");

  EXPECT_TRUE(bundle->validatePluginMetadataWithError(&error)) << error->description();
  // Validation did the listing on its own, in the filtered form, and both the kept and the
  // left-out extensions can be read afterwards.
  EXPECT_EQ(identifiers(*bundle->extaraBundles()), std::vector<std::string>{"com.x.a.f"});
  EXPECT_EQ(sorted(identifiers(bundle->extaraBundlesLeftOut())), sorted({"com.x.a.g", "com.y.bad"}));
  // Leaving an extension out affects only the lists; its directory is not removed.
  for (const char* name : {"F.appex", "G.appex", "Bad.appex"}) EXPECT_TRUE(fs::exists(plugIns + "/" + name)) << name;
}

}  // namespace
