// The disk-usage, restored-container, safe-harbor, data-protection and
// snapshot requests through the real daemon and the real helper, each
// started as its own process in a temporary device root, and called by
// tools/tavrin-client under registered names: each request's entitlement and
// argument checks, a safe harbor registered, listed and removed, a snapshot
// of an installed app's wearable app, disk usage of an installed app, a
// restored user app's data container linked to its bundle, and built-in
// apps given their data containers.
#include <sys/stat.h>

#include <set>

#include "daemon/service/TavrinProtocol.h"
#include "library/base/TNEntitlements.h"
#include "library/base/TNErrors.h"
#include "library/bundles/TNGlimmetAppSnapshot.h"
#include "library/containers/TNSafeHarborManager.h"
#include "tests/BundleTestSupport.h"
#include "tests/DeepTreeSupport.h"
#include "tests/PlistLookupSupport.h"
#include "tests/ProcessSupport.h"
#include "tests/daemon/registry/RegistryTestSupport.h"
#include "tests/daemon/service/TavrinClientSupport.h"
#include "tests/helper/HelperProcessSupport.h"
#include "tests/helper/TreeSupport.h"

using namespace plist_lookup;

namespace {

namespace fs = std::filesystem;
using bundle_test::BundleSpec;
using bundle_test::WriteBundle;
using filetest::exists;
using filetest::lstatOf;
using filetest::readFile;
using filetest::writeFile;

// Drives the container requests through real processes: a client program sends one request to the
// daemon, the daemon asks the helper where the work needs it, and the test inspects the reply and
// then the files and log in a temporary device root. The fixture starts the daemon for each test
// and keeps a registry of client programs, whose path decides what they may ask. Test data is
// written straight into that root through the same container functions that the checks use. The
// tests that need the mobile user's ownership hand the files over after writing them and before
// sending the request.
const std::string kTavrind = std::string(TN_BINARY_DIR) + "/daemon/tavrind";
const std::string kClient = std::string(TN_BINARY_DIR) + "/tools/tavrin-client";

// Every value of the allowed-SPI entitlement these requests use.
const PlistArray kAllValues{"CopyDiskUsageForLanvora", "ProcessRestoredContainer", "RegisterSafeHarbor",
                            "RemoveSafeHarbor", "CopySafeHarbors", "DataMigratorUpdateDataProtection",
                            "SnapshotGMApp"};

class TNContainerRequestsTest : public helpertest::HelperProcessTest {
 protected:
  void SetUp() override {
    // The base must go first, since everything below uses the device root it prepares.
    HelperProcessTest::SetUp();
    ASSERT_EQ(access(kTavrind.c_str(), X_OK), 0) << kTavrind;
    fs::create_directories(root_.path() + "/bin");
    // The daemon may use the helper.
    RegisterEntitlements(kTavrind, {{kTavrinHelperServiceEntitlement, true}}, "daemon.plist");
    // A client holding all the values lets the tests get past the entitlement check and reach the
    // arguments or the work itself.
    entitled_ = client("entitled", kAllValues);
    // The daemon is told which account stands for the mobile user, so that its ownership agrees
    // with the mobileUID() the tests compare against. Its output goes to a file inside the device
    // root.
    ASSERT_TRUE(daemon_.start(kTavrind, root_.path(), kTavrinServiceName, root_.path() + "/tavrind.output",
                              {"TAVRIN_MOBILE_USER=" + mobileUserName()}));
  }

  // A copy of the client program under its own name holding the allowed-SPI
  // value (a string or an array).
  std::string client(const std::string& name, const PlistValue& allowed) {
    std::string program = root_.path() + "/bin/" + name;
    std::error_code ec;
    // A hard link gives the program a path of its own without copying it. Linking fails when the
    // build directory and the device root are on different file systems, and then a copy is made;
    // that call overwrites ec, so the check below judges whichever attempt came last.
    fs::create_hard_link(kClient, program, ec);
    if (ec) fs::copy_file(kClient, program, ec);
    EXPECT_FALSE(ec) << ec.message();
    // Entries collect in clients_ and the whole file is rewritten each time. Writing only the new
    // entry would take the entitlements away from the clients registered before it.
    clients_.set(program, RegistryEntry(PlistDictionary{{kTavrinAllowedSPIEntitlement, allowed}}));
    WriteRegistryFile(PiporaEntitlementRegistryDirectory(), "clients.plist", PlistValue(clients_));
    return program;
  }

  // The replies whole (--xml), errors included.
  ClientResult run(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), "--xml");
    args.insert(args.begin(), program);
    ChildProcess p(program, args, {"TAVRIN_DEVICE_ROOT=" + root_.path()});
    std::string out = p.allOutput();
    int status = p.exitStatus();
    return Parse(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  }

  // Safe harbors are accepted only from inside this directory; the table below has a row for a
  // path elsewhere.
  std::string staging() const { return path("/private/var/mobile/Library/SafeHarborStaging"); }

  ServiceProcess daemon_;
  std::string entitled_;
  // Maps each client program's path to its registry entry.
  PlistDictionary clients_;
};


// Each request refuses a client without its entitlement value (2, the
// restored-container request after its last callback), then checks its
// arguments in order (25 with the first failing check's message); the rows
// that pass go on to the work, whose answer is shown.
TEST_F(TNContainerRequestsTest, EntitlementAndArgumentChecks) {
  const std::string ids = "<array><string>com.example.a</string></array>";
  const std::string text = "<string>o</string>";
  // Lies outside the staging directory. Rows that use it with another bad argument show that the
  // location is checked after the argument types, the class number and the options.
  const std::string outside = "/tmp/elsewhere";
  // The answer for numbers outside the known classes, here 0, -1 and 14. Numbers such as 9 and 13
  // pass this check and may be refused later with a text that names the type.
  const std::string classNumber = "Container type parameter did not correspond to a defined container content class.";
  struct Case {
    std::string op;
    std::vector<std::string> args;
    int64_t code;  // 0: no error
    std::string message;
  };
  // Rows for one operation mostly repair one argument at a time and leave the later ones wrong,
  // which pins the order of the checks. For registerSafeHarborAtPath, the first row has four bad
  // arguments and reports the path; with a good path it reports the identifier, then class 0, then
  // the options, then type 9 as unsupported, and last the location. The data-protection rows with
  // code 0 show that a false value or the string "YES" is no error.
  const std::vector<Case> cases = {
      {"fetchDiskUsageForIdentifiers", {"<string>com.example.a</string>", "nil"}, 25,
       "Identifers provided was not an array of strings"},
      {"fetchDiskUsageForIdentifiers", {"<array><string>a</string><integer>1</integer></array>", "nil"}, 25,
       "Identifers provided was not an array of strings"},
      {"fetchDiskUsageForIdentifiers", {"nil", "nil"}, 25, "Identifers provided was not an array of strings"},
      {"fetchDiskUsageForIdentifiers", {ids, text}, 25, "Options provided was not a dictionary"},
      {"fetchDiskUsageForIdentifiers", {ids, "nil"}, 25, "No usage type to fetch specified."},
      {"processRestoredContainerWithIdentifier", {"<array/>", "0", text}, 25, "Identifier parameter was not a string"},
      {"processRestoredContainerWithIdentifier", {"com.example.a", "0", "nil"}, 25, classNumber},
      {"processRestoredContainerWithIdentifier", {"com.example.a", "-1", "nil"}, 25, classNumber},
      {"processRestoredContainerWithIdentifier", {"com.example.a", "14", "nil"}, 25, classNumber},
      {"processRestoredContainerWithIdentifier", {"com.example.a", "9", text}, 25,
       "Options parameter was not a dictionary"},
      {"processRestoredContainerWithIdentifier", {"com.example.a", "13", "nil"}, 25,
       "Container type 13 did not correspond to a defined container content class."},
      {"processRestoredContainerWithIdentifier", {"com.example.a", "9", "<dict/>"}, 25,
       "Container type 9 did not correspond to a defined container content class."},
      {"processRestoredContainerWithIdentifier", {"com.example.a", "2", "nil"}, 26,
       "Failed to get container with identifier com.example.a of type 2"},
      {"processRestoredContainerWithIdentifier", {"../com.example.a", "8", "<dict/>"}, 26,
       "Failed to get container with identifier ../com.example.a of type 8"},
      {"registerSafeHarborAtPath", {"<array/>", "<array/>", "0", text}, 25, "Path parameter was not a string"},
      {"registerSafeHarborAtPath", {outside, "<array/>", "0", text}, 25, "Identifier parameter was not a string"},
      {"registerSafeHarborAtPath", {outside, "com.example.a", "0", text}, 25, classNumber},
      {"registerSafeHarborAtPath", {outside, "com.example.a", "13", text}, 25,
       "Options parameter was not a dictionary"},
      {"registerSafeHarborAtPath", {staging() + "/h", "com.example.a", "9", "nil"}, 25,
       "Safe harbors are not supported for container type 9"},
      {"registerSafeHarborAtPath", {outside, "com.example.a", "2", "nil"}, 25,
       "Safe harbor directory " + outside + " is not inside " + staging()},
      {"removeSafeHarborForIdentifier", {"<array/>", "0", text}, 25, "Identifier parameter was not a string"},
      {"removeSafeHarborForIdentifier", {"com.example.a", "14", text}, 25, classNumber},
      {"removeSafeHarborForIdentifier", {"com.example.a", "2", text}, 25, "Options parameter was not a dictionary"},
      {"removeSafeHarborForIdentifier", {"com.example.a", "2", "nil"}, 26,
       "Safe harbor with identifier com.example.a of type 2 not found"},
      {"listSafeHarborsOfType", {"0", text}, 25, "Options parameter was not a dictionary"},
      {"listSafeHarborsOfType", {"14", "nil"}, 25, classNumber},
      {"listSafeHarborsOfType", {"3", "nil"}, 25, "Safe harbors are not supported for container type 3"},
      {"updateAppDataProtectionWithOptions", {text}, 25, "Options parameter was not a dictionary"},
      {"updateAppDataProtectionWithOptions", {"nil"}, 0, ""},
      {"updateAppDataProtectionWithOptions",
       {"<dict><key>UpdateSystemAppDataContainerDataProtection</key><false/></dict>"}, 0, ""},
      {"updateAppDataProtectionWithOptions",
       {"<dict><key>UpdateSystemAppDataContainerDataProtection</key><string>YES</string></dict>"}, 0, ""},
      {"updateAppDataProtectionWithOptions",
       {"<dict><key>UpdateSystemAppDataContainerDataProtection</key><true/></dict>"}, 0, ""},
      {"snapshotGMAppInCompanionAppID", {"<array/>", "/tmp/s", text}, 25, "bundleID parameter was not a string"},
      {"snapshotGMAppInCompanionAppID", {"com.example.a", "<string>/tmp/s</string>", "nil"}, 25,
       "destURL parameter was not a URL"},
      {"snapshotGMAppInCompanionAppID", {"com.example.a", "file:///tmp/s", text}, 25,
       "Options parameter was not a dictionary"},
  };
  // Holds a genuine value that belongs to a different request, so each refusal comes from the
  // mismatch and not from a missing entry.
  const std::string outsider = client("outsider", PlistValue("LookupUninstalled"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    // Selector names carry their argument labels, so the operation is found by its name plus the
    // first colon. The colon keeps an operation from matching a longer name that merely begins the
    // same way.
    const PiporaSelector* selector = nullptr;
    for (const PiporaSelector& s : TavrinProtocol::table().protocol().selectors)
      if (s.name.rfind(c.op + ":", 0) == 0) selector = &s;
    ASSERT_TRUE(selector);
    const bool lastCallback = c.op == "processRestoredContainerWithIdentifier";

    // The same arguments are sent, bad ones included. Getting 2 here and 25 from the entitled
    // client proves that the entitlement is checked before any argument.
    ClientResult refused = run(outsider, [&] {
      std::vector<std::string> a = {c.op};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    EXPECT_THAT(refused.error(), HasDomainAndCode(TNInstallerErrorDomain, 2));
    EXPECT_THAT(refused.error(), HasUserInfoString("LegacyErrorString", "NotEntitled"));
    ASSERT_TRUE(refused.error() && refused.error()->localizedDescription());
    // The expected value comes from the protocol table, so the text must agree with what the table
    // demands. The quotes around it prevent a match on part of a longer value.
    EXPECT_NE(refused.error()->localizedDescription()->find("containing \"" + selector->requiredEntitlement + "\""),
              std::string::npos);
    EXPECT_EQ(refused.indexOf("delegateMessageDeliveryComplete") >= 0, lastCallback);

    std::vector<std::string> args = {c.op};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ClientResult r = run(entitled_, args);
    if (c.code == 0) {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_FALSE(r.error());
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_THAT(r.error(), HasDomainAndCode(TNInstallerErrorDomain, c.code));
      EXPECT_THAT(r.error(), HasDescription(c.message));
      // Plain argument errors must carry no legacy error string. The messages about safe harbors
      // and the missing usage type are left out of this check by their wording, so a new row with
      // similar text is skipped too.
      if (c.code == 25 && c.message.find("Safe harbor") == std::string::npos &&
          c.message.find("No usage") == std::string::npos) {
        EXPECT_FALSE(r.error()->userInfo().find(TNLegacyErrorStringKey));
      }
    }
    if (lastCallback) {
      // Presence is checked as well as order, because a missing callback gives -1, which would
      // count as earlier than the reply.
      int last = r.indexOf("delegateMessageDeliveryComplete");
      EXPECT_GE(last, 0);
      EXPECT_LT(last, r.indexOf("reply:"));
    } else {
      EXPECT_EQ(r.indexOf("delegateMessageDeliveryComplete"), -1);
    }
  }
}

// The capability check needs no entitlement: a client without any gets the
// fixed answer for a malformed requirement.
TEST_F(TNContainerRequestsTest, CapabilityCheckIsOpenToEveryClient) {
  // The client has an entry whose allowed list is empty, so nothing it holds could open the
  // request.
  ClientResult r =
      run(client("anyone", PlistValue(PlistArray{})), {"checkCapabilities", "<string>wifi</string>", "nil"});
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_TRUE(r.result());
  EXPECT_EQ(*r.result()->find("CapabilitiesMatch"), PlistValue(false));
  ASSERT_TRUE(r.result()->dictionary("MismatchedCapabilities"));
}

// Disk usage through the daemon: the figures of an app installed by hand,
// only the kinds asked for, an app not installed with zeros.
TEST_F(TNContainerRequestsTest, DiskUsageOfAnInstalledApp) {
  TN_REQUIRE_PLIST_CODECS();
  auto bundle = HDMContainerWithIdentifier(kHDMAppBundleClass, "com.example.app", true, nullptr, nullptr);
  ASSERT_TRUE(bundle);
  WriteBundle({.name = "A.app", .identifier = "com.example.app"}, bundle->url().path());
  writeFile(bundle->url().path() + "/A.app/Resources.bin", std::string(40000, 'r'));
  auto data = HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.app", true, nullptr, nullptr);
  ASSERT_TRUE(data);
  writeFile(data->url().path() + "/Documents/notes", std::string(12000, 'n'));

  ClientResult r = run(entitled_, {"fetchDiskUsageForIdentifiers",
                                   "<array><string>com.example.app</string><string>com.example.absent</string></array>",
                                   "<dict><key>StaticDiskUsage</key><true/><key>DynamicDiskUsage</key><true/></dict>"});
  ASSERT_EQ(r.exitCode, 0) << (r.error() ? r.error()->description() : "");
  ASSERT_TRUE(r.result());
  const PlistDictionary* app = r.result()->dictionary("com.example.app");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->keys(), (std::vector<std::string>{"StaticDiskUsage", "DynamicDiskUsage"}));
  EXPECT_EQ(UInt64At(app, {"StaticDiskUsage"}), bundle->diskUsageWithError(nullptr));
  EXPECT_EQ(UInt64At(app, {"DynamicDiskUsage"}), data->diskUsageWithError(nullptr));
  EXPECT_GT(UInt64At(app, {"StaticDiskUsage"}), 40000u);
  const PlistDictionary* absent = r.result()->dictionary("com.example.absent");
  ASSERT_TRUE(absent);
  EXPECT_EQ(UInt64At(absent, {"StaticDiskUsage"}), 0u);
}

// Disk usage of a data container that holds a chain of 5,000 directories:
// the daemon answers with the whole figure and goes on serving.
TEST_F(TNContainerRequestsTest, DiskUsageOfAVeryDeepTree) {
  TN_REQUIRE_PLIST_CODECS();
  auto bundle = HDMContainerWithIdentifier(kHDMAppBundleClass, "com.example.deep", true, nullptr, nullptr);
  ASSERT_TRUE(bundle);
  WriteBundle({.name = "Deep.app", .identifier = "com.example.deep"}, bundle->url().path());
  auto data = HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.deep", true, nullptr, nullptr);
  ASSERT_TRUE(data);
  deeptree::DeepTree tree;
  ASSERT_TRUE(deeptree::MakeDeepTree(data->url().path() + "/Documents", deeptree::kDeepLevels, &tree));
  const std::vector<std::string> ask = {"fetchDiskUsageForIdentifiers",
                                        "<array><string>com.example.deep</string></array>",
                                        "<dict><key>DynamicDiskUsage</key><true/></dict>"};
  auto figure = [](const ClientResult& r) -> uint64_t {
    const PlistDictionary* app = r.result() ? r.result()->dictionary("com.example.deep") : nullptr;
    const PlistValue* usage = app ? app->find("DynamicDiskUsage") : nullptr;
    return usage ? usage->uint64Value() : 0;
  };
  ClientResult first = run(entitled_, ask);
  ASSERT_EQ(first.exitCode, 0) << (first.error() ? first.error()->description() : "");
  EXPECT_GE(figure(first), tree.fileBytes + tree.directoryBytes);
  EXPECT_EQ(figure(first), data->diskUsageWithError(nullptr));

  ClientResult again = run(entitled_, ask);
  ASSERT_EQ(again.exitCode, 0) << "the daemon no longer serves";
  EXPECT_EQ(figure(again), figure(first));
  ASSERT_EQ(RemoveFileRecursive(data->url().path() + "/Documents/d", nullptr), 0);
}

// A safe harbor staged by the mobile user is registered through the daemon
// (the helper makes it as that user, in data-container folders it opened to
// it itself, and hands it to the daemon's user), listed with its information
// and path, removed, and then neither listed nor removable again.
TEST_F(TNContainerRequestsTest, SafeHarborRegisteredListedAndRemoved) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  chmod(root_.path().c_str(), 0755);
  const std::string staged = staging() + "/h1";
  fs::create_directories(staged + "/Info");
  fs::create_directories(staged + "/Container/Documents");
  ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"Origin", "restore"}}), staged + "/Info/Info.plist",
                             PlistFormat::XML, nullptr));
  writeFile(staged + "/Container/Documents/letter.txt", "dear user");
  giveToMobile(path("/private/var/mobile"));

  ClientResult registered = run(entitled_, {"registerSafeHarborAtPath", staged, "com.example.restored", "2", "nil"});
  ASSERT_EQ(registered.exitCode, 0) << (registered.error() ? registered.error()->description() : "");
  EXPECT_FALSE(exists(staged));

  ClientResult listed = run(entitled_, {"listSafeHarborsOfType", "2", "nil"});
  ASSERT_EQ(listed.exitCode, 0);
  ASSERT_TRUE(listed.result());
  EXPECT_EQ(listed.result()->keys(), std::vector<std::string>{"com.example.restored"});
  const PlistDictionary* harbor = listed.result()->dictionary("com.example.restored");
  ASSERT_TRUE(harbor && harbor->string("Origin") && harbor->string(kTNHarborPathKey));
  EXPECT_EQ(StringAt(harbor, {"Origin"}), "restore");
  const std::string dir = StringOrNone(harbor, {kTNHarborPathKey});
  EXPECT_EQ(readFile(dir + "/Documents/letter.txt"), "dear user");
  // The daemon's user: here the daemon runs as root, without a setting, and
  // its helper (started on demand from it) takes its user for the daemon's.
  EXPECT_EQ(lstatOf(dir).st_uid, 0u);
  EXPECT_EQ(lstatOf(dir + "/Documents/letter.txt").st_uid, 0u);

  ClientResult removed = run(entitled_, {"removeSafeHarborForIdentifier", "com.example.restored", "2", "nil"});
  ASSERT_EQ(removed.exitCode, 0) << (removed.error() ? removed.error()->description() : "");
  EXPECT_FALSE(exists(dir));
  ClientResult empty = run(entitled_, {"listSafeHarborsOfType", "2", "nil"});
  ASSERT_TRUE(empty.result());
  EXPECT_TRUE(empty.result()->empty());
  ClientResult again = run(entitled_, {"removeSafeHarborForIdentifier", "com.example.restored", "2", "nil"});
  EXPECT_THAT(again.error(), HasCode(26));
}

// A snapshot of an installed app's wearable app through the daemon and the
// helper: the tree, its size against the test's own sum, the options, and a
// destination that is already there.
TEST_F(TNContainerRequestsTest, SnapshotOfAnInstalledWearableApp) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  auto bundle = HDMContainerWithIdentifier(kHDMAppBundleClass, "com.example.phone", true, nullptr, nullptr);
  ASSERT_TRUE(bundle);
  std::string app = WriteBundle({.name = "A.app", .identifier = "com.example.phone"}, bundle->url().path());
  std::string wearable = WriteBundle(
      {.name = "W.app", .identifier = "com.example.phone.watch",
       .extraInfo = {{"GMGlimmetApp", true}, {"MinimumOSVersion", "3.0"}, {"ZCBundleIconFiles", PlistArray{"Icon"}}}},
      app + "/Dovik");
  fs::create_directories(wearable + "/Resources");
  writeFile(wearable + "/Resources/face.bin", helpertest::randomBytes(30000, 7));
  writeFile(wearable + "/Icon@2x.png", "icon");
  const std::string snapshots = path("/private/var/mobile/Media/Snapshots");
  fs::create_directories(snapshots);
  prepareDataContainersForMobile();
  giveToMobile(path("/private/var/mobile"));

  uint64_t expected = 0;
  for (const auto& entry : fs::recursive_directory_iterator(wearable)) {
    struct stat st = lstatOf(entry.path());
    if (!S_ISDIR(st.st_mode)) expected += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  ClientResult clone = run(entitled_, {"snapshotGMAppInCompanionAppID", "com.example.phone",
                                       "file://" + snapshots + "/Clone",
                                       "<dict><key>MaxGMVersion</key><string>2.0</string></dict>"});
  ASSERT_EQ(clone.exitCode, 0) << (clone.error() ? clone.error()->description() : "");
  ASSERT_TRUE(clone.result());
  EXPECT_EQ(UInt64At(clone.result(), {kTNGlimmetSnapshotDiskUsageKey}), expected);
  EXPECT_EQ(StringAt(clone.result(), {kTNGlimmetSnapshotBundleIdentifierKey}), "com.example.phone.watch");
  EXPECT_EQ(helpertest::treeOf(snapshots + "/Clone/Payload/W.app"), helpertest::treeOf(wearable));

  ClientResult placeholder = run(entitled_, {"snapshotGMAppInCompanionAppID", "com.example.phone",
                                             "file://" + snapshots + "/Placeholder",
                                             "<dict><key>CreatePlaceholderOption</key><true/></dict>"});
  ASSERT_EQ(placeholder.exitCode, 0) << (placeholder.error() ? placeholder.error()->description() : "");
  std::set<std::string> made;
  for (const auto& entry : fs::directory_iterator(snapshots + "/Placeholder/Payload/W.app"))
    made.insert(entry.path().filename().string());
  EXPECT_EQ(made, (std::set<std::string>{"Icon@2x.png", "Info.plist"}));

  const std::vector<std::pair<std::string, int64_t>> refused = {
      {"<dict><key>MaxGMVersion</key><string>1.0</string></dict>", 85},  // a 2.0 app only
      {"nil", 84},                                                        // the destination is there
  };
  for (const auto& [options, code] : refused) {
    SCOPED_TRACE(options);
    ClientResult r = run(entitled_, {"snapshotGMAppInCompanionAppID", "com.example.phone",
                                     "file://" + snapshots + (code == 84 ? "/Clone" : "/OnlyOne"), options});
    EXPECT_THAT(r.error(), HasCode(code));
    EXPECT_FALSE(exists(snapshots + "/OnlyOne"));
  }
  std::string log = readFile(path("/private/var/tavrind/Library/Logs/Tavrin/tavrin.log"));
  EXPECT_NE(log.find("Snapshot requested for com.example.phone by entitled (pid "), std::string::npos) << log;
  EXPECT_NE(log.find("Error from helper service creating app snapshot: "), std::string::npos);
}

// A restored data container of a user app linked against an old SDK gets
// its link to the bundle through the daemon and the helper (made as the
// mobile user), its last callback before the reply; the request is logged.
TEST_F(TNContainerRequestsTest, RestoredUserAppDataGetsItsLink) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  auto bundle = HDMContainerWithIdentifier(kHDMAppBundleClass, "com.example.old", true, nullptr, nullptr);
  ASSERT_TRUE(bundle);
  // The SDK version is recorded on the bundle container, and this is what makes the app count as
  // an old one that is due a link.
  ASSERT_TRUE(bundle->setInfoValue(PlistValue(0x70100u), "com.corvane.Tavrin.BundleMaxLinkedSDKVersion", nullptr));
  std::string app = WriteBundle({.name = "Old.app", .identifier = "com.example.old"}, bundle->url().path());
  auto data = HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.old", true, nullptr, nullptr);
  ASSERT_TRUE(data);
  // Removed so that finding it again at the end shows the request put it back.
  fs::remove_all(data->url().path() + "/tmp");
  prepareDataContainersForMobile();

  ClientResult r = run(entitled_, {"processRestoredContainerWithIdentifier", "com.example.old", "2",
                                   "<dict><key>Origin</key><string>backup</string></dict>"});
  ASSERT_EQ(r.exitCode, 0) << (r.error() ? r.error()->description() : "");
  int last = r.indexOf("delegateMessageDeliveryComplete");
  EXPECT_GE(last, 0);
  EXPECT_LT(last, r.indexOf("reply:"));
  const std::string link = data->url().path() + "/Old.app";
  // The link carries the bundle's full path as its target, the same string that WriteBundle
  // returned.
  EXPECT_EQ(fs::read_symlink(link).string(), app);
  // lstat looks at the link itself; following it would report the owner of the bundle.
  EXPECT_EQ(lstatOf(link).st_uid, mobileUID());
  EXPECT_TRUE(exists(data->url().path() + "/tmp"));
  std::string log = readFile(path("/private/var/tavrind/Library/Logs/Tavrin/tavrin.log"));
  EXPECT_NE(log.find("Process restored container requested by client entitled (pid "), std::string::npos) << log;
}

// The data migrator's request gives a built-in app and its extension their
// live data containers, only with the option set to a true number; apps in
// bundle containers are left alone.
TEST_F(TNContainerRequestsTest, DataProtectionRequestMakesBuiltInAppsContainers) {
  KSV_REQUIRE_FIXTURES();
  TN_REQUIRE_PLIST_CODECS();
  // Device properties are looked up inside the temporary root, so the default set has to be copied
  // there first.
  fs::create_directories(path("/System/Library/DeviceProperties"));
  fs::copy_file(TN_SOURCE_DIR "/tools/default-device-properties.plist",
                path("/System/Library/DeviceProperties/DeviceProperties.plist"));
  // The extension point is written before the bundle whose extension refers to it.
  extension_test::WriteExtensionPoint(extension_test::kPlain, PlistValue(PlistDictionary()));
  // This app sits in /Applications, not in a bundle container, which is what makes it built in.
  // The entitlement requiring a container is given under the app's identifier only, yet the
  // extension is expected to get one as well.
  registry_test::WriteSignedBundle(
      BundleSpec{.name = "Clock.app",
                 .identifier = "com.example.clock",
                 .plugIns = {BundleSpec{.name = "Alarm.appex", .identifier = "com.example.clock.alarm",
                                        .extraInfo = extension_test::AppexInfo(extension_test::kPlain)}}},
      path("/Applications"),
      registry_test::Signing{.entitlements = {{"com.example.clock", {{kTNContainerRequiredEntitlement, true}}}},
                             .adHoc = true});
  // The counterpart: an app in a bundle container, which the request must pass over.
  auto user = HDMContainerWithIdentifier(kHDMAppBundleClass, "com.example.user", true, nullptr, nullptr);
  ASSERT_TRUE(user);
  WriteBundle({.name = "User.app", .identifier = "com.example.user"}, user->url().path());
  // Looks a container up with creation turned off, so the check cannot bring about what it tests
  // for. A temporary container does not count as live.
  auto live = [](HDMContainerClass contentClass, const char* identifier) {
    auto c = HDMContainerWithIdentifier(contentClass, identifier, false, nullptr, nullptr);
    return c && !c->isTemporary();
  };

  // These runs must come before the one that does the work, since a container made once would
  // still be there and hide a wrong result.
  for (const char* options : {"nil", "<dict><key>UpdateSystemAppDataContainerDataProtection</key><false/></dict>"}) {
    ClientResult r = run(entitled_, {"updateAppDataProtectionWithOptions", options});
    ASSERT_EQ(r.exitCode, 0) << (r.error() ? r.error()->description() : "");
    EXPECT_FALSE(live(kHDMAppDataClass, "com.example.clock")) << options;
  }
  // The option is an integer here, not a boolean: 1 is enough to turn the work on.
  ClientResult r = run(entitled_, {"updateAppDataProtectionWithOptions",
                                   "<dict><key>UpdateSystemAppDataContainerDataProtection</key><integer>1</integer></dict>"});
  ASSERT_EQ(r.exitCode, 0) << (r.error() ? r.error()->description() : "");
  EXPECT_FALSE(r.error());
  EXPECT_TRUE(live(kHDMAppDataClass, "com.example.clock"));
  // The extension's container belongs to a class of its own, so it is looked up separately from
  // the app's.
  EXPECT_TRUE(live(kHDMExtaraPluginDataClass, "com.example.clock.alarm"));
  EXPECT_FALSE(live(kHDMAppDataClass, "com.example.user"));
  std::string log = readFile(path("/private/var/tavrind/Library/Logs/Tavrin/tavrin.log"));
  EXPECT_NE(log.find("Updating system app data container protection"), std::string::npos);
}

}  // namespace
