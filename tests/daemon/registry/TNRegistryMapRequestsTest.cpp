// The fetch, enumerate and developer-apps requests: argument checks, the
// saved map, the code-signing cache step and what the disk-image tracker is
// told; then the enumeration over the daemon program and the client tool,
// and the client's table of the map.
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "daemon/registry/TNDeveloperDiskImageTracking.h"
#include "daemon/service/TNClientConnection.h"
#include "tests/FileTestSupport.h"
#include "tests/PlistLookupSupport.h"
#include "tests/ProcessSupport.h"
#include "tests/daemon/registry/RegistryDaemonSupport.h"
#include "tests/platform/PiporaTestSupport.h"

using namespace plist_lookup;

using namespace registry_test;

namespace {

// Stands in for the disk-image tracker: it answers from fields the test sets and keeps what the
// requests hand it. The optional fields tell "never called" apart from "called with something
// empty".
class FakeTracker : public TNDeveloperDiskImageTracking {
 public:
  TNDiskImageDirectoryTimes diskImageDirectoryTimes() override { return times; }
  void recordLastRGDict(const TNRegistryMap& map, const TNDiskImageDirectoryTimes& before) override {
    lastMap = map;
    timesGiven = before;
  }
  void recordLastRGDiskImageAppPathMap(const PlistDictionary& paths, const TNDiskImageDirectoryTimes& before) override {
    lastPaths = paths;
    timesGiven = before;
  }
  // Knows one mount point at a time and compares whole URLs, so a request has to turn its string
  // into an equal URL to be accepted.
  bool isKnownMountPoint(const URL& mountPoint) override { return mountPoint == knownMountPoint; }
  // The directory is noted before the answer is given, so a scan that fails, with no answer set,
  // still leaves a trace.
  std::optional<PlistDictionary> scanDirectory(const URL& directory) override {
    scanned.push_back(directory);
    return scanAnswer;
  }

  std::optional<TNRegistryMap> lastMap;
  std::optional<PlistDictionary> lastPaths;
  URL knownMountPoint;
  std::vector<URL> scanned;
  std::optional<PlistDictionary> scanAnswer;
  TNDiskImageDirectoryTimes times;
  // Written by both record methods, so it holds the times from whichever of them was called last.
  std::optional<TNDiskImageDirectoryTimes> timesGiven;
};

class TNRegistryMapRequestsTest : public RegistryTest {
 protected:
  // The tracker is shared by the whole process, so the fake has to be in place before a test sends
  // its first request.
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped()) return;
    TNGlobalConfiguration::sharedInstance()->setHaveUpdatedPluginContainersWithParentID(true);
    TNDeveloperDiskImageTracking::setSharedTracker(tracker_);
  }
  // GoogleTest runs this even after a skipped SetUp. The fake is taken out before the base class
  // cleans up, so it does not reach the next test.
  void TearDown() override {
    TNDeveloperDiskImageTracking::setSharedTracker(nullptr);
    RegistryTest::TearDown();
  }
  // The reply block writes to locals of this function, so it has to run before the request
  // returns. The flag turns a reply that did not come by then into a test failure instead of an
  // empty result.
  std::pair<PlistValue, TNErrorRef> fetch(const PiporaValue& options) {
    std::pair<PlistValue, TNErrorRef> out;
    bool replied = false;
    connection_.fetchInstalledAppsWithOptions(options, [&](PlistValue v, TNErrorRef e) {
      out = {std::move(v), std::move(e)};
      replied = true;
    });
    EXPECT_TRUE(replied);
    return out;
  }
  TNErrorRef enumerate(const PiporaValue& options) {
    TNErrorRef out;
    bool replied = false;
    connection_.enumerateInstalledAppsWithOptions(options, [&](TNErrorRef e) {
      out = std::move(e);
      replied = true;
    });
    EXPECT_TRUE(replied);
    return out;
  }
  // Keeps no reply flag, so a missing reply looks like a null value without an error; each test
  // therefore checks for an error or a value.
  std::pair<PlistValue, TNErrorRef> developerApps(const PiporaValue& mountPath) {
    std::pair<PlistValue, TNErrorRef> out;
    connection_.fetchInstalledDeveloperAppsWithMountPath(mountPath, [&](PlistValue v, TNErrorRef e) {
      out = {std::move(v), std::move(e)};
    });
    return out;
  }
  static std::string savedMapPath() { return TNLanvoraDatabaseGatherer::lastLanvoraMapURL().path(); }
  // One app from each kind of location: both appear in the "System" bucket of a fetched map, but
  // only Tool.app lies in the disk-image directory and so is told to the tracker by an
  // enumeration.
  void builtInApps() {
    WriteSignedBundle(BundleSpec{.name = "Clock.app", .identifier = "com.example.clock"}, root("/Applications"),
                      Signing{.entitlements = {}, .adHoc = true});
    WriteSignedBundle(BundleSpec{.name = "Tool.app", .identifier = "com.example.tool"}, root("/Developer/Applications"),
                      Signing{.entitlements = {}, .adHoc = true});
  }

  // The test holds its own reference, so it can still read the fake after the shared tracker has
  // been cleared.
  std::shared_ptr<FakeTracker> tracker_ = std::make_shared<FakeTracker>();
  TNClientConnection connection_;
};

// A fetch replies with the map, saves it as an XML property list and hands it
// to the tracker; options that are not a dictionary are refused first.
TEST_F(TNRegistryMapRequestsTest, FetchSavesTheMapAndTellsTheTracker) {
  builtInApps();
  auto [refused, optionsError] = fetch(PiporaValue(PlistArray{}));
  EXPECT_TRUE(refused.isNull());
  EXPECT_THAT(optionsError, HasDomainAndCode(TNInstallerErrorDomain, 25));
  EXPECT_THAT(optionsError, HasDescription("Options provided was not a dictionary"));
  ASSERT_TRUE(optionsError);
  EXPECT_FALSE(optionsError->userInfo().contains("LegacyErrorString"));
  EXPECT_FALSE(std::filesystem::exists(savedMapPath()));
  EXPECT_FALSE(tracker_->lastMap);

  tracker_->times = {{root("/Developer/Applications"), 7}};
  auto [map, error] = fetch(PiporaValue());
  ASSERT_FALSE(error) << error->description();
  // The directory times the tracker gave before the gather come back with the map.
  EXPECT_EQ(tracker_->timesGiven, std::optional<TNDiskImageDirectoryTimes>(tracker_->times));
  ASSERT_TRUE(DictionaryAt(map, {"System"}));
  EXPECT_EQ(DictionaryAt(map, {"System"})->keys(),
            (std::vector<std::string>{"com.example.clock", "com.example.tool"}));
  PlistFormat format;
  std::optional<PlistValue> saved = PlistReadFile(savedMapPath(), &format, nullptr);
  ASSERT_TRUE(saved);
  EXPECT_EQ(format, PlistFormat::XML);
  EXPECT_EQ(*saved, map);
  ASSERT_TRUE(tracker_->lastMap);
  EXPECT_EQ(PlistValue(*tracker_->lastMap), map);
}

// "UserRequestedAppDBRebuild" YES clears the code-signing cache before the
// gather; NO or no option leaves it.
TEST_F(TNRegistryMapRequestsTest, RebuildOptionClearsTheCodeSigningCache) {
  // No app with this identifier is installed, so a gather has no reason to write the entry again,
  // and its absence can only come from the cache having been cleared.
  auto cached = [] {
    uint64_t status = 0;
    return container_copy_code_signing_info_for_identifier("com.example.gone", &status).has_value();
  };
  auto store = [] {
    ASSERT_EQ(container_set_code_signing_info_for_identifier("com.example.gone", PlistValue(PlistDictionary{}),
                                                             PlistValue()),
              kHDMStatusSuccess);
  };
  store();
  // The entry is stored once before the loop, so it has to survive six gathers: three kinds of
  // options, each used for a fetch and an enumeration.
  for (const PiporaValue& options :
       {PiporaValue(), PiporaValue(PlistDictionary{}), PiporaValue(PlistDictionary{{"UserRequestedAppDBRebuild", false}})}) {
    EXPECT_FALSE(fetch(options).second);
    EXPECT_FALSE(enumerate(options));
    EXPECT_TRUE(cached());
  }
  EXPECT_FALSE(fetch(PiporaValue(PlistDictionary{{"UserRequestedAppDBRebuild", true}})).second);
  EXPECT_FALSE(cached());
  // The fetch has just cleared the entry, so it is stored again; otherwise the enumeration check
  // below would pass without proving anything.
  store();
  EXPECT_FALSE(enumerate(PiporaValue(PlistDictionary{{"UserRequestedAppDBRebuild", true}})));
  EXPECT_FALSE(cached());
}

// An enumeration deletes the saved map, even when its options are then
// refused, and hands the tracker the paths of the disk-image apps it sent
// (an empty map when there are none).
TEST_F(TNRegistryMapRequestsTest, EnumerationDeletesTheSavedMapAndTellsTheTracker) {
  EXPECT_FALSE(fetch(PiporaValue()).second);
  ASSERT_TRUE(std::filesystem::exists(savedMapPath()));
  // The saved file is gone although the request is refused, so the deletion comes before the
  // options check. The tracker, in contrast, is told nothing.
  EXPECT_THAT(enumerate(PiporaValue(PlistValue("options"))), HasCode(25));
  EXPECT_FALSE(std::filesystem::exists(savedMapPath()));
  EXPECT_FALSE(tracker_->lastPaths);

  // A directory without a recorded time is a valid entry too and has to reach the tracker as it
  // is.
  tracker_->times = {{root("/Developer/Applications"), std::nullopt}};
  EXPECT_FALSE(enumerate(PiporaValue()));
  // An empty map differs from no map: the tracker is told that there are no disk-image apps, where
  // the refused request above told it nothing.
  EXPECT_EQ(tracker_->lastPaths, std::optional<PlistDictionary>(PlistDictionary{}));
  EXPECT_EQ(tracker_->timesGiven, std::optional<TNDiskImageDirectoryTimes>(tracker_->times));
  builtInApps();
  EXPECT_FALSE(enumerate(PiporaValue()));
  // Clock.app was enumerated as well but is missing here, because only apps in the disk-image
  // directory are passed on, as identifier to path.
  EXPECT_EQ(tracker_->lastPaths, std::optional<PlistDictionary>(PlistDictionary{
                                     {"com.example.tool", root("/Developer/Applications/Tool.app")}}));
}

// The developer-apps request takes only a string naming the mount point of a
// developer disk image the tracker knows, and scans its "Applications".
TEST_F(TNRegistryMapRequestsTest, DeveloperAppsOfAKnownMountPointOnly) {
  auto [value, error] = developerApps(PiporaValue(PlistValue(5)));
  EXPECT_TRUE(value.isNull());
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 25));
  EXPECT_THAT(error, HasDescription("mountPath parameter was not a string"));

  const std::string mount = root("/private/var/mnt/image");
  // The path is well formed but unknown to the tracker, so it gets the same code as a wrong type.
  error = developerApps(PiporaValue(mount)).second;
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 25));
  EXPECT_TRUE(tracker_->scanned.empty()) << "nothing is scanned for a directory the tracker does not know";

  tracker_->knownMountPoint = URL::fileURL(mount, true);
  // The mount point is now known but the fake has no scan answer yet, so the request gets past the
  // check and fails with code 4 instead of 25.
  error = developerApps(PiporaValue(mount)).second;
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
  EXPECT_THAT(error, HasDescription("Failed to get result dictionary"));
  EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "APIInternalError"));
  // Exactly one scan, which confirms that the two refused requests before it did not reach this
  // point.
  ASSERT_EQ(tracker_->scanned.size(), 1u);
  EXPECT_EQ(tracker_->scanned[0].path(), mount + "/Applications");

  tracker_->scanAnswer = PlistDictionary{{"com.example.tool", PlistDictionary{{"Path", "p"}}}};
  // The added slash must make no difference: the tracker compares URLs for equality, so the path
  // ending in "image/" has to become the same URL as the one ending in "image".
  std::tie(value, error) = developerApps(PiporaValue(mount + "/"));
  EXPECT_FALSE(error);
  EXPECT_EQ(value, PlistValue(*tracker_->scanAnswer));

  // With no tracker at all the request still replies, with the internal error rather than the
  // refusal for an unknown mount point.
  TNDeveloperDiskImageTracking::setSharedTracker(nullptr);
  error = developerApps(PiporaValue(mount)).second;
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
}

// The daemon program and the client tool.
class TNRegistryMapDaemonTest : public RegistryDaemonTest {};

// Over the daemon: one callback per record and per failure, in the order of
// the walk, then the last callback, then the reply; a client without the
// entitlement gets the last callback and code 2, and the saved map stays.
TEST_F(TNRegistryMapDaemonTest, EnumerationCallbacksThenLastCallbackThenReply) {
  WriteSignedBundle(BundleSpec{.name = "Clock.app", .identifier = "com.example.clock"}, root("/Applications"),
                    Signing{.entitlements = {}, .adHoc = true});
  InstallApp(WriteSignedBundle(
      BundleSpec{.name = "A.app", .identifier = "com.example.a",
                 .plugIns = {BundleSpec{.name = "E.appex", .identifier = "com.example.a.e",
                                        .extraInfo = AppexInfo(extension_test::kPlain)}}},
      staging()));
  Installed empty = InstallApp(WriteSignedBundle(BundleSpec{.name = "Z.app", .identifier = "com.example.zzz"}, staging()));
  std::filesystem::remove_all(empty.bundleContainer->containerURL().path() + "/Z.app");
  TNGlobalConfiguration::resetSharedInstanceForTesting();
  ASSERT_TRUE(daemon_.start(kTavrind, root.path(), kTavrinServiceName, root("/tavrind.output")));

  std::string unentitled = client("unentitled", PlistValue());
  std::string saved = TNLanvoraDatabaseGatherer::lastLanvoraMapURL().path();
  bundle_test::WriteFile(saved, "kept");
  auto [refusedLines, refusedStatus] = run(unentitled, {"--xml", "enumerateInstalledAppsWithOptions", "nil"});
  EXPECT_EQ(refusedStatus, 1);
  int last = indexOf(refusedLines, "delegateMessageDeliveryComplete");
  EXPECT_GE(last, 0);
  EXPECT_GT(indexOf(refusedLines, "reply:"), last);
  EXPECT_EQ(indexOf(refusedLines, "enumerateAppDictionary:"), -1);
  EXPECT_TRUE(std::filesystem::exists(saved));

  std::string program = client("registry", PlistArray{"EnumerateInstalledAppsForLanvora"});
  auto [lines, status] = run(program, {"--xml", "enumerateInstalledAppsWithOptions", "nil"});
  EXPECT_EQ(status, 0);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  // The order of what the callbacks carried: identifiers, or an error code.
  std::vector<std::string> order;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "enumerateAppDictionary:") continue;
    std::string block;
    for (size_t j = i + 1; j < lines.size() && lines[j] != "</plist>"; ++j) block += lines[j] + "\n";
    std::optional<PlistValue> callback = PlistDecode(block + "</plist>\n", nullptr, nullptr);
    ASSERT_TRUE(callback && callback->dictionary()) << block;
    if (const PlistDictionary* record = callback->dictionary()->dictionary("Record"))
      order.push_back(StringOrNone(record, {"ZCBundleIdentifier"}));
    else if (TNErrorRef error = TNError::fromPlist(At(callback, {"Error"}).value_or(PlistValue())))
      order.push_back("error " + std::to_string(error->code()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"com.example.a", "com.example.a.e", "error 36", "com.example.clock"}))
      << text << daemonLog();
  int lastCallback = indexOf(lines, "delegateMessageDeliveryComplete");
  ASSERT_GE(lastCallback, 0) << text;
  int lastRecord = 0;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i)
    if (lines[static_cast<size_t>(i)] == "enumerateAppDictionary:") lastRecord = i;
  EXPECT_LT(lastRecord, lastCallback);
  EXPECT_GT(indexOf(lines, "reply:"), lastCallback);
  EXPECT_FALSE(std::filesystem::exists(saved));
}

// The client prints a fetched map as a table of its bundles by default, the
// whole map as XML with --xml and as JSON with --json.
TEST_F(TNRegistryMapDaemonTest, ClientPrintsTheMapAsATable) {
  WriteSignedBundle(BundleSpec{.name = "Clock.app", .identifier = "com.example.clock",
                               .extraInfo = {{"ZCBundleVersion", "3.1"}}},
                    root("/Applications"), Signing{.entitlements = {}, .adHoc = true});
  Installed app = InstallApp(WriteSignedBundle(BundleSpec{.name = "A.app", .identifier = "com.example.a",
                                                          .extraInfo = {{"ZCBundleVersion", "1.0"}}},
                                               staging()));
  TNGlobalConfiguration::resetSharedInstanceForTesting();
  ASSERT_TRUE(daemon_.start(kTavrind, root.path(), kTavrinServiceName, root("/tavrind.output")));
  std::string program = client("registry", PlistArray{"CopyInstalledAppsForLanvora"});

  auto [lines, status] = run(program, {"fetchInstalledAppsWithOptions", "nil"});
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "reply: registry map of 2 bundles, PartialResultReturned NO");
  auto columns = [](const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
  };
  EXPECT_EQ(columns(lines[1]), (std::vector<std::string>{"IDENTIFIER", "TYPE", "VERSION", "PATH"}));
  EXPECT_EQ(columns(lines[2]),
            (std::vector<std::string>{"com.example.clock", "System", "3.1", root("/Applications/Clock.app")}));
  EXPECT_EQ(columns(lines[3]), (std::vector<std::string>{"com.example.a", "User", "1.0",
                                                         app.bundleContainer->containerURL().path() + "/A.app"}));

  auto [xmlLines, xmlStatus] = run(program, {"--xml", "fetchInstalledAppsWithOptions", "nil"});
  EXPECT_EQ(xmlStatus, 0);
  std::string xml;
  for (size_t i = 1; i < xmlLines.size(); ++i) xml += xmlLines[i] + "\n";
  std::optional<PlistValue> reply = PlistDecode(xml, nullptr, nullptr);
  ASSERT_TRUE(reply && reply->dictionary() && reply->dictionary()->dictionary("Result")) << xml;
  EXPECT_TRUE(At(reply, {"Result", "User", "com.example.a"}));

  std::string json = root("/map.json");
  std::string command = program + " --json fetchInstalledAppsWithOptions nil > " + json +
                        " && python3 -c 'import json,sys; e=[json.loads(l) for l in open(sys.argv[1])]; "
                        "assert [x[\"event\"] for x in e] == [\"reply\"], e; d=e[0][\"Result\"]; "
                        "assert sorted(d[\"User\"]) == [\"com.example.a\"], d; assert d[\"PartialResultReturned\"] is False' " +
                        json;
  EXPECT_EQ(system(("TAVRIN_DEVICE_ROOT=" + root.path() + " " + command).c_str()), 0)
      << command << "\n" << filetest::readFile(json);
}

}  // namespace
