// The developer-disk-image tracker in the daemon's process: the check of one
// directory against what it recorded, the order in which the registry hears
// of it, refused changes tried again, the mount event, the start-up check,
// the scan, the recording after a fetch or an enumeration, and the map file.
#include "daemon/registry/TNDeveloperDiskImageTracker.h"

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "daemon/service/TNClientConnection.h"
#include "platform/ipc/Transaction.h"
#include "platform/queue/WorkQueue.h"
#include "tests/FileTestSupport.h"
#include "tests/PlistLookupSupport.h"
#include "tests/daemon/registry/DiskImageTestSupport.h"

using namespace plist_lookup;

using namespace diskimage_test;
using extension_test::AppexInfo;
using extension_test::kPlain;

namespace {

class TNDeveloperDiskImageTrackerTest : public DiskImageTest {
 protected:
  void SetUp() override {
    DiskImageTest::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"A", "B", "C"}) makeTemplate(name);
  }
  // The map file with one entry for dir: the apps (by template name) at
  // their place in dir, and the time when there is one.
  void recordEntry(const std::string& dir, const std::vector<std::string>& names, std::optional<int64_t> time) {
    PlistDictionary apps;
    for (const std::string& name : names) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      apps.set("com.example.dev." + lower, dir + "/" + name + ".app");
    }
    PlistDictionary entry{{kTNDiskImageIDToPathMapKey, apps}};
    if (time) entry.set(kTNDiskImageTimeKey, static_cast<long long>(*time));
    ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{dir, entry}}), mapFile(), PlistFormat::XML, nullptr));
  }
  // The map file as written, and the tracker's map, must agree.
  void expectFileMatchesMap() {
    std::optional<PlistValue> stored = PlistReadFile(mapFile(), nullptr, nullptr);
    PlistDictionary inMemory = tracker()->map();
    if (inMemory.empty() && !stored) return;
    ASSERT_TRUE(stored && stored->dictionary()) << mapFile();
    EXPECT_EQ(*stored->dictionary(), inMemory);
  }
  static bool loggedWithPrefix(const ScopedLogCapture& log, const std::string& prefix) {
    for (const ScopedLogCapture::Line& line : log.lines())
      if (line.message.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// The decision table of one check: the directory now (absent, a directory
// with apps, a file that cannot be listed) against what was recorded (no
// entry, an entry with or without a time), with the registry accepting or
// refusing. Each row gives the notice, what the registry hears, in order,
// and the entry left.
TEST_F(TNDeveloperDiskImageTrackerTest, DecisionTable) {
  enum class Now { Absent, Directory, File };
  struct Row {
    const char* name;
    bool recorded;
    std::vector<std::string> recordedApps;
    std::optional<int64_t> recordedTime;
    Now now;
    std::vector<std::string> present;
    RGRefusal refusal;
    std::string notice;  // "%D" stands for the directory
    std::vector<std::string> journal;
    std::string after;
  } rows[] = {
      {"appeared", false, {}, {}, Now::Directory, {"A", "B"}, RGRefusal::None, "%D has appeared; scanning",
       {"register A.app", "register B.app"}, "a=A.app b=B.app @2000"},
      {"vanished", true, {"A", "B"}, 1000, Now::Absent, {}, RGRefusal::None, "%D disappeared; unregistering apps",
       {"unregister A.app", "unregister B.app"}, "none"},
      {"absent now and before", false, {}, {}, Now::Absent, {}, RGRefusal::None, "%D is not present now or before",
       {}, "none"},
      {"changed", true, {"A", "B"}, 1000, Now::Directory, {"A", "C"}, RGRefusal::None,
       "%D has changed (new=2000, old=1000); rescanning", {"unregister B.app", "register A.app", "register C.app"},
       "a=A.app c=C.app @2000"},
      {"changed and cannot be listed", true, {"A", "B"}, 1000, Now::File, {}, RGRefusal::None,
       "%D has changed (new=2000, old=1000); rescanning", {"unregister A.app", "unregister B.app"}, "none"},
      {"unchanged", true, {"A"}, 2000, Now::Directory, {"A", "C"}, RGRefusal::None,
       "%D is unchanged since last check", {}, "a=A.app @2000"},
      {"registration refused", false, {}, {}, Now::Directory, {"A"}, RGRefusal::Register, "%D has appeared; scanning",
       {"register A.app refused"}, "a=A.app @2000 retry"},
      {"unregistration refused", true, {"A", "B"}, 1000, Now::Absent, {}, RGRefusal::Unregister,
       "%D disappeared; unregistering apps", {"unregister A.app refused", "unregister B.app refused"},
       "a=A.app b=B.app @- retry"},
  };
  const std::string dir = developerApps();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TNDeveloperDiskImageTracker::resetSharedTrackerForTesting();
    ASSERT_TRUE(RGSetRefusal(RGRefusal::None));
    std::filesystem::remove(mapFile());
    std::filesystem::remove_all(dir);
    if (row.recorded) recordEntry(dir, row.recordedApps, row.recordedTime);
    if (row.now == Now::Directory) place(dir, row.present);
    if (row.now == Now::File) bundle_test::WriteFile(dir, "not a directory");
    if (row.now != Now::Absent) SetDirectoryTime(dir, 2000);
    ASSERT_TRUE(RGSetRefusal(row.refusal));
    size_t before = RGReadJournal().size();

    ScopedLogCapture log;
    check(dir);
    std::string notice = row.notice;
    notice.replace(notice.find("%D"), 2, dir);
    EXPECT_TRUE(log.contains(notice)) << notice;
    EXPECT_EQ(JournalFrom(before), row.journal);
    EXPECT_EQ(EntrySummary(tracker()->map(), dir), row.after);
    expectFileMatchesMap();
  }
  ASSERT_TRUE(RGSetRefusal(RGRefusal::None));
}

// Within one check the registry hears of removals before additions, and
// checks reach it in the order they were made, each batch under a
// transaction that keeps the daemon alive.
TEST_F(TNDeveloperDiskImageTrackerTest, UnregistrationsBeforeRegistrationsAndChecksInOrder) {
  const std::string dir = developerApps();
  place(dir, {"A", "B"});
  SetDirectoryTime(dir, 1000);
  // Hold the registry's queue until both checks are made.
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  tracker()->rgRegisterQueue()->async([&] {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return released; });
  });
  long openBefore = KEPiporaTransaction::openTransactionCount();
  tracker()->checkMountPoint(URL::fileURL(dir, true));
  std::filesystem::remove_all(dir + "/B.app");
  SetDirectoryTime(dir, 2000);
  tracker()->checkMountPoint(URL::fileURL(dir, true));
  EXPECT_TRUE(RGReadJournal().empty());
  EXPECT_EQ(KEPiporaTransaction::openTransactionCount(), openBefore + 2);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  cv.notify_all();
  tracker()->waitForRegistryWorkForTesting();
  EXPECT_EQ(JournalFrom(0),
            (std::vector<std::string>{"register A.app", "register B.app", "unregister B.app", "register A.app"}));
  EXPECT_EQ(KEPiporaTransaction::openTransactionCount(), openBefore);
  EXPECT_EQ(RGRegisteredApplications().keys(), std::vector<std::string>{"com.example.dev.a"});
}

// A change the registry refused is not recorded as done: the next check,
// even with the directory unchanged and after a restart, tells the registry
// again, and once it has accepted, checks are quiet again.
TEST_F(TNDeveloperDiskImageTrackerTest, RefusedChangesAreTriedAgain) {
  const std::string dir = developerApps();
  place(dir, {"A"});
  SetDirectoryTime(dir, 1000);
  ASSERT_TRUE(RGSetRefusal(RGRefusal::Register));
  check(dir);
  EXPECT_EQ(JournalFrom(0), std::vector<std::string>{"register A.app refused"});
  ASSERT_TRUE(RGSetRefusal(RGRefusal::None));
  restartTracker();
  {
    ScopedLogCapture log;
    check(dir);
    EXPECT_TRUE(log.contains(dir + " has registry changes left to make; rescanning"));
  }
  EXPECT_EQ(JournalFrom(1), std::vector<std::string>{"register A.app"});
  EXPECT_EQ(EntrySummary(tracker()->map(), dir), "a=A.app @1000");
  {
    ScopedLogCapture log;
    check(dir);
    EXPECT_TRUE(log.contains(dir + " is unchanged since last check"));
  }
  EXPECT_EQ(RGReadJournal().size(), 2u);

  // The image goes while the registry refuses to let its app go: the app
  // stays recorded until the registry has unregistered it.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(RGSetRefusal(RGRefusal::Unregister));
  check(dir);
  EXPECT_EQ(JournalFrom(2), std::vector<std::string>{"unregister A.app refused"});
  ASSERT_TRUE(RGSetRefusal(RGRefusal::None));
  check(dir);
  check(dir);
  EXPECT_EQ(JournalFrom(3), std::vector<std::string>{"unregister A.app"});
  EXPECT_EQ(EntrySummary(tracker()->map(), dir), "none");
  EXPECT_TRUE(RGRegisteredApplications().empty());

  // An app that stays while another's removal is refused: the removal is
  // tried again at a rescan, the app that stays is registered again.
  place(dir, {"A", "B"});
  SetDirectoryTime(dir, 3000);
  check(dir);
  std::filesystem::remove_all(dir + "/B.app");
  SetDirectoryTime(dir, 4000);
  ASSERT_TRUE(RGSetRefusal(RGRefusal::Unregister));
  check(dir);
  EXPECT_EQ(EntrySummary(tracker()->map(), dir), "a=A.app b=B.app @4000 retry");
  ASSERT_TRUE(RGSetRefusal(RGRefusal::None));
  size_t before = RGReadJournal().size();
  check(dir);
  EXPECT_EQ(JournalFrom(before), (std::vector<std::string>{"unregister B.app", "register A.app"}));
  EXPECT_EQ(EntrySummary(tracker()->map(), dir), "a=A.app @4000");
  EXPECT_EQ(RGRegisteredApplications().keys(), std::vector<std::string>{"com.example.dev.a"});
}

// The mount event: nothing without a mount point, a debug image is ignored,
// and only the mount point of a developer disk image is checked; any other
// directory is refused and logged before anything in it is looked at.
TEST_F(TNDeveloperDiskImageTrackerTest, ImageMounted) {
  mountImages({"/Volumes/DevImage"});
  place(developerApps(), {"A"});
  place(root("/Volumes/DevImage/Applications"), {"B"});
  place(root("/private/var/debug_mount/image/Applications"), {"C"});
  place(root("/private/var/mnt/other/Applications"), {"C"});
  struct Case {
    const char* mountPoint;  // device path; nullptr for none
    std::string line;
    std::vector<std::string> journal;
  } cases[] = {
      {nullptr, "No mount_point!", {}},
      {"/private/var/debug_mount/image", "ignoring debug image at: " +
                                             URL::fileURL(root("/private/var/debug_mount/image"), true).description(),
       {}},
      {"/private/var/mnt/other",
       root("/private/var/mnt/other") + " is not the mount point of a developer disk image; ignoring it", {}},
      {"/Developer/Applications",
       root("/Developer/Applications") + " is not the mount point of a developer disk image; ignoring it", {}},
      {"/Developer", "received notification: " + URL::fileURL(developerApps(), true).description(),
       {"register A.app"}},
      {"/Volumes/DevImage/", "received notification: " +
                                 URL::fileURL(root("/Volumes/DevImage/Applications"), true).description(),
       {"register B.app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mountPoint ? c.mountPoint : "(null)");
    size_t before = RGReadJournal().size();
    ScopedLogCapture log;
    std::string path = c.mountPoint ? root(c.mountPoint) : std::string();
    tracker()->imageMounted(c.mountPoint ? path.c_str() : nullptr);
    tracker()->waitForRegistryWorkForTesting();
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_EQ(JournalFrom(before), c.journal);
  }
  // Nothing of the refused directories was recorded or given a container.
  EXPECT_EQ(tracker()->map().keys().size(), 2u);
  EXPECT_FALSE(TNDataContainer::containerWithIdentifier("com.example.dev.c", TNContainerContentClassAppData, false,
                                                        nullptr, nullptr));
}

// The start-up check looks at every mounted image and at every directory
// recorded earlier: an image no longer mounted has its apps unregistered and
// its entry removed, while the other directory's entry stays and is
// unchanged.
TEST_F(TNDeveloperDiskImageTrackerTest, StartUpCheckUnregistersImagesNoLongerMounted) {
  mountImages({"/Volumes/DevImage"});
  const std::string image = root("/Volumes/DevImage/Applications");
  place(image, {"A"});
  place(developerApps(), {"B"});
  tracker()->checkDeveloperMount();
  tracker()->waitForRegistryWorkForTesting();
  EXPECT_EQ(JournalFrom(0), (std::vector<std::string>{"register A.app", "register B.app"}));

  mountImages({});
  std::filesystem::remove_all(root("/Volumes/DevImage"));
  restartTracker();
  ScopedLogCapture log;
  tracker()->checkDeveloperMount();
  tracker()->waitForRegistryWorkForTesting();
  EXPECT_EQ(JournalFrom(2), std::vector<std::string>{"unregister A.app"});
  EXPECT_TRUE(log.contains(image + " disappeared; unregistering apps"));
  EXPECT_TRUE(log.contains(developerApps() + " is unchanged since last check"));
  std::optional<PlistValue> stored = PlistReadFile(mapFile(), nullptr, nullptr);
  ASSERT_TRUE(stored && stored->dictionary());
  EXPECT_EQ(stored->dictionary()->keys(), std::vector<std::string>{developerApps()});
}

// The scan: one record per app and per extension, first found wins for a
// repeated identifier (an app's or an extension's), links and non-apps are
// left out, bundles without metadata are passed over quietly, and a
// directory that cannot be listed gives nothing.
TEST_F(TNDeveloperDiskImageTrackerTest, ScanDirectory) {
  const std::string dir = developerApps();
  // One extension identifier that fits under both apps' identifiers.
  auto extension = [](const char* name) {
    return BundleSpec{.name = name, .identifier = "com.example.dev.p.q.shared", .extraInfo = AppexInfo(kPlain)};
  };
  registry_test::WriteSignedBundle(BundleSpec{.name = "P.app", .identifier = "com.example.dev.p",
                                              .plugIns = {extension("One.appex")}},
                                   dir, Signing{.entitlements = {}, .adHoc = true});
  registry_test::WriteSignedBundle(BundleSpec{.name = "Q.app", .identifier = "com.example.dev.p.q",
                                              .plugIns = {extension("Two.appex")}},
                                   dir, Signing{.entitlements = {}, .adHoc = true});
  place(dir, {"A"});
  std::filesystem::copy(staging() + "/A.app", dir + "/Again.app", std::filesystem::copy_options::recursive);
  std::filesystem::create_directory_symlink(dir + "/A.app", dir + "/Link.app");
  std::filesystem::create_directories(dir + "/NoInfo.app");
  bundle_test::WriteBundle(BundleSpec{.name = "NoIdentifier.app", .identifier = ""}, dir);
  std::filesystem::copy(staging() + "/B.app", dir + "/B.bundle", std::filesystem::copy_options::recursive);

  ScopedLogCapture log;
  std::optional<PlistDictionary> apps = tracker()->scanDirectory(URL::fileURL(dir, true));
  ASSERT_TRUE(apps);
  std::vector<std::string> identifiers = apps->keys();
  std::sort(identifiers.begin(), identifiers.end());
  ASSERT_EQ(identifiers, (std::vector<std::string>{"com.example.dev.a", "com.example.dev.p", "com.example.dev.p.q",
                                                   "com.example.dev.p.q.shared"}));
  const std::string kept = StringOrNone(apps, {"com.example.dev.p.q.shared", "Path"});
  const std::string other = kept == dir + "/P.app/PlugIns/One.appex" ? dir + "/Q.app/PlugIns/Two.appex"
                                                                      : dir + "/P.app/PlugIns/One.appex";
  EXPECT_TRUE(log.contains("Extara plugin with identifier com.example.dev.p.q.shared already found at path " + kept +
                           "; ignoring discovered plugin at " + other))
      << kept;
  const std::string keptApp = StringOrNone(apps, {"com.example.dev.a", "Path"});
  EXPECT_TRUE(keptApp == dir + "/A.app" || keptApp == dir + "/Again.app") << keptApp;
  for (const ScopedLogCapture::Line& line : log.lines())
    EXPECT_EQ(line.message.find("Failed to create TNExecutableBundle"), std::string::npos) << line.message;
  for (const char* identifier : {"com.example.dev.a", "com.example.dev.p"})
    EXPECT_EQ(StringAt(apps, {identifier, "ApplicationType"}), "System") << identifier;

  EXPECT_FALSE(tracker()->scanDirectory(URL::fileURL(root("/nowhere"), true)));
  EXPECT_TRUE(loggedWithPrefix(log, "Failed to scan mounted apps directory " + root("/nowhere") + " : "));
}

// A fetch records the disk-image apps the registry was told about, by whole
// path components and with the directory's time from before the gather: a
// mount event for the unchanged directory then registers nothing, and an
// app added while the gather ran shows as a change at the next check.
TEST_F(TNDeveloperDiskImageTrackerTest, RecordingAfterAFetch) {
  const std::string dir = developerApps();
  place(dir, {"A"});
  SetDirectoryTime(dir, 1000);
  TNClientConnection connection;
  ASSERT_TRUE(tracker());
  bool replied = false;
  connection.fetchInstalledAppsWithOptions(PiporaValue(), [&](PlistValue map, TNErrorRef error) {
    EXPECT_FALSE(error);
    EXPECT_TRUE(At(map, {"System", "com.example.dev.a"}));
    replied = true;
  });
  ASSERT_TRUE(replied);
  EXPECT_EQ(EntrySummary(tracker()->map(), dir), "a=A.app @1000");
  {
    ScopedLogCapture log;
    tracker()->imageMounted(root("/Developer").c_str());
    tracker()->waitForRegistryWorkForTesting();
    EXPECT_TRUE(log.contains(dir + " is unchanged since last check"));
  }
  EXPECT_TRUE(RGReadJournal().empty());

  // Only paths inside the directory count, and the time is the one taken
  // before the gather, not when the map is recorded.
  TNDiskImageDirectoryTimes before = tracker()->diskImageDirectoryTimes();
  EXPECT_EQ(before.at(dir), std::optional<int64_t>(1000));
  place(dir, {"B"});
  SetDirectoryTime(dir, 2000);
  auto record = [](const std::string& path) { return PlistValue(PlistDictionary{{"Path", path}}); };
  TNRegistryMap map{{"System", PlistDictionary{{"com.example.dev.a", record(dir + "/A.app")},
                                               {"com.example.old", record(dir + "Old/X.app")},
                                               {"com.example.clock", record(root("/Applications/Clock.app"))}}},
                    {"User", PlistDictionary{{"com.example.user", record(dir + "/U.app")}}}};
  tracker()->recordLastRGDict(map, before);
  EXPECT_EQ(EntrySummary(tracker()->map(), dir), "a=A.app @1000");
  ScopedLogCapture log;
  check(dir);
  EXPECT_TRUE(log.contains(dir + " has changed (new=2000, old=1000); rescanning"));
  EXPECT_EQ(JournalFrom(0), (std::vector<std::string>{"register A.app", "register B.app"}));

  // A directory mounted during the gather has no time from before it: it is
  // recorded without one and scanned at its next check.
  tracker()->recordLastRGDict(map, TNDiskImageDirectoryTimes());
  EXPECT_EQ(EntrySummary(tracker()->map(), dir), "a=A.app @-");
}

// An enumeration's identifier-to-path map is recorded the same way, for every
// directory, and empty directories get an empty entry with their time.
TEST_F(TNDeveloperDiskImageTrackerTest, RecordingAfterAnEnumeration) {
  mountImages({"/Volumes/DevImage"});
  const std::string image = root("/Volumes/DevImage/Applications");
  std::filesystem::create_directories(image);
  std::filesystem::create_directories(developerApps());
  SetDirectoryTime(image, 1000);
  TNDiskImageDirectoryTimes before = tracker()->diskImageDirectoryTimes();
  SetDirectoryTime(image, 5000);
  tracker()->recordLastRGDiskImageAppPathMap(
      PlistDictionary{{"com.example.dev.a", image + "/A.app"},
                      {"com.example.dev.b", developerApps() + "/B.app"},
                      {"com.example.dev.c", image + "Old/C.app"},
                      {"com.example.dev.d", 5}},
      before);
  PlistDictionary map = tracker()->map();
  EXPECT_EQ(EntrySummary(map, image), "a=A.app @1000");
  EXPECT_EQ(EntrySummary(map, developerApps()).substr(0, 8), "b=B.app ");
  expectFileMatchesMap();
  EXPECT_TRUE(RGReadJournal().empty());
}

// The map file is read once, when the tracker is made: a missing or
// unreadable file, or entries of the wrong kind, give nothing recorded; the
// older file is deleted; the map is written as an XML property list.
TEST_F(TNDeveloperDiskImageTrackerTest, MapFile) {
  const std::string dir = developerApps();
  const std::string old = TNGlobalConfiguration::sharedInstance()->dataDirectory().path() +
                          "/DeveloperDiskImageInfo.plist";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"missing", ""},
      {"unreadable", "<plist><dict><key>"},
      {"not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
      {"entry of the wrong kind",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>" + dir + "</key><string>x</string></dict></plist>"},
  };
  place(dir, {"A"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNDeveloperDiskImageTracker::resetSharedTrackerForTesting();
    std::filesystem::remove(mapFile());
    if (!c.content.empty()) bundle_test::WriteFile(mapFile(), c.content);
    bundle_test::WriteFile(old, "older layout");
    ScopedLogCapture log;
    check(dir);
    EXPECT_TRUE(log.contains(dir + " has appeared; scanning"));
    EXPECT_FALSE(std::filesystem::exists(old));
    PlistFormat format;
    std::optional<PlistValue> stored = PlistReadFile(mapFile(), &format, nullptr);
    ASSERT_TRUE(stored);
    EXPECT_EQ(format, PlistFormat::XML);
    EXPECT_EQ(EntrySummary(*stored->dictionary(), dir).substr(0, 8), "a=A.app ");
  }
}

// In the daemon's process: an image "mounted" by the event's entry point
// ends with its app registered with the registry and listed by the
// developer-apps request, which refuses any other directory.
TEST_F(TNDeveloperDiskImageTrackerTest, MountedAppRegisteredAndListed) {
  place(developerApps(), {"A"});
  tracker()->imageMounted(root("/Developer").c_str());
  tracker()->waitForRegistryWorkForTesting();
  EXPECT_EQ(JournalFrom(0), std::vector<std::string>{"register A.app"});
  const PlistDictionary registered = RGRegisteredApplications();
  ASSERT_TRUE(registered.dictionary("com.example.dev.a"));
  EXPECT_EQ(StringAt(registered, {"com.example.dev.a", "Path"}), developerApps() + "/A.app");
  EXPECT_EQ(At(registered, {"com.example.dev.a", "IsOnMountedDiskImage"}), PlistValue(true));

  TNClientConnection connection;
  std::pair<PlistValue, TNErrorRef> reply;
  auto ask = [&](const std::string& mountPath) {
    connection.fetchInstalledDeveloperAppsWithMountPath(PiporaValue(mountPath), [&](PlistValue v, TNErrorRef e) {
      reply = {std::move(v), std::move(e)};
    });
  };
  ask(root("/Developer"));
  ASSERT_FALSE(reply.second) << reply.second->description();
  ASSERT_TRUE(reply.first.dictionary());
  EXPECT_EQ(reply.first.dictionary()->keys(), std::vector<std::string>{"com.example.dev.a"});
  ask(root("/private/var/mnt/other"));
  EXPECT_THAT(reply.second, HasDomainAndCode(TNInstallerErrorDomain, 25));
  EXPECT_EQ(RGReadJournal().size(), 1u) << "the request registers nothing";
}

}  // namespace
