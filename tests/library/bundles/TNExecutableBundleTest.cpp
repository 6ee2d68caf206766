// Executable bundles over real bundle directories: the executable check with
// hostile names and links, unique install identifiers, identifier conflicts
// with installed containers, the data container, VPN plug-in identifiers,
// making the executable executable and the linked SDK version.
#include "library/bundles/TNExecutableBundle.h"

#include <sys/stat.h>

#include <filesystem>

#include "library/codesign/TNCodeSigningInfo.h"
#include "library/containers/TNContainer.h"
#include "library/containers/TNDataContainer.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/holdara/Holdara.h"
#include "tests/BundleTestSupport.h"
#include "tests/TestSupport.h"
#include "tests/MachOTestSupport.h"

namespace fs = std::filesystem;
using bundle_test::BundleSpec;
using bundle_test::WriteBundle;
using bundle_test::WriteFile;

namespace {

// A bundle whose code-signing state says it needs a data container.
class NeedyBundle : public TNExecutableBundle {
 public:
  using TNExecutableBundle::TNExecutableBundle;
  // Takes the place of the signing state, which the bundles written here don't supply. The
  // framework in DataContainerLookups shows what happens without it: dataContainerCreatingIfNeeded
  // refuses with code 4 before it creates anything.
  bool needsDataContainer() override { return true; }
  // bundleForURL hands back the base type, so the template is called with the derived class to get
  // an object that carries the override. No error is collected; a failed load is just an empty
  // pointer, which callers assert on.
  static std::shared_ptr<NeedyBundle> load(const std::string& path) {
    return _initWithBundleURL<NeedyBundle>(URL::fileURL(path, true), nullptr);
  }
};

class TNExecutableBundleTest : public ::testing::Test {
 protected:
  // The fixture's members are built before this runs, so the device root and the daemon's user
  // variable are in place when the configuration is reset and the default manager is asked for.
  void SetUp() override {
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    manager = HDMContainerManager::defaultManager();
  }
  // The hook goes first, so that work still pending doesn't meet a failure that a test injected.
  // The wait then ends that work while the device root still exists, because the members are
  // destroyed after TearDown.
  void TearDown() override {
    manager->setTestHook(nullptr);
    manager->waitForPendingWorkForTesting();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }
  // The path is joined as plain text, so relative has to begin with a slash. Parents are created
  // as needed and an existing directory is accepted, which lets several bundles share "/staging".
  std::string dir(const std::string& relative) {
    std::string path = root.path() + relative;
    fs::create_directories(path);
    return path;
  }
  // Adds no expectation of its own, so the tests of refused bundles use this one and read the
  // error themselves.
  std::shared_ptr<TNExecutableBundle> load(const std::string& path, TNErrorRef* error = nullptr) {
    return TNExecutableBundle::bundleForURL(URL::fileURL(path, true), error);
  }
  // The parent decides the kind of app: the default "/staging" gives a user app, "/Applications" a
  // system app. A failed load is recorded with EXPECT, since ASSERT can't be used in a function
  // that returns a value, and the null pointer is still returned.
  std::shared_ptr<TNExecutableBundle> make(const BundleSpec& specifier, const std::string& parent = "/staging") {
    auto bundle = load(WriteBundle(specifier, dir(parent)));
    EXPECT_TRUE(bundle) << specifier.name;
    return bundle;
  }
  // Varies nothing but the signing identifier. Passing nullopt gives signing info that has no
  // identifier, which is a different input from a null signing info; Conflicts tries both.
  static TNCodeSigningInfoRef signedAs(std::optional<std::string> identifier) {
    return TNCodeSigningInfo::initWithSignerIdentity("Signer", "Org", std::move(identifier), PlistDictionary(), false,
                                                     false, false, false);
  }

  // Declared first, so it is built before the manager and the variable and destroyed after them.
  ScopedDeviceRoot root;
  std::shared_ptr<HDMContainerManager> manager;  // The container manager lets only the daemon's user (here: this process) write.
  ScopedEnvironmentVariable daemonUID_{"TAVRIN_DAEMON_UID", std::to_string(geteuid())};
};

// Executables that are missing from the Info.plist, of the wrong type, or
// that lead out of the bundle fail with code 11; one inside, even through a
// link or not there yet, is accepted.
TEST_F(TNExecutableBundleTest, ExecutableCheck) {
  // The target outside the bundle exists and is executable, so the dot-dot and link rows fail
  // because of where they lead and not because nothing is there. From /case3/A.app,
  // "../../outside/exe" climbs to the device root and ends at this file.
  std::string outside = dir("/outside");
  WriteFile(outside + "/exe", "x", 0755);
  struct Case {
    const char* what;
    PlistDictionary info;
    // Runs between writing the bundle and loading it, with the bundle's directory, so that links
    // can be put in before the check sees them.
    std::function<void(const std::string& bundleDir)> extra;
    bool ok;
  };
  auto none = [](const std::string&) {};
  const Case cases[] = {
      {"no executable key", {}, none, false},
      {"number", {{"ZCBundleExecutable", 3}}, none, false},
      {"empty", {{"ZCBundleExecutable", ""}}, none, false},
      {"dot-dot", {{"ZCBundleExecutable", "../../outside/exe"}}, none, false},
      {"link out",
       {{"ZCBundleExecutable", "exe"}},
       [&](const std::string& d) { fs::create_symlink(outside + "/exe", d + "/exe"); },
       false},
      {"directory link out",
       {{"ZCBundleExecutable", "sub/exe"}},
       [&](const std::string& d) { fs::create_directory_symlink(outside, d + "/sub"); },
       false},
      {"absolute name", {{"ZCBundleExecutable", "/outside/exe"}}, none, true},  // appended: stays inside
      {"link inside",
       {{"ZCBundleExecutable", "exe"}},
       [](const std::string& d) {
         // The link's text is relative and resolves against the directory that holds the link, so
         // it ends at the file just written inside the bundle.
         WriteFile(d + "/real", "x", 0755);
         fs::create_symlink("real", d + "/exe");
       },
       true},
      {"not there (placeholder)", {{"ZCBundleExecutable", "missing"}}, none, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every row writes an A.app, so each gets a parent of its own and no links are carried over
    // from the row before.
    std::string parent = dir("/case" + std::to_string(n++));
    // The executable field is nullopt to leave the ZCBundleExecutable key to the row's own info,
    // including the row that has no such key.
    BundleSpec specifier{"A.app", "com.x.a", std::nullopt, c.info};
    // With a file already at "exe", create_symlink would throw for the link rows, and the
    // placeholder row would no longer test a missing executable.
    specifier.writeExecutable = false;
    std::string path = WriteBundle(specifier, parent);
    c.extra(path);
    TNErrorRef error;
    auto bundle = load(path, &error);
    EXPECT_EQ(bool(bundle), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 11)) << c.what;
      EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "MissingBundleExecutable")) << c.what;
    }
  }
  // The bundle checks come first.
  TNErrorRef error;
  // An empty identifier gives 12, not the 11 of the executable check.
  EXPECT_FALSE(load(WriteBundle({"B.app", ""}, dir("/nameless")), &error));
  EXPECT_THAT(error, HasCode(12));
  // A name with a slash in it is kept as a path below the bundle and is not cut down to its last
  // part.
  EXPECT_EQ(make({"C.app", "com.x.c", "bin/tool"})->executableURL().path(),
            root.path() + "/staging/C.app/bin/tool");
}

// A built-in app answers a static identifier; a user app reads the stored
// one, and stores a new one when there is none; non-apps are refused.
TEST_F(TNExecutableBundleTest, UniqueInstallIdentifiers) {
  // Pins the hash to a fixed value of 32 hex digits. The system app's expected identifier below is
  // computed with this same function, so without the pin that comparison could not notice a change
  // in the hash.
  EXPECT_EQ(_HashStringForString("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The location alone makes this a system app; the assertion guards the rest of the block, which
  // would otherwise test the path of a user app.
  auto system = make({"S.app", "com.x.sys"}, "/Applications");
  ASSERT_EQ(system->bundleType(), TNBundleTypeSystemApp);
  TNErrorRef error;
  auto first = system->uniqueInstallIDWithError(&error);
  ASSERT_TRUE(first);
  // The identifier is derived from the bundle identifier, a slash and the build identity, so an
  // update of the system gives a built-in app a new one.
  EXPECT_EQ(*first, _HashStringForString("com.x.sys/" + TNBuildIdentity()));
  EXPECT_EQ(system->uniqueInstallIDWithError(&error), first);
  // The build identity holds a slash of its own, so the hashed text has at least two: the one
  // after "com.x.sys" and this one.
  EXPECT_NE(TNBuildIdentity().find('/'), std::string::npos);

  auto user = make({"U.app", "com.x.user"});
  // A plain read doesn't create anything: with no stored identifier it reports the missing
  // attribute as a POSIX error.
  EXPECT_FALSE(user->uniqueInstallIDWithError(&error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, kErrnoNoAttribute));
  // Stores a new identifier because the read above found none. From here on the plain read and a
  // second call of this method both have to return that same value.
  auto stored = user->uniqueInstallIDSettingIfNotSetWithError(&error);
  ASSERT_TRUE(stored) << error->description();
  EXPECT_EQ(stored->size(), 32u);
  EXPECT_EQ(stored->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(user->uniqueInstallIDWithError(&error), stored);
  EXPECT_EQ(user->uniqueInstallIDSettingIfNotSetWithError(&error), stored);
  // Unlike the method that sets an identifier when there is none, this one replaces the stored
  // value, so the result has to differ from the first.
  auto again = user->setUniqueInstallIDWithError(&error);
  ASSERT_TRUE(again);
  EXPECT_NE(again, stored);

  // All three entry points refuse a framework: the read, the unconditional set and the set when
  // missing. The first is checked by its message, the other two by code 4.
  auto framework = make({"F.framework", "com.x.f"});
  EXPECT_FALSE(framework->uniqueInstallIDWithError(&error));
  EXPECT_THAT(error, HasDescription("Unique install ID requested for non-app bundle " + framework->description()));
  EXPECT_FALSE(framework->setUniqueInstallIDWithError(&error));
  EXPECT_THAT(error, HasCode(4));
  EXPECT_FALSE(framework->uniqueInstallIDSettingIfNotSetWithError(&error));
  EXPECT_THAT(error, HasCode(4));
}

// The install type goes to and comes from the bundle's attributes.
TEST_F(TNExecutableBundleTest, InstallType) {
  auto bundle = make({"U.app", "com.x.user"});
  TNErrorRef error;
  // A value other than zero is written, so a lost write that read back as zero would show up.
  ASSERT_TRUE(bundle->setRGInstallType(3, &error)) << error->description();
  EXPECT_EQ(bundle->rgInstallTypeWithError(&error), 3u);
}

// Identifiers taken by other kinds of installed bundle conflict (code 81);
// the signing identifier is checked only when there is one.
TEST_F(TNExecutableBundleTest, Conflicts) {
  TNErrorRef error;
  // A data container is enough for its kind of bundle to count as installed: there is no VPN
  // plug-in or app on disk for these two identifiers. They have to exist before the checks below
  // run.
  ASSERT_TRUE(HDMContainerWithIdentifier(kHDMVPNPluginDataClass, "com.x.taken", true, nullptr, &error));
  ASSERT_TRUE(HDMContainerWithIdentifier(kHDMAppDataClass, "com.x.appdata", true, nullptr, &error));
  // The opposite setup: a bundle in the system's application directory with no container made for
  // it, which the extension check below has to find by its identifier.
  WriteBundle({"Sys.app", "com.x.builtin"}, dir("/Applications"));

  // The signing info has no identifier here, so the conflict comes from the bundle's own
  // identifier.
  auto app = make({"T.app", "com.x.taken"});
  EXPECT_FALSE(app->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(signedAs(std::nullopt), &error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 81));
  EXPECT_THAT(error, HasDescription("VPN Plugin with identifier com.x.taken is already installed, so we can't "
                                    "install User App with that same identifier."));
  EXPECT_THAT(error, HasUserInfoString("FunctionName", "_checkIdentifierForConflict"));

  // The app's own identifier is free. Signing info without an identifier and no signing info at
  // all both pass, so the failure that follows can come from nothing but the signing identifier.
  auto free = make({"F.app", "com.x.free"});
  EXPECT_TRUE(free->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(signedAs(std::nullopt), &error));
  EXPECT_TRUE(free->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(nullptr, &error));
  EXPECT_FALSE(free->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(signedAs("com.x.taken"), &error));
  EXPECT_THAT(error, HasCode(81));

  // The extension's own identifier is free too, and the two signing identifiers lead to two
  // different checks. FunctionName tells which one refused. Messages are compared exactly, and
  // this path writes "VPN plugin" where the user app's message above has "VPN Plugin".
  auto extension = make({"E.appex", "com.x.ext"});
  EXPECT_FALSE(extension->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(signedAs("com.x.builtin"), &error));
  EXPECT_THAT(error, HasDescription("App with identifier com.x.builtin is already installed, so we can't install "
                                    "App Extension with that same identifier."));
  EXPECT_THAT(error, HasUserInfoString("FunctionName", "_hasNoConflictWithNonContainerizedSystemApp"));
  EXPECT_FALSE(extension->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(signedAs("com.x.taken"), &error));
  EXPECT_THAT(error, HasDescription("VPN plugin with identifier com.x.taken is already installed, so we can't "
                                    "install App Extension with that same identifier."));
  // The reverse of the first conflict: an app's data container blocks a VPN plug-in of the same
  // identifier, even with no signing info.
  auto vpn = make({"V.vpnplugin", "com.x.appdata"});
  EXPECT_FALSE(vpn->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(nullptr, &error));
  EXPECT_THAT(error, HasDescription("App with identifier com.x.appdata is already installed, so we can't install "
                                    "VPN Plugin with that same identifier."));

  // Frameworks are let through although both the bundle identifier and the signing identifier are
  // taken.
  EXPECT_TRUE(make({"K.framework", "com.x.taken"})
                  ->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(signedAs("com.x.taken"), &error));
  // A bundle type the check doesn't know is a failure, even though its identifier is free; it is
  // not passed as free of conflicts.
  auto unknown = make({"B.bundle", "com.x.b"});
  EXPECT_FALSE(unknown->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(nullptr, &error));
  EXPECT_THAT(error, HasDescription("Don't know how to check bundle " + unknown->description() + " for conflicts."));
}

// A missing data container is the manager's 21, not logged; a bundle that
// needs none is refused before any lookup.
TEST_F(TNExecutableBundleTest, DataContainerLookups) {
  auto app = make({"U.app", "com.x.nodata"});
  TNErrorRef error;
  {
    ScopedLogCapture log;
    EXPECT_FALSE(app->dataContainerWithError(&error));
    EXPECT_THAT(error, HasDomainAndCode(HDMErrorDomain, 21));
    // The comparison is strict, so a line logged at warning level itself fails the test.
    for (const auto& line : log.lines()) EXPECT_GT(line.level, kSyslaneLevelWarning) << line.message;
  }
  auto framework = make({"K.framework", "com.x.fw"});
  // Starts as true so that a refusal which wrote false to it would be seen.
  bool created = true;
  EXPECT_FALSE(framework->dataContainerCreatingIfNeeded(true, true, &created, &error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
  EXPECT_THAT(error, HasDescription("Asked for data container for " + framework->bundleURL().description() +
                                    " but none is needed."));
  EXPECT_TRUE(created) << "untouched on failure";
  // Covers both calls above: neither the failed lookup nor the refused request has left a
  // container behind.
  EXPECT_TRUE(manager->containersWithClass(kHDMAppDataClass, &error)->empty());

  auto needy = NeedyBundle::load(WriteBundle({"N.app", "com.x.needy"}, dir("/staging")));
  ASSERT_TRUE(needy);
  auto live = needy->dataContainerCreatingIfNeeded(true, true, &created, &error);
  ASSERT_TRUE(live) << error->description();
  EXPECT_TRUE(created);
  EXPECT_EQ(live->status(), TNContainerStatusLive);
  // A plain lookup has to lead to the same place, which shows that the returned container already
  // carries its final location.
  EXPECT_EQ(needy->dataContainerWithError(&error)->containerURL(), live->containerURL());
}

// A failed make-live destroys the container this call created and leaves an
// existing one alone.
TEST_F(TNExecutableBundleTest, FailedMakeLive) {
  auto needy = NeedyBundle::load(WriteBundle({"N.app", "com.x.needy"}, dir("/staging")));
  ASSERT_TRUE(needy);
  // The failure stays armed until setTestHook(nullptr), so it is taken off before the containers
  // are looked at below.
  manager->failStepForTesting(HDMStep::ReplaceMoveIntoPlace);
  TNErrorRef error;
  bool created = false;
  {
    ScopedLogCapture log;
    EXPECT_FALSE(needy->dataContainerCreatingIfNeeded(true, true, &created, &error));
    EXPECT_TRUE(error);
    // Clean-up may still be pending when the call returns. The wait stands inside the log's scope,
    // before the messages are read and the disk is searched.
    manager->waitForPendingWorkForTesting();
    bool logged = false;
    // rfind with position 0 is a starts-with test. The rest of the message is left open, as it
    // depends on the underlying error.
    for (const std::string& m : log.messages())
      logged = logged || m.rfind("Failed to make new data container for app/vpnplugin com.x.needy live: ", 0) == 0;
    EXPECT_TRUE(logged);
  }
  manager->setTestHook(nullptr);
  EXPECT_TRUE(manager->containersWithClass(kHDMAppDataClass, &error)->empty());
  // Nothing of the temporary container is left on disk.
  for (const auto& entry : fs::recursive_directory_iterator(root.path() + "/private/var/containers"))
    EXPECT_EQ(entry.path().string().find(".temporary/"), std::string::npos) << entry.path();

  // An existing container whose make-live fails (a safe harbor whose mark
  // cannot be taken off) is left as it was, data and mark included.
  auto harbor = HDMContainerWithIdentifier(kHDMAppDataClass, "com.x.needy", true, nullptr, &error);
  ASSERT_TRUE(harbor) << error->description();
  // The mark has to be set before the SetInfoValue failure is armed below, or this call would be
  // the one to fail.
  ASSERT_TRUE(harbor->setInfoValue(PlistValue(PlistDictionary{{"Reason", "kept"}}), kTNSafeHarborInfoKey, &error));
  std::string kept = harbor->url().path() + "/kept";
  WriteFile(kept, "data");
  manager->failStepForTesting(HDMStep::SetInfoValue);
  created = true;
  {
    ScopedLogCapture log;
    EXPECT_FALSE(needy->dataContainerCreatingIfNeeded(true, true, &created, &error));
    EXPECT_THAT(error, HasCode(22));
    manager->setTestHook(nullptr);
    manager->waitForPendingWorkForTesting();
    // Without this check, a call that failed early and never reached the make-live step would also
    // leave the container untouched and pass.
    bool logged = false;
    for (const std::string& m : log.messages())
      logged = logged || m.rfind("Failed to make new data container for app/vpnplugin com.x.needy live: ", 0) == 0;
    EXPECT_TRUE(logged) << "the make-live failure of an existing container was not reached";
  }
  auto still = manager->containersWithClass(kHDMAppDataClass, &error);
  ASSERT_TRUE(still);
  ASSERT_EQ(still->size(), 1u);
  // One container at the same URL means that it was neither destroyed nor replaced by a new one.
  EXPECT_EQ((*still)[0]->url(), harbor->url());
  EXPECT_TRUE((*still)[0]->infoValueForKey(kTNSafeHarborInfoKey, nullptr));
  EXPECT_TRUE(fs::exists(kept));
}

// VPNPlugin as a string, an array or a wrong-typed array (then QDVPNPlugin).
TEST_F(TNExecutableBundleTest, VPNPluginIdentifiers) {
  using Ids = std::optional<std::vector<std::string>>;
  struct Case {
    PlistDictionary info;
    Ids expected;
  };
  // One number in the array rejects all of it: {"a", 1} does not give "a" but moves on to
  // QDVPNPlugin, which answers "q". The number 5 has no such second key beside it, so the result
  // is nullopt and not an empty list.
  const Case cases[] = {
      {{{"VPNPlugin", "com.x.v"}}, Ids({"com.x.v"})},
      {{{"VPNPlugin", PlistArray{"a", "b"}}}, Ids({"a", "b"})},
      {{{"VPNPlugin", PlistArray{"a", 1}}, {"QDVPNPlugin", "q"}}, Ids({"q"})},
      {{{"VPNPlugin", 5}}, std::nullopt},
      {{}, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The bundles share one parent, so the counter keeps their names apart. It has already moved
    // on when the expectation prints it: a failure in the first row says 1.
    auto bundle = make({"A" + std::to_string(n++) + ".app", "com.x.a", "exe", c.info});
    EXPECT_EQ(bundle->vpnPluginIdentifiers(), c.expected) << n;
  }
}

// The executable becomes 0755 unless the app is launch-prohibited or a placeholder.
TEST_F(TNExecutableBundleTest, MakeExecutable) {
  struct Case {
    const char* name;
    PlistDictionary info;
    bool changed;
  };
  // The string is matched with its case, so "YES" prohibits the launch and "yes" doesn't; the
  // number 1 prohibits and false doesn't. The rows left unchanged show that the file starts out as
  // 0644.
  const Case cases[] = {
      {"Plain.app", {}, true},
      {"Yes.app", {{"RGApplicationLaunchProhibited", "YES"}}, false},
      {"One.app", {{"RGApplicationLaunchProhibited", 1}}, false},
      {"Lower.app", {{"RGApplicationLaunchProhibited", "yes"}}, true},
      {"Zero.app", {{"RGApplicationLaunchProhibited", false}}, true},
  };
  TNErrorRef error;
  for (const Case& c : cases) {
    auto bundle = make({c.name, "com.x.m", "exe", c.info});
    // Leaving a prohibited app's executable alone counts as success, so the mode has to be read to
    // tell the rows apart.
    ASSERT_TRUE(bundle->makeExecutableWithError(&error)) << c.name;
    // The mask takes in the set-id and sticky bits too, so the mode has to match exactly.
    EXPECT_EQ(fs::status(bundle->executableURL().path()).permissions() & fs::perms::all,
              c.changed ? fs::perms(0755) : fs::perms(0644))
        << c.name;
  }
  // The executable is there and could be changed, so the unchanged mode comes from the placeholder
  // mark.
  auto placeholder = make({"P.app", "com.x.p"});
  ASSERT_TRUE(TNFileManager::defaultManager()->markBundleAsPlaceholder(placeholder->bundleURL(), &error));
  EXPECT_TRUE(placeholder->makeExecutableWithError(&error));
  EXPECT_EQ(fs::status(placeholder->executableURL().path()).permissions() & fs::perms::all, fs::perms(0644));

  // A missing executable passes the check at load time, so it is noticed here, when the mode is
  // changed. ENOENT is kept as the underlying error.
  BundleSpec missing{"M.app", "com.x.missing"};
  missing.writeExecutable = false;
  auto bundle = make(missing);
  EXPECT_FALSE(bundle->makeExecutableWithError(&error));
  EXPECT_THAT(error, HasCode(4));
  EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "ExecutableTwiddleFailed"));
  ASSERT_TRUE(error->underlyingError());
  EXPECT_EQ(error->underlyingError()->code(), ENOENT);
}

// The highest SDK of any slice of the real executable; 0 when unreadable.
TEST_F(TNExecutableBundleTest, MaxLinkedSDKVersion) {
  TN_REQUIRE_MACHO_FIXTURES();
  BundleSpec fat{"A.app", "com.x.a"};
  fat.executableSource = macho_test::Fixture("fat-sdk15.2-and-3.0");
  // The major version sits in the upper 16 bits and the minor in the next byte: 15.2 is
  // 0x000F0200, while 3.0 would be 0x00030000, so the larger number wins.
  EXPECT_EQ(make(fat)->maxLinkedSDKVersion(), 0x000F0200u);
  // An executable without a readable version and one that isn't there both give 0, with no error
  // to tell them apart.
  EXPECT_EQ(make({"B.app", "com.x.b"})->maxLinkedSDKVersion(), 0u);
  BundleSpec none{"C.app", "com.x.c"};
  none.writeExecutable = false;
  EXPECT_EQ(make(none)->maxLinkedSDKVersion(), 0u);
}

// A bundle found in a container keeps a weak reference to it.
TEST_F(TNExecutableBundleTest, BundleInContainerDirectory) {
  std::string d = dir("/payload");
  // A plain file beside the app, so the search by extension has something to pass over.
  WriteFile(d + "/notes.txt", "x");
  WriteBundle({"A.app", "com.x.a"}, d);
  TNErrorRef error;
  auto bundle = TNExecutableBundle::initWithBundleInDirectory(URL::fileURL(d, true), "app", &error);
  ASSERT_TRUE(bundle);
  // The directory was given as a bare URL, so there is no container for the bundle to refer to.
  EXPECT_FALSE(bundle->bundleContainer());
  EXPECT_STREQ(bundle->className(), "TNExecutableBundle");
  EXPECT_EQ(bundle->dataContainerContentClass(), 2);
}

}  // namespace
