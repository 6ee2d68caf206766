// Companion-wearable apps over real app trees: the Glimmet 2.0 app in "Dovik",
// the 1.0 app in the app's Glimmet extension, the lookup by generation with
// its fallback, the kept outcomes, the generation of a wearable app, the
// allowed Info.plist keys and the interface resources.
#include "library/bundles/TNEmbeddedDovikBundle.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "library/base/TNErrors.h"
#include "tests/library/bundles/ExtensionTestSupport.h"

namespace fs = std::filesystem;
using namespace extension_test;

namespace {

// Builds phone and wearable app trees on disk, loads them as bundle objects and checks which
// companion app each lookup returns or which error it gives. The 2.0 app comes from "Dovik" and
// the 1.0 app from inside a Glimmet extension, and the lookup by generation chooses between those
// two. Bundle objects keep the outcome of their lookups, so a tree must be complete before the
// first lookup on an object, and a later change on disk is seen only through a newly loaded
// object. The remaining tests cover the generation, the Info.plist keys, interface resources and a
// move of the phone app.
class TNEmbeddedDovikBundleTest : public ExtensionTest {
 protected:
  // A wearable app's Info.plist entries.
  static PlistDictionary wearable(const char* minimumOS, bool marked = true) {
    // With marked false the key is still written, with the value false; a null minimumOS leaves
    // MinimumOSVersion out altogether.
    PlistDictionary info{{"GMGlimmetApp", marked}};
    if (minimumOS) info.set("MinimumOSVersion", minimumOS);
    return info;
  }
  // A phone app "com.x.a" whose Glimmet extension holds a marked 1.0 app.
  BundleSpec phoneAppWithGlimmetOne() {
    // The extension is created without the 1.0 app; addGlimmetOneApp puts that in. The two steps
    // are separate so that a test can run a lookup before the app exists.
    return BundleSpec{.name = "A.app", .identifier = "com.x.a",
                      .plugIns = {BundleSpec{.name = "G.appex", .identifier = "com.x.a.g",
                                             .extraInfo = AppexInfo(kGlimmet)}}};
  }
  // Call this before the first 1.0 lookup on the phone object, since a failed lookup is kept. The
  // app carries no MinimumOSVersion.
  void addGlimmetOneApp(const TNExecutableBundle& phone) {
    WriteBundle(BundleSpec{.name = "One.app", .identifier = "com.x.a.one", .extraInfo = wearable(nullptr)},
                phone.bundleURL().path() + "/PlugIns/G.appex");
  }
};

// The 2.0 app: the one marked app bundle in "Dovik" that fits a known
// wearable OS. Apps for a later wearable OS are passed over with a notice.
TEST_F(TNEmbeddedDovikBundleTest, GlimmetTwoLookup) {
  enum class Dovik { One, TooNew, Unmarked, Invalid, Missing, RegularFile, Link, Unreadable, OtherEntries };
  struct Case {
    const char* what;
    Dovik dovik;
    // Zero means the lookup must succeed.
    int code;
    const char* legacy;
  };
  // Code 85 means that no usable candidate was there, and 92 that a candidate or the directory
  // itself was at fault. The difference matters to the lookup by generation, which falls back
  // after 85 but not after 92. The OS limit lies between "3.9.9", which is accepted, and "4.0",
  // which is passed over.
  const Case cases[] = {
      {"one app", Dovik::One, 0, nullptr},
      {"one app among other entries", Dovik::OtherEntries, 0, nullptr},
      {"app for a later wearable OS", Dovik::TooNew, 85, nullptr},
      {"unmarked app", Dovik::Unmarked, 92, "InvalidGlimmetApp"},
      {"app without identifier", Dovik::Invalid, 92, "InvalidGlimmetApp"},
      {"no Dovik", Dovik::Missing, 85, nullptr},
      {"Dovik a regular file", Dovik::RegularFile, 85, nullptr},
      {"Dovik a link to a directory", Dovik::Link, 85, nullptr},
      {"Dovik unreadable", Dovik::Unreadable, 92, "InvalidGlimmetApp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto phone = app(BundleSpec{.name = "A.app", .identifier = "com.x.a"});
    ASSERT_TRUE(phone);
    std::string dovik = phone->bundleURL().path() + "/Dovik";
    switch (c.dovik) {
      case Dovik::One: WriteBundle({.name = "W.app", .identifier = "com.x.a.w", .extraInfo = wearable("3.0")}, dovik);
        break;
      case Dovik::OtherEntries:
        WriteBundle({.name = "W.app", .identifier = "com.x.a.w", .extraInfo = wearable("3.9.9")}, dovik);
        // Neither the text file nor the ".appex" bundle may count as a second app, which would
        // fail with code 91.
        WriteFile(dovik + "/Readme.txt", "text");
        WriteBundle({.name = "X.appex", .identifier = "com.x.a.x"}, dovik);
        break;
      case Dovik::TooNew:
        WriteBundle({.name = "W.app", .identifier = "com.x.a.w", .extraInfo = wearable("4.0")}, dovik);
        break;
      case Dovik::Unmarked:
        WriteBundle({.name = "W.app", .identifier = "com.x.a.w", .extraInfo = wearable("3.0", false)}, dovik);
        break;
      // An empty identifier keeps the bundle object from being created; the cause appears as the
      // underlying error, code 12.
      case Dovik::Invalid: WriteBundle({.name = "W.app", .identifier = ""}, dovik); break;
      case Dovik::Missing: break;
      case Dovik::RegularFile: WriteFile(dovik, "not a directory"); break;
      case Dovik::Link:
        // The link's target holds an app that would be accepted in a real "Dovik", so the expected
        // code 85 shows that the link is not followed.
        WriteBundle({.name = "W.app", .identifier = "com.x.a.w", .extraInfo = wearable("3.0")}, root.path() + "/l");
        fs::create_directory_symlink(root.path() + "/l", dovik);
        break;
      case Dovik::Unreadable:
        fs::create_directories(dovik);
        chmod(dovik.c_str(), 0);
        break;
    }
    // Mode 0 does not stop root, so without this branch the listing would succeed and the case
    // would test nothing when run as root.
    if (c.dovik == Dovik::Unreadable && geteuid() == 0) {
      // Root reads any directory: the lookup runs in a child that is not.
      pid_t child = fork();
      // Failed expectations in the child would not reach the parent's test result, so the outcome
      // is reduced to an exit status: 0 for the expected error, 1 for anything else, 2 when the
      // identity could not be changed.
      if (child == 0) {
        // The group goes first, because after setuid the process no longer has the privilege to
        // change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        TNErrorRef error;
        // The order of the conditions guards the dereferences: the error, its description and its
        // underlying error are each tested before they are used.
        bool refused = !phone->glimmetV2AppBundleWithError(&error) && error && error->code() == 92 &&
                       error->localizedDescription() &&
                       *error->localizedDescription() == "Could not get contents of directory at " + dovik &&
                       error->underlyingError() && error->underlyingError()->code() == EACCES;
        // _exit skips the destructors and exit handlers inherited from the parent, which must run
        // only in the parent.
        _exit(refused ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      // The lookup ran only in the child's copy of the phone object, so the checks below have
      // nothing to examine here; the mode is restored before moving on.
      chmod(dovik.c_str(), 0755);
      continue;
    }
    // Opened before the lookup because the notice about a later wearable OS is written while it
    // runs.
    ScopedLogCapture logs;
    TNErrorRef error;
    std::shared_ptr<TNEmbeddedDovikBundle> found = phone->glimmetV2AppBundleWithError(&error);
    // Restored before any assertion can leave the test, so an unreadable directory is not left
    // behind. Where "Dovik" does not exist the call simply fails, and its result is ignored.
    chmod(dovik.c_str(), 0755);
    if (c.code == 0) {
      ASSERT_TRUE(found) << error->description();
      EXPECT_EQ(found->identifier(), "com.x.a.w");
      EXPECT_EQ(found->bundleParentSubdirectory(), "Dovik");
      EXPECT_EQ(found->parentBundleID(), "com.x.a");
      EXPECT_EQ(found->bundleType(), TNBundleTypeEmbeddedDovikApp);
      // The accessor must return the very object the lookup gave, not a second bundle for the same
      // path.
      EXPECT_EQ(phone->gm2AppBundle(), found);
      continue;
    }
    EXPECT_FALSE(found);
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, c.code));
    // A failure is kept like a success: the accessor returns the same error object.
    EXPECT_EQ(phone->gm2AppBundleError(), error);
    if (c.legacy) {
      EXPECT_THAT(error, HasUserInfoString(TNLegacyErrorStringKey, c.legacy));
    }
    switch (c.dovik) {
      case Dovik::Unmarked:
        EXPECT_THAT(error, HasDescription("Found Glimmet 2.0 app at " + dovik + "/W.app but it does not have a "
                                          "GMGlimmetApp key set to true in its Info.plist"));
        break;
      case Dovik::Invalid:
        EXPECT_THAT(error, HasDescription("Could not create bundle for glimmet app at " + dovik + "/W.app"));
        EXPECT_THAT(error->underlyingError(), HasCode(12));
        break;
      case Dovik::Unreadable:
        EXPECT_THAT(error, HasDescription("Could not get contents of directory at " + dovik));
        EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, EACCES));
        break;
      // The cases with code 85 land here. Having no companion app is an ordinary outcome, so the
      // error is returned without being logged.
      default:
        EXPECT_THAT(error, HasDescription("No Glimmet 2.0 app bundle found for app com.x.a"));
        EXPECT_FALSE(LoggedError(logs, "No Glimmet 2.0 app bundle found for app com.x.a")) << "not logged";
        break;
    }
    // The error is the same as for a missing "Dovik", so only this notice tells that an app was
    // there and was skipped.
    if (c.dovik == Dovik::TooNew) {
      EXPECT_TRUE(logs.contains("Ignoring Dovik app at " + dovik +
                                "/W.app because it's not compatible with a known Glimos version"));
    }
  }
}

// Two app bundles in "Dovik": once one is taken, a second fails with code 91
// even when it would have been passed over; one passed over does not count.
TEST_F(TNEmbeddedDovikBundleTest, GlimmetTwoLookupWithTwoApps) {
  // With the first app at "3.0" and the second at "4.0", one is already taken when the second is
  // met, giving code 91. With the versions swapped, the first is skipped and the second is
  // returned.
  for (bool firstFits : {true, false}) {
    SCOPED_TRACE(firstFits ? "the first app fits" : "the first app is for a later wearable OS");
    auto phone = app(BundleSpec{.name = "A.app", .identifier = "com.x.a"});
    ASSERT_TRUE(phone);
    std::string dovik = phone->bundleURL().path() + "/Dovik";
    // The outcome depends on which app is met first, and directory order need not be alphabetical.
    // Both directories are therefore created empty and listed, and only then filled according to
    // that order; filling them adds no new entry to "Dovik".
    fs::create_directories(dovik + "/P.app");
    fs::create_directories(dovik + "/Q.app");
    std::vector<std::string> order = EntriesIn(dovik, "app");
    ASSERT_EQ(order.size(), 2u);
    WriteBundle({.name = order[0], .identifier = "com.x.a.first", .extraInfo = wearable(firstFits ? "3.0" : "4.0")},
                dovik);
    WriteBundle({.name = order[1], .identifier = "com.x.a.second", .extraInfo = wearable(firstFits ? "4.0" : "3.0")},
                dovik);
    TNErrorRef error;
    std::shared_ptr<TNEmbeddedDovikBundle> found = phone->glimmetV2AppBundleWithError(&error);
    if (firstFits) {
      EXPECT_FALSE(found);
      EXPECT_THAT(error, HasCode(91));
      EXPECT_THAT(error, HasUserInfoString(TNLegacyErrorStringKey, "MultipleGlimmetTwoApps"));
      // The message names the second app before the one already taken, so swapped names would be
      // noticed.
      EXPECT_THAT(error, HasDescription("Found Glimmet 2.0 app named " + order[1] + " when we already found " +
                                        order[0]));
    } else {
      ASSERT_TRUE(found) << error->description();
      EXPECT_EQ(found->identifier(), "com.x.a.second");
    }
  }
}

// The 1.0 app of a phone app is the one in its first Glimmet extension.
TEST_F(TNEmbeddedDovikBundleTest, GlimmetOneLookupOfAnApp) {
  auto phone = app(phoneAppWithGlimmetOne());
  ASSERT_TRUE(phone);
  addGlimmetOneApp(*phone);
  TNErrorRef error;
  auto one = phone->glimmetV1AppBundleWithError(&error);
  ASSERT_TRUE(one) << error->description();
  EXPECT_EQ(one->identifier(), "com.x.a.one");
  // The parent is the extension that holds the app, not the phone app, unlike a 2.0 app, whose
  // parent is the phone app itself.
  EXPECT_EQ(one->parentBundleID(), "com.x.a.g");
  EXPECT_EQ(phone->gm1AppBundle(), one);

  // This app does have an extension, but not a Glimmet one, so the result is the ordinary "not
  // found" with code 85.
  auto plain = app(BundleSpec{.name = "B.app", .identifier = "com.x.b",
                              .plugIns = {{.name = "E.appex", .identifier = "com.x.b.e",
                                           .extraInfo = AppexInfo(kPlain)}}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->glimmetV1AppBundleWithError(&error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 85));
  EXPECT_THAT(error, HasDescription("No Glimmet 1.0 app bundle found for app com.x.b"));

  // A listing failure is the answer, and it is kept.
  auto broken = app(BundleSpec{.name = "C.app", .identifier = "com.x.c",
                               .plugIns = {{.name = "E.appex", .identifier = ""}}});
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->glimmetV1AppBundleWithError(&error));
  EXPECT_THAT(error, HasCode(12));
  EXPECT_EQ(broken->gm1AppBundleError(), error);
}

// Every lookup runs once per object: after a failure the same error comes
// back even when the disk has changed.
TEST_F(TNEmbeddedDovikBundleTest, LookupFailuresAreKept) {
  auto phone = app(phoneAppWithGlimmetOne());
  ASSERT_TRUE(phone);
  TNErrorRef first, second;
  // Both lookups fail now, as there is no "Dovik" and the extension is still empty; these are the
  // outcomes that must be kept.
  EXPECT_FALSE(phone->glimmetV2AppBundleWithError(&first));
  EXPECT_FALSE(phone->glimmetV1AppBundleWithError(&second));
  EXPECT_THAT(first, HasCode(85));
  EXPECT_THAT(second, HasCode(85));
  // From here on both apps exist on disk and would be found by an object that had not looked yet.
  WriteBundle({.name = "W.app", .identifier = "com.x.a.w", .extraInfo = wearable("3.0")},
              phone->bundleURL().path() + "/Dovik");
  addGlimmetOneApp(*phone);
  TNErrorRef again;
  EXPECT_FALSE(phone->glimmetV2AppBundleWithError(&again));
  EXPECT_EQ(again, first);
  EXPECT_FALSE(phone->glimmetV1AppBundleWithError(&again));
  EXPECT_EQ(again, second);
  // The lookup by generation also uses the kept outcomes. The 2.0 failure has code 85, so it falls
  // back to the 1.0 lookup, and the error returned is the one from that second step, not the
  // first.
  EXPECT_FALSE(phone->glimmetAppBundleForGMVersionOrEarler(TNGlimmetVersion_2_0, &again));
  EXPECT_EQ(again, second);

  // A fresh object sees the apps.
  auto fresh = load(phone->bundleURL().path());
  EXPECT_TRUE(fresh->glimmetV2AppBundleWithError(&again));
  EXPECT_TRUE(fresh->glimmetV1AppBundleWithError(&again));
}

// Generation 3 asks for the 2.0 app and falls back to the 1.0 app only when
// there is no 2.0 app; generation 2 asks for the 1.0 app.
TEST_F(TNEmbeddedDovikBundleTest, LookupByGeneration) {
  struct Case {
    const char* what;
    const char* dovikMinimumOS;  // nullptr: no 2.0 app
    bool dovikMarked;
    // The constants are named after the app's version, while the comments and messages count
    // generations: TNGlimmetVersion_1_0 is generation 2 and TNGlimmetVersion_2_0 is generation 3.
    TNGlimmetVersion version;
    const char* found;  // nullptr: fails
    int code;
  };
  // An app for a later OS counts as absent, so the 1.0 app is used. An unmarked 2.0 app is an
  // error that must surface, although a good 1.0 app is available. Generation 2 takes the 1.0 app
  // even with a fitting 2.0 app present.
  const Case cases[] = {
      {"2.0 app", "3.0", true, TNGlimmetVersion_2_0, "com.x.a.w", 0},
      {"no 2.0 app: the 1.0 app", nullptr, true, TNGlimmetVersion_2_0, "com.x.a.one", 0},
      {"2.0 app for a later OS: the 1.0 app", "4.0", true, TNGlimmetVersion_2_0, "com.x.a.one", 0},
      {"invalid 2.0 app: no fallback", "3.0", false, TNGlimmetVersion_2_0, nullptr, 92},
      {"generation 2: the 1.0 app", "3.0", true, TNGlimmetVersion_1_0, "com.x.a.one", 0},
      {"not a generation", "3.0", true, TNGlimmetVersionNone, nullptr, 4},
      {"beyond the generations", "3.0", true, 7, nullptr, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto phone = app(phoneAppWithGlimmetOne());
    ASSERT_TRUE(phone);
    // The 1.0 app is present in every row, so a row that expects a failure cannot fail merely for
    // want of something to fall back to.
    addGlimmetOneApp(*phone);
    if (c.dovikMinimumOS) {
      WriteBundle({.name = "W.app", .identifier = "com.x.a.w", .extraInfo = wearable(c.dovikMinimumOS, c.dovikMarked)},
                  phone->bundleURL().path() + "/Dovik");
    }
    TNErrorRef error;
    auto found = phone->glimmetAppBundleForGMVersionOrEarler(c.version, &error);
    if (c.found) {
      ASSERT_TRUE(found) << error->description();
      EXPECT_EQ(found->identifier(), c.found);
      continue;
    }
    EXPECT_FALSE(found);
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, c.code));
    // The message carries the raw number, so the value 7 is reported as 7 and not mapped to a
    // known generation.
    if (c.code == 4) {
      EXPECT_THAT(error, HasDescription("Unknown Glimmet version enum value " + std::to_string(c.version)));
    }
  }
}

// A wearable app is generation 3 when one of its extensions is a Glimmet
// extension, else 2; any other bundle is 1, with an error logged.
TEST_F(TNEmbeddedDovikBundleTest, GlimmetVersion) {
  auto withExtension = app(BundleSpec{.name = "W.app", .identifier = "com.x.w", .extraInfo = wearable("3.0"),
                                      .plugIns = {{.name = "G.appex", .identifier = "com.x.w.g",
                                                   .extraInfo = AppexInfo(kGlimmet)}}});
  auto withoutExtension = app(BundleSpec{.name = "V.app", .identifier = "com.x.v", .extraInfo = wearable("2.0")});
  // The key is present but its value is 0, so it is the value and not the mere presence of the key
  // that marks a wearable app.
  auto phone = app(BundleSpec{.name = "A.app", .identifier = "com.x.a", .extraInfo = {{"GMGlimmetApp", 0}}});
  ASSERT_TRUE(withExtension && withoutExtension && phone);
  EXPECT_TRUE(withExtension->isGlimmetApp());
  EXPECT_EQ(withExtension->glimmetVersion(), TNGlimmetVersion_2_0);
  EXPECT_EQ(withoutExtension->glimmetVersion(), TNGlimmetVersion_1_0);
  // Opened after the two wearable apps were queried, so the line looked for below can only come
  // from the phone app.
  ScopedLogCapture logs;
  EXPECT_FALSE(phone->isGlimmetApp());
  EXPECT_EQ(phone->glimmetVersion(), TNGlimmetVersionNone);
  EXPECT_TRUE(logs.contains("Trying to fetch glimmet version for non-glimmet app com.x.a"));
}

// A wearable app's whole Info.plist against the keys its generation allows.
// An Info.plist that cannot be loaded (gone or malformed) passes the check.
TEST_F(TNEmbeddedDovikBundleTest, AllowedInfoPlistKeys) {
  PlistDictionary everyKey;
  for (const std::string& key : TNExecutableBundle::_allowedGlimmetAppInfoPlistKeys(TNGlimmetVersion_1_0))
    everyKey.set(key, "x");
  everyKey.set("ZCBundleIdentifier", "com.x.w");
  everyKey.set("ZCBundleExecutable", "exe");
  EXPECT_EQ(TNExecutableBundle::_allowedGlimmetAppInfoPlistKeys(TNGlimmetVersion_1_0).size(), 42u);
  EXPECT_EQ(TNExecutableBundle::_allowedGlimmetAppInfoPlistKeys(TNGlimmetVersion_2_0).size(), 45u);
  enum class Break { None, Unreadable, Malformed };
  struct Case {
    const char* what;
    PlistDictionary info;
    TNGlimmetVersion version;
    Break damage;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"every 1.0 key, version 2", everyKey, TNGlimmetVersion_1_0, Break::None, 0, ""},
      {"every 1.0 key, version 3", everyKey, TNGlimmetVersion_2_0, Break::None, 0, ""},
      {"localizations, version 2", {{"ZCBundleLocalizations", Strings({"en"})}}, TNGlimmetVersion_1_0, Break::None,
       99, "Glimmet v2 app has disallowed Info.plist key: ZCBundleLocalizations"},
      {"localizations, version 3", {{"ZCBundleLocalizations", Strings({"en"})}}, TNGlimmetVersion_2_0, Break::None,
       0, ""},
      {"capabilities, version 3", {{"QDRequiredDeviceCapabilities", Strings({"wifi"})}}, TNGlimmetVersion_2_0,
       Break::None, 0, ""},
      {"a foreign key, version 3", {{"KEExtension", PlistDictionary()}}, TNGlimmetVersion_2_0, Break::None, 99,
       "Glimmet v3 app has disallowed Info.plist key: KEExtension"},
      {"Info.plist gone", {}, TNGlimmetVersion_1_0, Break::Unreadable, 0, ""},
      {"Info.plist malformed", {}, TNGlimmetVersion_2_0, Break::Malformed, 0, ""},
      {"not a generation", {}, TNGlimmetVersionNone, Break::None, 4, "Unknown Glimmet version enum value 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = app(BundleSpec{.name = "W.app", .identifier = "com.x.w", .extraInfo = c.info});
    ASSERT_TRUE(w);
    std::string plist = w->bundleURL().path() + "/Info.plist";
    if (c.damage == Break::Unreadable) fs::remove(plist);
    if (c.damage == Break::Malformed) WriteFile(plist, "<plist><dict><key>x</key></plist>");
    TNErrorRef error;
    bool allowed = w->hasOnlyAllowedGlimmetAppInfoPlistKeysForGlimmetVersion(c.version, &error);
    if (c.code == 0) {
      EXPECT_TRUE(allowed) << error->description();
      continue;
    }
    EXPECT_FALSE(allowed);
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, c.code));
    if (c.code == 99) {
      EXPECT_THAT(error, HasUserInfoString(TNLegacyErrorStringKey, "GlimmetAppIllegalInfoPlistKey"));
    }
    if (!c.message.empty()) {
      EXPECT_THAT(error, HasDescription(c.message));
    }
  }
}

// The glance and custom-notification interfaces are resources of the
// bundle, in its directory or its "Base.lproj".
TEST_F(TNEmbeddedDovikBundleTest, InterfaceResources) {
  auto w = app(BundleSpec{.name = "W.app", .identifier = "com.x.w"});
  ASSERT_TRUE(w);
  std::string dir = w->bundleURL().path();
  // Asked before the files exist. The answers turn true below on the same object, so a missing
  // resource is not remembered.
  EXPECT_FALSE(w->hasDovikGlance());
  EXPECT_FALSE(w->hasDovikCustomNotification());
  WriteFile(dir + "/Interface-glance.plist", "x");
  WriteFile(dir + "/Base.lproj/Interface-notification.plist", "x");
  WriteFile(dir + "/Interface-glance.txt", "x");
  EXPECT_TRUE(w->hasDovikGlance());
  EXPECT_TRUE(w->hasDovikCustomNotification());
  // Files named "Interface-glance" exist with the extensions "plist" and "txt", but the extension
  // asked for must match as well.
  EXPECT_FALSE(w->_hasResource("Interface-glance", "xml"));
  // This path leads back to the glance file just written, so the refusal is about the form of the
  // name: a resource name may not leave the bundle's directory and return.
  EXPECT_FALSE(w->_hasResource("../W.app/Interface-glance", "plist"));

  // A link is not a resource of the bundle.
  auto linked = app(BundleSpec{.name = "L.app", .identifier = "com.x.l"});
  ASSERT_TRUE(linked);
  // The target is an existing regular file, so it is the link itself that is rejected, not a
  // dangling path.
  fs::create_symlink(dir + "/Interface-glance.plist", linked->bundleURL().path() + "/Interface-glance.plist");
  EXPECT_FALSE(linked->hasDovikGlance());

  // Without its directory there is no handle, and so no resource; the
  // handle is made again on the next call.
  std::string moved = root.path() + "/moved-W.app";
  fs::rename(dir, moved);
  // Loaded while the directory is there but asked for no resource yet, so the first attempt to get
  // a handle happens after the directory has been renamed away.
  auto fresh = load(moved);
  ASSERT_TRUE(fresh);
  fs::rename(moved, root.path() + "/elsewhere");
  EXPECT_FALSE(fresh->hasDovikGlance());
  fs::rename(root.path() + "/elsewhere", moved);
  // The earlier failure must not stick, in contrast to the lookups of companion apps, whose
  // failures are kept for the life of the object.
  EXPECT_TRUE(fresh->hasDovikGlance());
}

// Moving an app takes its 2.0 app into the moved "Dovik" and its 1.0 app
// into the moved Glimmet extension; resources are then found where the
// bundle now is.
TEST_F(TNEmbeddedDovikBundleTest, WearableAppsFollowAMove) {
  auto phone = app(phoneAppWithGlimmetOne());
  ASSERT_TRUE(phone);
  addGlimmetOneApp(*phone);
  WriteBundle({.name = "W.app", .identifier = "com.x.a.w", .extraInfo = wearable("3.0")},
              phone->bundleURL().path() + "/Dovik");
  TNErrorRef error;
  // Both lookups must come before the move: the phone app then holds these objects, and it is
  // these same objects that have to follow it.
  auto one = phone->glimmetV1AppBundleWithError(&error);
  auto two = phone->glimmetV2AppBundleWithError(&error);
  ASSERT_TRUE(one && two);
  WriteFile(two->bundleURL().path() + "/Interface-glance.plist", "x");
  // Asking here creates the resource handle at the old location, so the last check can show that a
  // handle made before the move does not go stale.
  EXPECT_TRUE(two->hasDovikGlance());

  std::string container = root.path() + "/container";
  fs::create_directories(container);
  // The test moves the tree on disk itself and then tells the phone app its new parent directory.
  // The nested apps are not told separately; their URLs must follow from the phone app's.
  fs::rename(phone->bundleURL().path(), container + "/A.app");
  phone->setBundleParentDirectoryURL(URL::fileURL(container, true));
  EXPECT_EQ(one->bundleURL().path(), container + "/A.app/PlugIns/G.appex/One.app");
  EXPECT_EQ(two->bundleURL().path(), container + "/A.app/Dovik/W.app");
  // The new URL has to name a directory that really exists, not just a correctly composed path.
  EXPECT_TRUE(fs::is_directory(one->bundleURL().path()));
  EXPECT_TRUE(two->hasDovikGlance()) << "the handle reads the bundle where it now is";
}

}  // namespace
