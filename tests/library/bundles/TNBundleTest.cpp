// The bundle model over real bundle directories: construction and its
// failures, the Info.plist subset in XML and binary form, the type rule,
// child listings with their caches, the framework blacklist and re-pointing a
// moved bundle tree.
#include "library/bundles/TNBundle.h"

#include <cstdlib>
#include <filesystem>

#include "library/base/TNErrors.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/deviceprops/Sentiq.h"
#include "tests/BundleTestSupport.h"
#include "tests/TestSupport.h"

namespace fs = std::filesystem;
using bundle_test::BundleSpec;
using bundle_test::WriteBundle;
using bundle_test::WriteFile;

namespace {

// Each test works below its own device root, with a device that reports version 14.0. Bundles are
// real directories there, so tests may move, mend or damage them between calls.
class TNBundleTest : public ::testing::Test {
 protected:
  // The root is a member and thus already exists here. Dropping the shared configuration now means
  // that the next one is made with this test's root in place.
  void SetUp() override {
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    // App extensions are listed only when they fit the device's OS.
    SentiqSetAnswerForTesting("ProductVersion", "14.0");
  }
  // Runs before the root is destroyed, so neither a configuration made under it nor the device
  // answers set for this test reach the next one.
  void TearDown() override {
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    SentiqResetForTesting();
  }

  // Creates missing parents too, and accepts a directory that is already there. The path is
  // appended as it is, so it has to start with a slash.
  std::string dir(const std::string& relative) {
    std::string path = root.path() + relative;
    fs::create_directories(path);
    return path;
  }
  // Loads as a plain TNBundle. Tests that need the executable, the VPN plugins or a wearable app
  // go through TNExecutableBundle instead.
  std::shared_ptr<TNBundle> load(const std::string& path, TNErrorRef* error) {
    return TNBundle::bundleForURL(URL::fileURL(path, true), error);
  }

  ScopedDeviceRoot root;
};

// Hostile or broken Info.plists fail construction with the code and legacy
// name of their fault.
TEST_F(TNBundleTest, ConstructionFailures) {
  struct Case {
    const char* what;
    // Gets the path of a bundle directory that does not exist yet and has to create whatever its
    // case needs.
    std::function<void(const std::string& bundleDir)> make;
    int code;
    const char* legacy;
  };
  // Returns a step that runs later, in the loop, so the value is captured by copy; the temporary
  // passed in is gone by then.
  auto info = [](PlistValue value) {
    return [value](const std::string& d) {
      fs::create_directories(d);
      ASSERT_TRUE(PlistWriteFile(value, d + "/Info.plist", PlistFormat::Binary, nullptr));
    };
  };
  std::string outside = dir("/outside");
  ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"ZCBundleIdentifier", "com.x.stolen"}}),
                             outside + "/Info.plist", PlistFormat::XML, nullptr));
  // The faults fall into three groups: 35 when no dictionary can be read, 12 when the identifier
  // is missing, empty or not a string, and 69 when it contains a slash. Codes 35 and 69 share a
  // legacy name, so only the code tells them apart. The order matters, because the row at index 7
  // is loaded again by its number below.
  const Case cases[] = {
      {"no Info.plist", [](const std::string& d) { fs::create_directories(d); }, 35, "PackageInspectionFailed"},
      {"truncated XML",
       [](const std::string& d) { WriteFile(d + "/Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>ZC"); },
       35, "PackageInspectionFailed"},
      {"not a dictionary", info(PlistValue(PlistArray{"com.x.a"})), 35, "PackageInspectionFailed"},
      {"Info.plist is a directory", [](const std::string& d) { fs::create_directories(d + "/Info.plist"); }, 35,
       "PackageInspectionFailed"},
      {"no identifier", info(PlistValue(PlistDictionary{{"ZCBundleName", "A"}})), 12, "MissingBundleIdentifier"},
      {"number identifier", info(PlistValue(PlistDictionary{{"ZCBundleIdentifier", 7}})), 12,
       "MissingBundleIdentifier"},
      {"empty identifier", info(PlistValue(PlistDictionary{{"ZCBundleIdentifier", ""}})), 12,
       "MissingBundleIdentifier"},
      {"identifier with a slash", info(PlistValue(PlistDictionary{{"ZCBundleIdentifier", "../../x"}})), 69,
       "PackageInspectionFailed"},
      {"identifier a/b", info(PlistValue(PlistDictionary{{"ZCBundleIdentifier", "a/b"}})), 69,
       "PackageInspectionFailed"},
  };
  // Gives each row a directory of its own, /case0, /case1 and so on, so nothing written for one
  // row is seen by the next.
  int n = 0;
  for (const Case& c : cases) {
    std::string bundleDir = root.path() + "/case" + std::to_string(n++) + "/A.app";
    c.make(bundleDir);
    // A new capture for each row, so that a line logged for an earlier row cannot satisfy the
    // check at the end of this one.
    ScopedLogCapture log;
    TNErrorRef error;
    EXPECT_FALSE(load(bundleDir, &error)) << c.what;
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, c.code)) << c.what;
    EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", c.legacy)) << c.what;
    EXPECT_FALSE(log.lines().empty()) << c.what << ": the failure is logged";
  }
  TNErrorRef error;
  // Index 7 is the row with "../../x". A row inserted before it would shift the number and make
  // this check look at another fault.
  load(root.path() + "/case7/A.app", &error);
  EXPECT_THAT(error, HasDescription("Bundle at path " + root.path() +
                                    "/case7/A.app had an invalid ZCBundleIdentifier in its Info.plist: ../../x"));
}

// An Info.plist that is a link to a file outside the bundle is not read as
// the bundle's own.
TEST_F(TNBundleTest, InfoPlistLinkOutOfTheBundleIsRefused) {
  // The target is a complete, readable plist with a good identifier, so being reached through a
  // link is the only reason left to refuse it.
  std::string outside = dir("/outside");
  ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"ZCBundleIdentifier", "com.x.stolen"}}),
                             outside + "/Info.plist", PlistFormat::XML, nullptr));
  std::string bundleDir = dir("/staging/A.app");
  fs::create_symlink(outside + "/Info.plist", bundleDir + "/Info.plist");
  TNErrorRef error;
  auto bundle = load(bundleDir, &error);
  // Reports the identifier that was read, which shows at once whether the content came from the
  // outside file.
  if (bundle) {
    ADD_FAILURE() << "read " << bundle->identifier() << " through a link out of the bundle";
  } else {
    // The link is reported with the same code as an Info.plist that cannot be read.
    EXPECT_THAT(error, HasCode(35));
  }
}

// The subset holds only the library's keys, values as the file holds them,
// from XML and binary files alike.
TEST_F(TNBundleTest, SubsetFromXMLAndBinary) {
  // Four of the five keys belong to the subset; "SomethingElse" does not and has to disappear.
  PlistDictionary extra{{"ZCBundleVersion", "1.2"},
                        {"QDDeviceFamily", PlistArray{1, 2}},
                        {"MinimumOSVersion", 9},  // wrong type: kept as it is
                        {"SomethingElse", "dropped"},
                        {"GMGlimmetApp", true}};
  for (PlistFormat format : {PlistFormat::XML, PlistFormat::Binary}) {
    std::string path = WriteBundle({"A.app", "com.x.a", "exe", extra, {}, true, format},
                                   dir(format == PlistFormat::XML ? "/xml" : "/bin"));
    TNErrorRef error;
    auto bundle = load(path, &error);
    ASSERT_TRUE(bundle) << error->description();
    const PlistDictionary* subset = bundle->infoPlistSubset();
    ASSERT_TRUE(subset);
    // The four known extra keys plus the identifier and the executable that WriteBundle puts in: 4
    // + 2 = 6.
    EXPECT_EQ(subset->size(), 6u);
    EXPECT_FALSE(subset->contains("SomethingElse"));
    // The number is still a number: loading neither converts nor drops a value of the wrong type,
    // so code that reads the subset has to check types itself.
    EXPECT_EQ(*subset->find("MinimumOSVersion"), PlistValue(9));
    EXPECT_EQ(*subset->find("QDDeviceFamily"), PlistValue(PlistArray{1, 2}));
    EXPECT_EQ(bundle->identifier(), "com.x.a");
    EXPECT_EQ(bundle->bundleName(), "A.app");
    // A bundle loaded by its URL alone has no parent; these two are set for children found by a
    // listing, as ChildrenListing checks.
    EXPECT_FALSE(bundle->parentBundleID());
    EXPECT_FALSE(bundle->bundleParentSubdirectory());
  }
  // Pins the size of the key list, so adding or removing a key means changing this number as well.
  EXPECT_EQ(TNBundle::_infoPlistKeysToLoad().size(), 24u);
}

// An Info.plist written by another tool (python3's plistlib, binary form)
// reads the same as one of our own.
TEST_F(TNBundleTest, SubsetFromPlistlib) {
  std::string app = dir("/staging/P.app");
  std::string script = "import plistlib, sys; open(sys.argv[1], 'wb').write(plistlib.dumps({"
                       "'ZCBundleIdentifier': 'com.x.plistlib', 'ZCBundleExecutable': 'exe', "
                       "'VPNPlugin': ['com.x.v'], 'RGApplicationLaunchProhibited': True, 'Unlisted': 1}, "
                       "fmt=plistlib.FMT_BINARY))";
  // The script sits in double quotes for the shell, which is why its Python strings use single
  // quotes. The path is passed as an argument and not pasted into the script.
  std::string command = "python3 -c \"" + script + "\" '" + app + "/Info.plist'";
  // A non-zero exit skips the test instead of failing it, so the suite can run on machines without
  // python3.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "python3 not available";
  TNErrorRef error;
  auto bundle = TNExecutableBundle::bundleForURL(URL::fileURL(app, true), &error);
  ASSERT_TRUE(bundle) << error->description();
  EXPECT_EQ(bundle->identifier(), "com.x.plistlib");
  EXPECT_EQ(bundle->executableName(), "exe");
  // The plist holds an array with one identifier, which comes out as a vector of strings.
  EXPECT_EQ(bundle->vpnPluginIdentifiers(), std::vector<std::string>{"com.x.v"});
  EXPECT_TRUE(bundle->isLaunchProhibited());
  EXPECT_FALSE(bundle->infoPlistSubset()->contains("Unlisted"));
}

// The type rule: directory rules first (equality, or prefix for the factory
// mount and Fundry directories), then the maps, then the extension.
TEST_F(TNBundleTest, TypeTable) {
  // Built-in apps that make up the maps.
  WriteBundle({"Sys.app", "com.x.sys"}, dir("/Applications"));
  // This identifier exists both here and under Fundry. The first row of the table loads it from
  // /Applications, where the directory alone settles the type as 1, whatever the maps say.
  WriteBundle({"Shared.app", "com.x.shared"}, dir("/Applications"));
  WriteBundle({"Shared.app", "com.x.shared"}, dir("/System/Library/Fundry"));
  WriteBundle({"Fun.app", "com.x.fun"}, dir("/System/Library/Fundry"));
  WriteBundle({"Int.app", "com.x.int"}, dir("/CorvaneInternal/Applications"));
  struct Case {
    std::string parent;  // below the root
    std::string name;
    std::string identifier;
    // The rows give plain numbers instead of the enum's names, so renumbering a type fails here.
    TNBundleType type;
    const char* text;
  };
  // For the directory rules, /Developer/Applications must match exactly, so its "sub" directory
  // falls through to 4, while /private/var/factory_mount/deep/er matches by prefix and gives 3. In
  // /staging the identifier decides: com.x.sys is 1 because a built-in app has it, com.x.user is
  // in no map and gives 4 by its extension. Types 5 and 0 are both described as "Unknown", so only
  // the number tells them apart.
  const Case cases[] = {
      {"/Applications", "Shared.app", "com.x.shared", 1, "System App"},
      {"/staging/a", "S.app", "com.x.sys", 1, "System App"},
      {"/staging/b", "U.app", "com.x.user", 4, "User App"},
      {"/CorvaneInternal/Applications", "I.app", "com.x.i", 2, "Internal App"},
      {"/staging/c", "I.app", "com.x.int", 2, "Internal App"},
      {"/Developer/Applications", "D.app", "com.x.dev", 3, "Disk Image App"},
      {"/Developer/Applications/sub", "D.app", "com.x.devsub", 4, "User App"},
      {"/private/var/factory_mount/deep/er", "F.app", "com.x.factory", 3, "Disk Image App"},
      {"/System/Library/Fundry/x", "G.app", "com.x.fundry", 5, "Unknown"},
      {"/staging/d", "Fun.app", "com.x.fun", 5, "Unknown"},
      {"/staging/e", "V.vpnplugin", "com.x.vpn", 6, "VPN Plugin"},
      {"/staging/e", "E.appex", "com.x.appex", 7, "App Extension"},
      {"/staging/e", "K.framework", "com.x.fw", 8, "Framework"},
      {"/staging/e", "P.pipora", "com.x.svc", 9, "PiporaService"},
      {"/staging/e", "B.bundle", "com.x.other", 0, "Unknown"},
  };
  for (const Case& c : cases) {
    std::string path = WriteBundle({c.name, c.identifier}, dir(c.parent));
    TNErrorRef error;
    auto bundle = load(path, &error);
    ASSERT_TRUE(bundle) << c.parent << "/" << c.name;
    EXPECT_EQ(bundle->bundleType(), c.type) << c.parent << "/" << c.name;
    // The second call must agree with the first, whether the answer is worked out or remembered.
    EXPECT_EQ(bundle->bundleType(), c.type) << "asked again";
    EXPECT_EQ(bundle->bundleTypeDescription(), c.text) << c.parent << "/" << c.name;
  }
  // No row above yields this type, so its text is checked directly.
  EXPECT_STREQ(TNBundleTypeDescription(TNBundleTypeEmbeddedDovikApp), "Embedded Dovik App");
  EXPECT_TRUE(TNBundleTypeIsApp(10));
  EXPECT_FALSE(TNBundleTypeIsApp(7));
  // A number outside the known types counts as not an app and is no error.
  EXPECT_FALSE(TNBundleTypeIsApp(200));
}

// The type is computed once: moving the bundle object does not change it.
TEST_F(TNBundleTest, TypeIsCached) {
  std::string path = WriteBundle({"A.app", "com.x.a"}, dir("/Applications"));
  auto bundle = load(path, nullptr);
  ASSERT_TRUE(bundle);
  // Asking before the move is essential, since this call is what fixes the type.
  EXPECT_EQ(bundle->bundleType(), TNBundleTypeSystemApp);
  // The files are moved first and the object told afterwards: setting the parent directory changes
  // only where the object points, not the disk.
  fs::rename(path, dir("/staging") + "/A.app");
  bundle->setBundleParentDirectoryURL(URL::fileURL(root.path() + "/staging", true));
  EXPECT_EQ(bundle->bundleType(), TNBundleTypeSystemApp);
  // Path and type differ in age here: the path is the new one, the type is still that of the old
  // place.
  EXPECT_EQ(bundle->description(), "<TNBundle : path = " + root.path() +
                                        "/staging/A.app identifier = com.x.a type = System App>");
}

// No children directories: empty lists, no error. Links, other extensions
// and blacklisted bundles are not taken.
TEST_F(TNBundleTest, ChildrenListing) {
  std::string app = WriteBundle({"A.app", "com.x.a"}, dir("/staging"));
  TNErrorRef error;
  auto bare = TNBundle::bundleForURL(URL::fileURL(app, true), &error);
  ASSERT_TRUE(bare);
  // Missing directories give an empty list and not a null one, so callers can tell "no children"
  // from a failure.
  EXPECT_TRUE(bare->frameworkBundlesWithError(&error)->empty());
  EXPECT_TRUE(bare->piporaServiceBundlesWithError(&error)->empty());
  EXPECT_TRUE(bare->extaraBundlesWithError(&error)->empty());

  // The last three lists become the contents of PlugIns, Frameworks and PiporaServices. Note.txt
  // is a complete bundle directory in PlugIns, so only its extension can keep it out.
  std::string full = WriteBundle({"B.app",
                                  "com.x.b",
                                  "exe",
                                  {},
                                  {},
                                  true,
                                  PlistFormat::Binary,
                                  {{"E.appex", "com.x.b.e"}, {"Note.txt", "com.x.not"}},
                                  {{"F.framework", "com.x.f"}},
                                  {{"S.pipora", "com.x.s"}}},
                                 dir("/staging"));
  WriteFile(full + "/Frameworks/readme.txt", "text");
  std::string elsewhere = WriteBundle({"L.framework", "com.x.link"}, dir("/else"));
  // The link has the right extension and leads to a valid framework, so a listing that followed
  // links would return two.
  fs::create_symlink(elsewhere, full + "/Frameworks/L.framework");
  auto bundle = TNBundle::bundleForURL(URL::fileURL(full, true), &error);
  ASSERT_TRUE(bundle);
  auto frameworks = bundle->frameworkBundlesWithError(&error);
  ASSERT_TRUE(frameworks) << error->description();
  // Of the three entries in Frameworks, the text file fails on its extension and L.framework on
  // being a link, which leaves F.framework.
  ASSERT_EQ(frameworks->size(), 1u);
  EXPECT_EQ((*frameworks)[0]->identifier(), "com.x.f");
  // A child learns its parent's identifier and its subdirectory from the listing, not from its own
  // Info.plist.
  EXPECT_EQ((*frameworks)[0]->parentBundleID(), "com.x.b");
  EXPECT_EQ((*frameworks)[0]->bundleParentSubdirectory(), "Frameworks");
  EXPECT_EQ((*frameworks)[0]->bundleURL().path(), full + "/Frameworks/F.framework");
  auto services = bundle->piporaServiceBundlesWithError(&error);
  ASSERT_TRUE(services && services->size() == 1u);
  EXPECT_EQ((*services)[0]->bundleType(), TNBundleTypePiporaService);
  auto extensions = bundle->extaraBundlesWithError(&error);
  ASSERT_TRUE(extensions && extensions->size() == 1u);
  // Extensions are created as their own subclass, though the list holds them as pointers.
  EXPECT_STREQ((*extensions)[0]->className(), "TNExtaraPluginBundle");
  EXPECT_EQ((*extensions)[0]->dataContainerContentClass(), 4);

  // Listed once: a bundle added later is not seen by this object.
  WriteBundle({"G.framework", "com.x.g"}, full + "/Frameworks");
  // The list was kept by the first successful call. Whoever changes the directory afterwards needs
  // a new bundle object to see the result.
  EXPECT_EQ(bundle->frameworkBundlesWithError(&error)->size(), 1u);
  EXPECT_EQ(bundle->frameworkBundles()->size(), 1u);
}

// One invalid child fails the whole listing with its error, and nothing is
// cached; a "Frameworks" that is not a directory fails with code 54.
TEST_F(TNBundleTest, ChildrenListingFailures) {
  // One good and one bad framework, so that a listing returning just the valid part would be
  // noticed.
  std::string app = WriteBundle({"A.app", "com.x.a", "exe", {}, {}, true, PlistFormat::XML, {}, {
                                     {"Good.framework", "com.x.good"},
                                     {"Bad.framework", ""},
                                 }},
                                dir("/staging"));
  TNErrorRef error;
  auto bundle = TNBundle::bundleForURL(URL::fileURL(app, true), &error);
  ASSERT_TRUE(bundle);
  EXPECT_FALSE(bundle->frameworkBundlesWithError(&error));
  EXPECT_THAT(error, HasCode(12));
  // Reads only what is kept, and so confirms that the failure left nothing behind, not even
  // Good.framework.
  EXPECT_FALSE(bundle->frameworkBundles());
  // Mended on disk, the next call lists again.
  fs::remove_all(app + "/Frameworks/Bad.framework");
  // The same object recovers without being loaded again, because a failure is not remembered.
  EXPECT_EQ(bundle->frameworkBundlesWithError(&error)->size(), 1u);

  // A missing directory counts as having no services, but a plain file under that name is an
  // error, as the listing cannot read it.
  WriteFile(app + "/PiporaServices", "not a directory");
  EXPECT_FALSE(bundle->piporaServiceBundlesWithError(&error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 54));
  EXPECT_THAT(error, HasDescription("Failed to discover bundles in directory " + app + "/PiporaServices"));
  // The system's own error is kept underneath, so the cause is not lost behind the general code
  // 54.
  ASSERT_TRUE(error->underlyingError());
  EXPECT_EQ(error->underlyingError()->domain(), kPOSIXErrorDomain);
  EXPECT_FALSE(bundle->piporaServiceBundles());
}

// The blacklist matches exact paths of system framework bundles only.
TEST_F(TNBundleTest, FrameworkBlacklist) {
  // The size is pinned, so changing the blacklist means changing this test as well.
  auto paths = TNBundle::_blacklistedFrameworkPaths();
  EXPECT_EQ(paths.size(), 12u);
  // Any entry will do for the checks below; the first is taken so that no framework has to be
  // named here.
  std::string listed = *paths.begin();
  ScopedLogCapture log;
  EXPECT_TRUE(TNBundle::bundleIsBlacklisted(URL::fileURL(listed, true)));
  EXPECT_TRUE(log.contains("Blacklisting " + listed));
  // A path below a listed one does not match, so the comparison is not by prefix.
  EXPECT_FALSE(TNBundle::bundleIsBlacklisted(URL::fileURL(listed + "/Sub.framework", true)));
  EXPECT_FALSE(TNBundle::bundleIsBlacklisted(URL::fileURL(root.path() + "/staging/A.framework", true)));
  // Each path must begin with the device root, otherwise the list would point at the machine the
  // tests run on.
  for (const std::string& path : paths) EXPECT_EQ(path.rfind(root.path(), 0), 0u) << path;
}

// After a move, every cached child, grandchild and wearable app lies below
// the new location.
TEST_F(TNBundleTest, RepointingMovesTheWholeTree) {
  // The grandchild sits in the PlugIns of E.appex and shows that re-pointing goes deeper than one
  // level.
  BundleSpec inner{"W.appex", "com.x.a.e.w"};
  std::string app = WriteBundle({"A.app", "com.x.a", "exe", {}, {}, true, PlistFormat::XML,
                                 {{"E.appex", "com.x.a.e", "exe", {}, {}, true, PlistFormat::XML, {inner}}},
                                 {{"F.framework", "com.x.a.f"}},
                                 {{"S.pipora", "com.x.a.s"}}},
                                dir("/staging"));
  // No child listing covers the Dovik directory. The wearable app is loaded by name and attached
  // to the parent below, and only then can it follow a move.
  WriteBundle({"G.app", "com.x.a.gm"}, app + "/Dovik");
  TNErrorRef error;
  auto bundle = TNExecutableBundle::bundleForURL(URL::fileURL(app, true), &error);
  ASSERT_TRUE(bundle);
  // Everything is listed before the move, as only children already held by their parents can be
  // re-pointed. The pointers kept here refer to those same objects, so they show the new location
  // later.
  auto extensions = bundle->extaraBundlesWithError(&error);
  ASSERT_TRUE(extensions && extensions->size() == 1u);
  auto grandchildren = (*extensions)[0]->extaraBundlesWithError(&error);
  ASSERT_TRUE(grandchildren && grandchildren->size() == 1u);
  EXPECT_EQ((*grandchildren)[0]->bundleParentSubdirectory(), "PlugIns");
  auto frameworks = bundle->frameworkBundlesWithError(&error);
  auto services = bundle->piporaServiceBundlesWithError(&error);
  auto wearable = TNEmbeddedDovikBundle::initWithParentBundle(*bundle, "Dovik", "G.app", &error);
  ASSERT_TRUE(wearable);
  // Ties the wearable app to the bundle; without this the bundle would have nothing to update for
  // it.
  bundle->setGm2AppBundle(wearable);

  std::string moved = dir("/container") + "/A.app";
  // The directory is renamed first, because the setter below does not move files. Only after both
  // steps do object and disk agree again.
  fs::rename(app, moved);
  bundle->setBundleParentDirectoryURL(URL::fileURL(root.path() + "/container", true));
  EXPECT_EQ(bundle->bundleURL().path(), moved);
  for (const std::shared_ptr<TNBundle>& b : std::vector<std::shared_ptr<TNBundle>>{
           (*extensions)[0], (*grandchildren)[0], (*frameworks)[0], (*services)[0], wearable}) {
    // The added slash makes sure the path lies inside the moved bundle, and not just next to it
    // under a longer name such as A.app2.
    EXPECT_EQ(b->bundleURL().path().rfind(moved + "/", 0), 0u) << b->description();
    // Checks the path against the disk as well: a prefix that is right with a wrong remainder
    // would pass the line above.
    EXPECT_TRUE(fs::is_directory(b->bundleURL().path())) << b->description();
  }
  // Both levels follow: the extension is rebased on the app, and the grandchild on the extension's
  // new place.
  EXPECT_EQ((*grandchildren)[0]->bundleURL().path(), moved + "/PlugIns/E.appex/PlugIns/W.appex");
  EXPECT_EQ(wearable->bundleURL().path(), moved + "/Dovik/G.app");
}

// The first entry with the extension, or code 36.
TEST_F(TNBundleTest, FirstBundleInDirectory) {
  std::string d = dir("/payload");
  WriteFile(d + "/notes.txt", "x");
  WriteBundle({"A.app", "com.x.a"}, d);
  TNErrorRef error;
  // Entries with another extension are passed over, so notes.txt does not stop the search.
  URL found = TNBundle::_URLOfFirstBundleInDirectory(URL::fileURL(d, true), "app", &error);
  EXPECT_EQ(found.path(), d + "/A.app");
  auto bundle = TNBundle::initWithBundleInDirectory(URL::fileURL(d, true), "app", &error);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->identifier(), "com.x.a");

  // Failure is reported by an empty URL together with the error, so callers have to test for empty
  // before using the result.
  EXPECT_TRUE(TNBundle::_URLOfFirstBundleInDirectory(URL::fileURL(d, true), "vpnplugin", &error).empty());
  EXPECT_THAT(error, HasCode(36));
  EXPECT_THAT(error, HasDescription("Failed to locate a bundle with extension vpnplugin in directory " + d));
  // A directory that does not exist gives the same code as one without a match. Here an underlying
  // error is attached, which tells why the directory could not be searched.
  EXPECT_FALSE(TNBundle::initWithBundleInDirectory(URL::fileURL(d + "/none", true), "app", &error));
  EXPECT_THAT(error, HasCode(36));
  EXPECT_TRUE(error->underlyingError());
}

}  // namespace
