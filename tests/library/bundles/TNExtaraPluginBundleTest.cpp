// App extensions over real bundle trees: the effective Info.plist over the
// SDK's definition, every metadata rule with its code, message and legacy
// name, the identifier prefix (also for extensions nested in a Glimmet
// extension), the owner of a new data container, and the Glimmet 1.0 app an
// extension carries.
#include "library/bundles/TNExtaraPluginBundle.h"

#include <filesystem>

#include "library/base/TNErrors.h"
#include "library/containers/TNPluginDataContainer.h"
#include "platform/holdara/Holdara.h"
#include "tests/library/bundles/ExtensionTestSupport.h"

namespace fs = std::filesystem;
using namespace extension_test;

namespace {

// Adds nothing to the shared fixture; it gives this suite its name and brings in helpers such as
// appex, app and load.
class TNExtaraPluginBundleTest : public ExtensionTest {};

// Fills the {path} and {id} marks of the expected messages. The text to look for must not be
// empty, since an empty string is found at any position.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again and the loop ends: "a" to "aa" turns "aba" into "aabaa".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One row per metadata rule, in the order the rules run. Messages name the
// bundle path as {path} and its identifier as {id}.
TEST_F(TNExtaraPluginBundleTest, MetadataRules) {
  // The two malformed points need a definition because the lookup comes before the check of the
  // point's form. Without these, their rows would stop at 59, unknown point, and never reach 46.
  // The third definition is an array, to make the conversion to a dictionary fail.
  WriteExtensionPoint("single", PlistValue(PlistDictionary()));
  WriteExtensionPoint("com..double", PlistValue(PlistDictionary()));
  WriteExtensionPoint("com.test.array", PlistValue(Strings({"not", "a", "dictionary"})));
  // A row's info is laid over a valid extension's Info.plist. In a failing row, a null legacy name
  // means that the error must not carry one; passing rows leave the loop before the legacy name
  // and message are looked at.
  struct Case {
    const char* what;
    PlistDictionary info;
    std::string identifier;
    int code;  // 0: passes
    const char* legacy;
    std::string message;
  };
  // An empty value laid over the defaults takes the key out, which is how the rows for missing
  // keys are written.
  const PlistValue kNone;
  // Builds a complete KEExtension dictionary with the changes applied. The whole dictionary
  // replaces the default one, so the point has to be given here again whenever a row uses another
  // than kPlain.
  auto ext = [](PlistDictionary extra, const char* point = kPlain) {
    return PlistDictionary{{"KEExtension", ExtensionDictionary(point, extra)}};
  };
  // One level deeper than ext: the given dictionary becomes the KEExtensionAttributes inside an
  // otherwise valid KEExtension.
  auto attributes = [&](PlistDictionary a, const char* point = kPlain) {
    return ext({{"KEExtensionAttributes", a}}, point);
  };
  // Shared by four rows. An empty storyboard fails even beside a valid class, so a good principal
  // class does not excuse a bad storyboard. With the class left out, "Main" as storyboard passes
  // and the number 3 fails.
  const std::string kClassOrStoryboard =
      "Appex bundle at {path} with id {id} does not define either an KEExtensionMainStoryboard or "
      "KEExtensionPrincipalClass key with a string value in the KEExtension dictionary in its Info.plist";
  // The list is demanded once there is an attributes dictionary: an intents extension without one
  // passes, one with just a point name gets 114. An empty list, a plain string and {"a", 1} get
  // 114 too. The restricted list comes after it: a string gives 115, and {"a", "b"} against the
  // supported {"a"} gives 116 because of "b".
  const std::string kIntentsSupported =
      "Ovessa Intents Appex bundle at {path} with id {id} does not define an IntentsSupported key with an array "
      "value containing strings in the ExtensionAttributes dictionary in the KEExtensionDictionary in its Info.plist.";
  // The expected prefix is the app's identifier plus a dot, and something has to follow it.
  // "com.x.a." has the prefix but nothing after it, "com.x.ab.e" matches up to the "a" and then
  // lacks the dot, and "com.x.a.e.more" passes, as further dots don't matter.
  const std::string kPrefix = "Appex bundle at \"{path}\" with identifier \"{id}\" does not have expected identifier "
                              "prefix \"com.x.a.\"";
  // The point has to have at least two parts, none of them empty: "single" has one part, and
  // "com..double" has an empty one in the middle.
  const std::string kBadPoint = "Appex bundle at {path} with id {id} does not have a legal value for the "
                                "KEExtensionPointIdentifier key in the KEExtension dictionary in its Info.plist";
  // Messages are compared as a whole, so their exact wording, down to the articles and doubled
  // words, is part of what is tested. Most rows change one thing in a valid extension, so the code
  // names the rule that caught it. The unknown-point row breaks two rules on purpose, to fix their
  // order: it has a wrong prefix as well, yet has to report 59 and not 37.
  const Case cases[] = {
      {"valid", {}, "com.x.a.e", 0, nullptr, ""},
      {"longer identifier", {}, "com.x.a.e.more", 0, nullptr, ""},
      {"no KEExtension", {{"KEExtension", kNone}}, "com.x.a.e", 39, "AppexBundleMissingKEExtensionDict",
       "Appex bundle at {path} with id {id} does not define an KEExtension dictionary in its Info.plist"},
      {"KEExtension a string", {{"KEExtension", "x"}}, "com.x.a.e", 39, "AppexBundleMissingKEExtensionDict",
       "Appex bundle at {path} with id {id} does not define an KEExtension dictionary in its Info.plist"},
      {"no point", ext({{"KEExtensionPointIdentifier", kNone}}), "com.x.a.e", 45,
       "AppexBundleMissingExtensionPointIdentifierString",
       "Appex bundle at {path} with id {id} does not define a KEExtensionPointIdentifier key with a string value in "
       "the KEExtension dictionary in its Info.plist"},
      {"point a number", ext({{"KEExtensionPointIdentifier", 7}}), "com.x.a.e", 45,
       "AppexBundleMissingExtensionPointIdentifierString",
       "Appex bundle at {path} with id {id} does not define a KEExtensionPointIdentifier key with a string value in "
       "the KEExtension dictionary in its Info.plist"},
      // The point is looked up before the identifier prefix is checked.
      {"unknown point", ext({}, "com.test.unknown"), "com.other.e", 59, "AppexBundleUnknownExtensionPointIdentifier",
       "Appex bundle at {path} with id {id} specifies a value (com.test.unknown) for the KEExtensionPointIdentifier "
       "key in the KEExtension dictionary in its Info.plist that does not correspond to a known extension point."},
      {"definition not a dictionary", ext({}, "com.test.array"), "com.x.a.e", 4, nullptr,
       "Failed to convert overlay dictionary to an KEDictionary"},
      {"prefix with a dot alone", {}, "com.x.a.", 37, "AppexBundleIDNotPrefixed", kPrefix},
      {"prefix followed by a letter", {}, "com.x.ab.e", 37, "AppexBundleIDNotPrefixed", kPrefix},
      {"the app's own identifier", {}, "com.x.a", 37, "AppexBundleIDNotPrefixed", kPrefix},
      {"another app's identifier", {}, "com.y.a.e", 37, "AppexBundleIDNotPrefixed", kPrefix},
      {"no version", {{"ZCBundleVersion", kNone}}, "com.x.a.e", 33, "MissingBundleVersion",
       "Appex bundle at {path} with ID {id} does not have a ZCBundleVersion key with a non-zero length string value "
       "in its Info.plist"},
      {"empty version", {{"ZCBundleVersion", ""}}, "com.x.a.e", 33, "MissingBundleVersion",
       "Appex bundle at {path} with ID {id} does not have a ZCBundleVersion key with a non-zero length string value "
       "in its Info.plist"},
      {"short version empty", {{"ZCBundleShortVersionString", ""}}, "com.x.a.e", 40,
       "IllegalBundleShortVersionString",
       "Appex bundle at {path} with ID {id} has a ZCBundleShortVersionString key with a non-string value in its "
       "Info.plist"},
      {"short version a number", {{"ZCBundleShortVersionString", 1}}, "com.x.a.e", 40,
       "IllegalBundleShortVersionString",
       "Appex bundle at {path} with ID {id} has a ZCBundleShortVersionString key with a non-string value in its "
       "Info.plist"},
      {"short version a string", {{"ZCBundleShortVersionString", "1.0"}}, "com.x.a.e", 0, nullptr, ""},
      {"no name", {{"ZCBundleName", kNone}}, "com.x.a.e", 52, "MissingBundleNameString",
       "Appex bundle at {path} with ID {id} does not have a ZCBundleName key with a non-zero length string value in "
       "its Info.plist"},
      {"service not a dictionary", {{"PiporaService", "x"}}, "com.x.a.e", 38, "AppexBundleIllegalPiporaServiceDict",
       "Appex bundle at {path} with id {id} defines a value for the \"PiporaService\" key in its Info.plist that is "
       "not a dictionary."},
      {"run loop type a number", {{"PiporaService", PlistDictionary{{"RunLoopType", 1}}}}, "com.x.a.e", 50,
       "IllegalPiporaServiceRunLoopType",
       "Appex bundle at {path} with id {id} has an illegal value for the RunLoopType key in the PiporaService "
       "dictionary in its Info.plist"},
      {"run loop type empty", {{"PiporaService", PlistDictionary{{"RunLoopType", ""}}}}, "com.x.a.e", 50,
       "IllegalPiporaServiceRunLoopType",
       "Appex bundle at {path} with id {id} has an illegal value for the RunLoopType key in the PiporaService "
       "dictionary in its Info.plist"},
      {"application main without display name",
       {{"PiporaService", PlistDictionary{{"RunLoopType", "_QDApplicationMain"}}}}, "com.x.a.e", 53,
       "MissingBundleDisplayNameString",
       "Appex bundle at {path} with ID {id} does not have a ZCBundleDisplayName key with a non-zero length string "
       "value in its Info.plist"},
      {"application main with display name",
       {{"PiporaService", PlistDictionary{{"RunLoopType", "_QDApplicationMain"}}}, {"ZCBundleDisplayName", "E"}},
       "com.x.a.e", 0, nullptr, ""},
      {"service without run loop type", {{"PiporaService", PlistDictionary{{"ServiceType", "Application"}}}},
       "com.x.a.e", 0, nullptr, ""},
      {"service type a number", {{"PiporaService", PlistDictionary{{"ServiceType", 2}}}}, "com.x.a.e", 51,
       "IllegalPiporaServiceServiceType",
       "Appex bundle at {path} with id {id} has an illegal value for the ServiceType key in the PiporaService "
       "dictionary in its Info.plist"},
      {"package type of an app", {{"ZCBundlePackageType", "APPL"}}, "com.x.a.e", 41,
       "AppexBundleIllegalPackageTypeValue",
       "Appex bundle at {path} with id {id} has an illegal value for the ZCBundlePackageType key in its Info.plist: "
       "APPL"},
      {"package type of an extension", {{"ZCBundlePackageType", "RVQ!"}}, "com.x.a.e", 0, nullptr, ""},
      {"neither class nor storyboard", ext({{"KEExtensionPrincipalClass", kNone}}), "com.x.a.e", 42,
       "AppexBundleMissingClassOrStoryboard", kClassOrStoryboard},
      {"empty class", ext({{"KEExtensionPrincipalClass", ""}}), "com.x.a.e", 42,
       "AppexBundleMissingClassOrStoryboard", kClassOrStoryboard},
      {"empty storyboard beside a class", ext({{"KEExtensionMainStoryboard", ""}}), "com.x.a.e", 42,
       "AppexBundleMissingClassOrStoryboard", kClassOrStoryboard},
      {"storyboard a number, no class",
       ext({{"KEExtensionPrincipalClass", kNone}, {"KEExtensionMainStoryboard", 3}}), "com.x.a.e", 42,
       "AppexBundleMissingClassOrStoryboard", kClassOrStoryboard},
      {"storyboard alone",
       ext({{"KEExtensionPrincipalClass", kNone}, {"KEExtensionMainStoryboard", "Main"}}), "com.x.a.e", 0, nullptr,
       ""},
      {"context class a number", ext({{"KEExtensionContextClass", 1}}), "com.x.a.e", 43,
       "AppexBundleIllegalExtensionContextClass",
       "Appex bundle at {path} with id {id} does not have a string value for the KEExtensionContextClass key in the "
       "KEExtension dictionary in its Info.plist"},
      {"context host class empty", ext({{"KEExtensionContextHostClass", ""}}), "com.x.a.e", 44,
       "AppexBundleIllegalExtensionContextHostClass",
       "Appex bundle at {path} with id {id} does not have a string value for the KEExtensionContextHostClass key in "
       "the KEExtension dictionary in its Info.plist"},
      {"view controller host class a number", ext({{"KEExtensionViewControllerHostClass", true}}), "com.x.a.e", 68,
       "AppexBundleIllegalExtensionViewControllerHostClass",
       "Appex bundle at {path} with id {id} does not have a string value for the KEExtensionViewControllerHostClass "
       "key in the KEExtension dictionary in its Info.plist"},
      {"point of one part", ext({}, "single"), "com.x.a.e", 46, "AppexBundleIllegalExtensionPointIdentifierString",
       kBadPoint},
      {"point with an empty part", ext({}, "com..double"), "com.x.a.e", 46,
       "AppexBundleIllegalExtensionPointIdentifierString", kBadPoint},
      {"attributes a string", ext({{"KEExtensionAttributes", "x"}}), "com.x.a.e", 47,
       "AppexBundleIllegalExtensionAttributesDict",
       "Appex bundle at {path} with id {id} does not define a KEExtensionAttributes key with a dictionary value in "
       "the KEExtension dictionary in its Info.plist"},
      {"point name a number", attributes({{"KEExtensionPointName", 1}}), "com.x.a.e", 48,
       "AppexBundleIllegalExtensionPointNameString",
       "Appex bundle at {path} with id {id} does not define a KEExtensionPointName key with a string value in the "
       "KEExtensionAttributes dictionary in the KEExtension dictionary in its Info.plist"},
      {"point version empty", attributes({{"KEExtensionPointVersion", ""}}), "com.x.a.e", 49,
       "AppexBundleIllegalExtensionPointVersionString",
       "Appex bundle at {path} with id {id} does not define a KEExtensionPointVersion key with a string value in the "
       "KEExtensionAttributes dictionary in the KEExtension dictionary in its Info.plist"},
      // Only intents extensions are asked for their intents.
      {"other extension with an empty intents list", attributes({{"IntentsSupported", PlistArray()}}), "com.x.a.e",
       0, nullptr, ""},
      {"intents without attributes", ext({}, kIntents), "com.x.a.e", 0, nullptr, ""},
      {"intents without a list", attributes({{"KEExtensionPointName", "I"}}, kIntents), "com.x.a.e", 114,
       "IntentsAppexMissingIntentsSupported", kIntentsSupported},
      {"intents with an empty list", attributes({{"IntentsSupported", PlistArray()}}, kIntents), "com.x.a.e", 114,
       "IntentsAppexMissingIntentsSupported", kIntentsSupported},
      {"intents list holding a number", attributes({{"IntentsSupported", PlistArray{"a", 1}}}, kIntents), "com.x.a.e",
       114, "IntentsAppexMissingIntentsSupported", kIntentsSupported},
      {"user-interface intents with a string", attributes({{"IntentsSupported", "a"}}, kIntentsUI), "com.x.a.e", 114,
       "IntentsAppexMissingIntentsSupported", kIntentsSupported},
      {"restricted list a string",
       attributes({{"IntentsSupported", Strings({"a"})}, {"IntentsRestrictedWhileLocked", "a"}}, kIntents),
       "com.x.a.e", 115, "IntentsAppexIntentsRestrictedFormat",
       "Ovessa Intents Appex bundle at {path} with id {id} defines an IntentsRestrictedWhileLocked key in the "
       "ExtensionAttributes dictionary in the KEExtensionDictionary in its Info.plist, but that key's value is not an "
       "array of strings."},
      {"restricted intent not supported",
       attributes({{"IntentsSupported", Strings({"a"})}, {"IntentsRestrictedWhileLocked", Strings({"a", "b"})}},
                  kIntentsUI),
       "com.x.a.e", 116, "IntentsAppexIntentsRestrictedNotSubset",
       "Ovessa Intents Appex bundle at {path} with id {id} specifies a value in the IntentsRestrictedWhileLocked "
       "key's array value in the ExtensionAttributes dictionary in the KEExtensionDictionary in its Info.plist that "
       "is not a listed in the the IntentsSupported key's array."},
      {"restricted subset of supported",
       attributes({{"IntentsSupported", Strings({"a", "b"})}, {"IntentsRestrictedWhileLocked", Strings({"b"})}},
                  kIntents),
       "com.x.a.e", 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // kPlain is the point for rows that leave KEExtension alone; a row that brings its own
    // KEExtension replaces this one, point included.
    auto extension = appex(AppexInfo(kPlain, c.info), c.identifier);
    ASSERT_TRUE(extension);
    // Opened after the extension is loaded, so the lines it holds come from the validation.
    ScopedLogCapture logs;
    TNErrorRef error;
    bool valid = extension->validateBundleMetadataWithError(&error);
    if (c.code == 0) {
      // The streamed part is evaluated only when the expectation fails, so the error is not
      // dereferenced on success, when it may be null.
      EXPECT_TRUE(valid) << error->description();
      continue;
    }
    EXPECT_FALSE(valid);
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, c.code));
    // The path isn't known until the bundle has been written, so the marks are filled in here and
    // not in the table.
    std::string message = replaced(replaced(c.message, "{path}", extension->bundleURL().path()), "{id}", c.identifier);
    EXPECT_THAT(error, HasDescription(message));
    if (c.legacy) {
      EXPECT_THAT(error, HasUserInfoString(TNLegacyErrorStringKey, c.legacy));
    } else {
      // Reached by the row whose definition is an array; the other failing rows name a legacy
      // string.
      EXPECT_FALSE(error->userInfo().find(TNLegacyErrorStringKey));
    }
    // The log has to hold the same text as the error's description, with the path and identifier
    // filled in.
    EXPECT_TRUE(LoggedError(logs, message)) << "every failure is logged";
  }
}

// The SDK's definition fills in what the bundle leaves out, merges nested
// dictionaries key by key, and never replaces a value of the bundle's own,
// whatever its type.
TEST_F(TNExtaraPluginBundleTest, OverlayFillsInUnderTheBundle) {
  // One key for each way the two sides can meet: the point name is missing from the bundle, Nested
  // is a dictionary on both sides, and Typed is a dictionary here but a string in the bundle.
  PlistDictionary sdkAttributes{{"KEExtensionPointName", "Filled"},
                                {"Nested", PlistDictionary{{"A", "sdk"}, {"B", "sdk"}}},
                                {"Typed", PlistDictionary{{"X", "sdk"}}}};
  // The same is tried at the top level: two keys that the bundle leaves out, and a version of "99"
  // that competes with the bundle's own "1".
  PlistDictionary definition{
      {"KEExtension", PlistDictionary{{"KEExtensionAttributes", sdkAttributes}, {"KEExtensionContextClass", "Ctx"}}},
      {"PiporaService", PlistDictionary{{"ServiceType", "Application"}}},
      {"ZCBundlePackageType", "RVQ!"},
      {"ZCBundleVersion", "99"}};
  // Has to be written before the effective Info.plist is asked for, since that is when the
  // definition is looked up.
  WriteExtensionPoint("com.test.filled", PlistValue(definition));

  // Nested has A but not B, so the merge has to take B from the SDK and keep A: {A: own} over {A:
  // sdk, B: sdk} gives {A: own, B: sdk}. A merge that replaced whole dictionaries would lose B.
  PlistDictionary ownAttributes{{"Nested", PlistDictionary{{"A", "own"}}}, {"Typed", "own string"}};
  auto extension = appex(AppexInfo("com.test.filled", {{"KEExtension", ExtensionDictionary("com.test.filled", {
                                                            {"KEExtensionAttributes", ownAttributes}})}}));
  ASSERT_TRUE(extension);
  TNErrorRef error;
  std::optional<PlistDictionary> overlaid = extension->overlaidInfoPlistWithError(&error);
  ASSERT_TRUE(overlaid) << error->description();
  EXPECT_EQ(*overlaid->string("ZCBundlePackageType"), "RVQ!");
  EXPECT_EQ(*overlaid->string("ZCBundleVersion"), "1") << "the bundle's own value wins";
  EXPECT_EQ(*overlaid->dictionary("PiporaService")->string("ServiceType"), "Application");
  const PlistDictionary* e = overlaid->dictionary("KEExtension");
  // The bundle's principal class and the SDK's context class stand side by side in one dictionary,
  // so KEExtension is merged too and not taken whole from either side.
  EXPECT_EQ(*e->string("KEExtensionPrincipalClass"), "Principal");
  EXPECT_EQ(*e->string("KEExtensionContextClass"), "Ctx");
  const PlistDictionary* a = e->dictionary("KEExtensionAttributes");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->string("KEExtensionPointName"), "Filled");
  EXPECT_EQ(PlistValue(*a->dictionary("Nested")), PlistValue(PlistDictionary{{"A", "own"}, {"B", "sdk"}}));
  // With different types on the two sides there is nothing to merge, so the bundle's string stays
  // and the SDK's dictionary is dropped.
  EXPECT_EQ(*a->string("Typed"), "own string");
  // The extension's own attributes are those of its Info.plist alone.
  EXPECT_EQ(PlistValue(*extension->extensionAttributes()), PlistValue(ownAttributes));

  // Without attributes of its own, the extension gets the SDK's whole dictionary.
  auto bare = appex(AppexInfo("com.test.filled"));
  ASSERT_TRUE(bare);
  overlaid = bare->overlaidInfoPlistWithError(&error);
  ASSERT_TRUE(overlaid);
  EXPECT_EQ(PlistValue(*overlaid->dictionary("KEExtension")->dictionary("KEExtensionAttributes")),
            PlistValue(sdkAttributes));
  // The effective Info.plist has attributes by now, but the bundle has none of its own, and this
  // accessor answers for the bundle.
  EXPECT_FALSE(bare->extensionAttributes());

  // The first argument is the SDK's side, the second the bundle's, which wins. The merge goes down
  // more than one level: y gets w from the bundle and z from the SDK, x is filled in beside it,
  // and n stays "own" and not 3.
  EXPECT_EQ(PlistValue(TNExtaraPluginBundle::_overlayDictionary(
                PlistDictionary{{"d", PlistDictionary{{"x", 1}, {"y", PlistDictionary{{"z", 2}}}}}, {"n", 3}},
                PlistDictionary{{"d", PlistDictionary{{"y", PlistDictionary{{"w", 4}}}}}, {"n", "own"}})),
            PlistValue(PlistDictionary{
                {"d", PlistDictionary{{"y", PlistDictionary{{"w", 4}, {"z", 2}}}, {"x", 1}}}, {"n", "own"}}));
}

// A failed effective Info.plist keeps nothing and is tried again; a
// successful one is kept even when the SDK's definition goes away.
TEST_F(TNExtaraPluginBundleTest, EffectiveInfoPlistIsKeptOnlyOnSuccess) {
  // The extension loads although its point has no definition yet. The point is looked up when the
  // effective Info.plist is first asked for.
  auto extension = appex(AppexInfo("com.test.later"));
  ASSERT_TRUE(extension);
  TNErrorRef error;
  EXPECT_FALSE(extension->overlaidInfoPlistWithError(&error));
  EXPECT_THAT(error, HasCode(59));
  // The variant without an error argument has to come back empty as well, so the failed attempt
  // has left no half-built dictionary behind.
  EXPECT_FALSE(extension->overlaidInfoPlist());
  WriteExtensionPoint("com.test.later", PlistValue(PlistDictionary{{"ZCBundlePackageType", "RVQ!"}}));
  // The same object succeeds once the definition exists, so the earlier failure was not
  // remembered. The lookup of the Glimmet 1.0 app does the opposite and keeps its failures.
  ASSERT_TRUE(extension->overlaidInfoPlistWithError(&error));
  // With the definition gone, a new lookup would fail with 59 as above, so the result that follows
  // can only be the kept one.
  fs::remove(PiporaExtensionPointDirectory() + "/com.test.later.plist");
  std::optional<PlistDictionary> kept = extension->overlaidInfoPlistWithError(&error);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept->string("ZCBundlePackageType"), "RVQ!");
}

// The four kinds the library names, by equality of the extension point.
TEST_F(TNExtaraPluginBundleTest, ExtensionKinds) {
  struct Case {
    const char* point;
    bool glimmet, intents, intentsUI, payload;
  };
  // Each point answers to one kind at most: the user-interface intents point does not count as an
  // intents extension as well. The longer name in the last row is none of the four, so a partial
  // match isn't enough.
  const Case cases[] = {
      {kGlimmet, true, false, false, false},        {kIntents, false, true, false, false},
      {kIntentsUI, false, false, true, false},      {kPayloadProvider, false, false, false, true},
      {"com.corvane.glimmet.more", false, false, false, false},
  };
  for (const Case& c : cases) {
    auto extension = appex(AppexInfo(c.point));
    ASSERT_TRUE(extension);
    EXPECT_EQ(extension->extensionPointIdentifier(), c.point);
    EXPECT_EQ(extension->isGlimmetExtension(), c.glimmet) << c.point;
    EXPECT_EQ(extension->isOvessaIntentsExtension(), c.intents) << c.point;
    EXPECT_EQ(extension->isOvessaIntentsUIExtension(), c.intentsUI) << c.point;
    EXPECT_EQ(extension->isMessagePayloadProviderExtension(), c.payload) << c.point;
  }
  // Without a KEExtension dictionary the extension still loads. It has no point, and the question
  // about its kind is answered with false and not with an error.
  auto none = appex(AppexInfo(kPlain, {{"KEExtension", PlistValue()}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->extensionPointIdentifier());
  EXPECT_FALSE(none->isGlimmetExtension());
}

// An extension nested in a wearable app's Glimmet extension is checked
// against that extension's identifier, while the data container it creates
// records the wearable app as owner. A container that existed is not touched.
TEST_F(TNExtaraPluginBundleTest, NestedExtensionPrefixAndOwner) {
  // This identifier continues that of the Glimmet extension, "com.x.w.g", and so fits both the
  // extension's prefix and the app's.
  BundleSpec nested{.name = "N.appex", .identifier = "com.x.w.g.n", .extraInfo = AppexInfo(kPlain)};
  // Fits the app's prefix "com.x.w." but not the extension's "com.x.w.g.". It would pass if the
  // check used the app's identifier, which makes it the row that tells the two apart.
  BundleSpec misnamed{.name = "M.appex", .identifier = "com.x.w.m", .extraInfo = AppexInfo(kPlain)};
  // The tree is W.app, in it G.appex, and in that both N.appex and M.appex.
  auto wearable = app(BundleSpec{
      .name = "W.app", .identifier = "com.x.w", .extraInfo = {{"QDDeviceFamily", PlistArray{4}}},
      .plugIns = {BundleSpec{.name = "G.appex", .identifier = "com.x.w.g", .extraInfo = AppexInfo(kGlimmet),
                             .plugIns = {nested, misnamed}}}});
  ASSERT_TRUE(wearable);
  TNErrorRef error;
  auto extensions = wearable->extaraBundlesSkippingPlatformValidation(true, &error);
  // The list goes down into the Glimmet extension: the count of three is G, N and M.
  ASSERT_TRUE(extensions && extensions->size() == 3u);
  std::shared_ptr<TNExtaraPluginBundle> n, m;
  // Picked by identifier, so the test doesn't depend on the order of the list.
  for (const auto& e : *extensions) {
    if (e->identifier() == "com.x.w.g.n") n = e;
    if (e->identifier() == "com.x.w.m") m = e;
  }
  ASSERT_TRUE(n && m);
  // The two parents serve different ends. The first is the wearable app and becomes the owner of
  // the data container; the second is the enclosing extension and is used for the prefix check.
  EXPECT_EQ(n->parentBundleID(), "com.x.w");
  EXPECT_EQ(n->validationOverrideParentBundleID(), "com.x.w.g");
  EXPECT_TRUE(n->validateBundleMetadataWithError(&error)) << error->description();
  EXPECT_FALSE(m->validateBundleMetadataWithError(&error));
  EXPECT_THAT(error, HasCode(37));
  EXPECT_THAT(error, HasDescription("Appex bundle at \"" + m->bundleURL().path() +
                                    "\" with identifier \"com.x.w.m\" does not have expected identifier prefix "
                                    "\"com.x.w.g.\""));

  bool created = false;
  auto container = n->dataContainerCreatingIfNeeded(true, true, &created, &error);
  ASSERT_TRUE(container) << error->description();
  EXPECT_TRUE(created);
  // Looked up by identifier without creating, so the owner is read from the container the manager
  // knows and not from the object the call returned.
  auto stored = TNPluginDataContainer::pluginDataContainerWithIdentifier("com.x.w.g.n", false, nullptr, &error);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->parentBundleID(), "com.x.w");

  // Asked again through a new object, the container exists: its owner
  // record is left as it is.
  stored->setParentBundleID("com.old.owner");
  // Loading the app anew gives extension objects that can't hold the container from before, so the
  // request has to find the existing one.
  auto again = load(wearable->bundleURL().path())->extaraBundlesSkippingPlatformValidation(true, &error);
  ASSERT_TRUE(again);
  for (const auto& e : *again) {
    if (e->identifier() != "com.x.w.g.n") continue;
    ASSERT_TRUE(e->dataContainerCreatingIfNeeded(true, true, &created, &error)) << error->description();
    // The variable still holds true from the first request, so false shows that the call reports
    // an existing container and does not merely leave the variable alone.
    EXPECT_FALSE(created);
  }
  // Fetched again, so the owner compared is the one on record after the second request.
  stored = TNPluginDataContainer::pluginDataContainerWithIdentifier("com.x.w.g.n", false, nullptr, &error);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->parentBundleID(), "com.old.owner");
  // The device root goes away with the fixture, so work still pending on the container is finished
  // first.
  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
}

// The Glimmet 1.0 app lying directly in an extension: one app bundle marked
// as a wearable app. Links are taken only when they resolve inside the app
// that holds the extension.
TEST_F(TNExtaraPluginBundleTest, GlimmetOneAppInsideAnExtension) {
  PlistDictionary marked{{"GMGlimmetApp", true}};
  // Names what is put into the extension's directory before the lookup; the switch in the loop
  // builds it and the second switch picks the message to expect.
  enum class Setup { App, None, TwoApps, Unmarked, Invalid, LinkInside, LinkOutside, LinkToTheApp, LinkToItself };
  struct Case {
    const char* what;
    Setup setup;
    int code;
    // Unlike in the table of metadata rules, null here means that the legacy name isn't checked,
    // as in the row without an app.
    const char* legacy;
  };
  // The four link rows share one question, where the link ends: below the app is accepted, while
  // outside it, at the app itself or at the extension itself gives 92, the same code as an
  // unmarked or broken app.
  const Case cases[] = {
      {"one marked app", Setup::App, 0, nullptr},
      {"no app", Setup::None, 85, nullptr},
      {"two apps", Setup::TwoApps, 90, "MultipleGlimmetOneApps"},
      {"unmarked app", Setup::Unmarked, 92, "InvalidGlimmetApp"},
      {"app without identifier", Setup::Invalid, 92, "InvalidGlimmetApp"},
      {"link to an app inside the app", Setup::LinkInside, 0, nullptr},
      {"link out of the app", Setup::LinkOutside, 92, "InvalidGlimmetApp"},
      {"link to the app itself", Setup::LinkToTheApp, 92, "InvalidGlimmetApp"},
      {"link to the extension itself", Setup::LinkToItself, 92, "InvalidGlimmetApp"},
  };
  // A valid, marked app, so the link to it is refused for its location and not for its content.
  std::string outside = root.path() + "/outside";
  WriteBundle(BundleSpec{.name = "X.app", .identifier = "com.evil.x", .extraInfo = marked}, outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new extension for each row, because the outcome of the lookup is kept in the object and
    // would carry over.
    auto extension = appex(AppexInfo(kGlimmet), "com.x.a.g");
    ASSERT_TRUE(extension);
    std::string g = extension->bundleURL().path();
    // The directory of the app that holds the extension, two levels above the extension; the
    // relative links below count on that distance.
    std::string a = extension->bundleParentDirectoryURL().path();
    switch (c.setup) {
      case Setup::App: WriteBundle(BundleSpec{.name = "W.app", .identifier = "com.x.a.w", .extraInfo = marked}, g);
        break;
      case Setup::None: WriteFile(g + "/Readme.txt", "not an app"); break;
      case Setup::TwoApps:
        WriteBundle(BundleSpec{.name = "W.app", .identifier = "com.x.a.w", .extraInfo = marked}, g);
        WriteBundle(BundleSpec{.name = "V.app", .identifier = "com.x.a.v", .extraInfo = marked}, g);
        break;
      case Setup::Unmarked: WriteBundle(BundleSpec{.name = "W.app", .identifier = "com.x.a.w"}, g); break;
      // Neither marked nor given an identifier. The underlying code 12 expected below shows that
      // the broken bundle is reported as such, before the mark matters.
      case Setup::Invalid: WriteBundle(BundleSpec{.name = "W.app", .identifier = ""}, g); break;
      case Setup::LinkInside:
        // The real app lies beside the extension's own directory tree, yet within the same app.
        // From the extension, "../../Shared/W.app" climbs to the app and comes down in Shared.
        WriteBundle(BundleSpec{.name = "W.app", .identifier = "com.x.a.w", .extraInfo = marked}, a + "/Shared");
        fs::create_directory_symlink("../../Shared/W.app", g + "/W.app");
        break;
      // The bad links are all named X.app, which lets the three rows share the default message
      // further down.
      case Setup::LinkOutside: fs::create_directory_symlink(outside + "/X.app", g + "/X.app"); break;
      // Climbs two levels and ends at the app itself, which is not a bundle inside it.
      case Setup::LinkToTheApp: fs::create_directory_symlink("../..", g + "/X.app"); break;
      // Ends at the extension that holds the link. It lies within the app, so the test for leaving
      // the app would not be enough to refuse it.
      case Setup::LinkToItself: fs::create_directory_symlink(".", g + "/X.app"); break;
    }
    TNErrorRef error;
    std::shared_ptr<TNEmbeddedDovikBundle> found = extension->glimmetAppBundleWithError(&error);
    if (c.code == 0) {
      ASSERT_TRUE(found) << error->description();
      EXPECT_EQ(found->identifier(), "com.x.a.w");
      EXPECT_EQ(found->bundleType(), TNBundleTypeEmbeddedDovikApp);
      // The parent is the extension that carries the app, "com.x.a.g", and not the outer app
      // "com.x.a".
      EXPECT_EQ(found->parentBundleID(), "com.x.a.g");
      // Holds for the link row as well: the bundle keeps the path of the link in the extension,
      // not the place in Shared to which it resolves.
      EXPECT_EQ(found->bundleURL().path(), g + "/W.app");
      // The accessor without a lookup of its own has to give the object just found; gm1AppError
      // plays the same part for a failure.
      EXPECT_EQ(extension->gm1App(), found);
      continue;
    }
    EXPECT_FALSE(found);
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, c.code));
    if (c.legacy) {
      EXPECT_THAT(error, HasUserInfoString(TNLegacyErrorStringKey, c.legacy));
    }
    EXPECT_EQ(extension->gm1AppError(), error);
    switch (c.setup) {
      case Setup::None: EXPECT_THAT(error, HasDescription("No Glimmet 1.0 app bundle found for app com.x.a.g")); break;
      case Setup::TwoApps: {
        // Named in listing order: the second app found, then the first.
        std::vector<std::string> apps = EntriesIn(g, "app");
        // The file system decides the order of a listing, so the two names can't be written into
        // the expected text; they are read with the same kind of listing.
        ASSERT_EQ(apps.size(), 2u);
        EXPECT_THAT(error, HasDescription("Found Glimmet 1.0 app named " + apps[1] + " in plugin " + g +
                                          " when we already found " + apps[0]));
        break;
      }
      case Setup::Unmarked:
        EXPECT_THAT(error, HasDescription("Found Glimmet 1.0 app at " + g + "/W.app but it does not have a "
                                          "GMGlimmetApp key set to true in its Info.plist"));
        break;
      case Setup::Invalid:
        EXPECT_THAT(error, HasDescription("Invalid Glimmet 1.0 app at " + g + "/W.app"));
        // The cause stays readable underneath: 12 is the code a bundle without an identifier gets
        // when it is loaded directly.
        EXPECT_THAT(error->underlyingError(), HasCode(12));
        break;
      default: EXPECT_THAT(error, HasDescription("Invalid Glimmet 1.0 app at " + g + "/X.app")); break;
    }
  }
}

// The outcome of the 1.0 lookup is kept, a failure too: the disk is not
// read again.
TEST_F(TNExtaraPluginBundleTest, GlimmetOneAppLookupIsKept) {
  // Two halves: a lookup that fails before an app is put in, then one that succeeds before its app
  // is taken away. Both have to repeat their first answer.
  auto extension = appex(AppexInfo(kGlimmet), "com.x.a.g");
  ASSERT_TRUE(extension);
  std::string g = extension->bundleURL().path();
  TNErrorRef first, second;
  EXPECT_FALSE(extension->glimmetAppBundleWithError(&first));
  EXPECT_THAT(first, HasCode(85));
  // A valid, marked app, which a second look at the disk would find; the error has to stay the
  // first one all the same.
  WriteBundle(BundleSpec{.name = "W.app", .identifier = "com.x.a.w", .extraInfo = {{"GMGlimmetApp", true}}}, g);
  EXPECT_FALSE(extension->glimmetAppBundleWithError(&second));
  EXPECT_EQ(first, second);

  // Needs a new object, since the first will go on answering with its failure. This time the app
  // is written before the first lookup.
  auto other = appex(AppexInfo(kGlimmet), "com.x.a.g");
  ASSERT_TRUE(other);
  WriteBundle(BundleSpec{.name = "W.app", .identifier = "com.x.a.w", .extraInfo = {{"GMGlimmetApp", true}}},
              other->bundleURL().path());
  auto found = other->glimmetAppBundleWithError(&first);
  ASSERT_TRUE(found);
  // With the app gone, a new lookup would report 85, so an equal result can come only from the
  // object kept by the first call.
  fs::remove_all(other->bundleURL().path() + "/W.app");
  EXPECT_EQ(other->glimmetAppBundleWithError(&second), found);
}

}  // namespace

namespace {

// The table the embedded default ships holds every point the library names,
// and an extension of each that leaves the filled-in keys out still passes.
TEST_F(TNExtaraPluginBundleTest, DefaultExtensionPointTable) {
  // Clears out any definitions placed there for other tests, which could hide a point that the
  // generated table lacks.
  fs::remove_all(PiporaExtensionPointDirectory());
  // The script is run through the shell with python3 from the search path. The single quotes keep
  // a path with spaces together as one argument.
  std::string command = "python3 '" + std::string(TN_SOURCE_DIR) + "/tools/make-extension-points.py' '" +
                        PiporaExtensionPointDirectory() + "'";
  // Without a table, each point below would fail as unknown, so the test stops here and prints the
  // command.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const char* point : {kGlimmet, kIntents, kIntentsUI, kPayloadProvider, kFileProvider}) {
    SCOPED_TRACE(point);
    // Passed on even when empty, so each extension here has an attributes dictionary. That is what
    // makes the intents list compulsory for the two intents points, which would otherwise fail
    // with 114.
    PlistDictionary attributes;
    // The points are C strings; turning one side into std::string compares their text and not
    // their addresses.
    if (std::string(point) == kIntents || std::string(point) == kIntentsUI)
      attributes.set("IntentsSupported", Strings({"a"}));
    auto extension = appex(AppexInfo(point, {{"KEExtension", ExtensionDictionary(point, {
                                                  {"KEExtensionAttributes", attributes}})}}));
    ASSERT_TRUE(extension);
    TNErrorRef error;
    EXPECT_TRUE(extension->validateBundleMetadataWithError(&error)) << error->description();
    std::optional<PlistDictionary> overlaid = extension->overlaidInfoPlistWithError(&error);
    ASSERT_TRUE(overlaid);
    // The extension doesn't set the package type itself, so the value shows that the generated
    // definition was read and merged, and not just that the point was found.
    EXPECT_EQ(*overlaid->string("ZCBundlePackageType"), "RVQ!");
  }
}

}  // namespace
