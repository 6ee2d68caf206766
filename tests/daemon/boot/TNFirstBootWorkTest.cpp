// The first-boot work: OS-update detection against "LastBuildInfo.plist",
// the update's clean-up (tried again while a step of it fails), the semaphore
// that marks the work done, and the platform-event handler's filtering.
#include "daemon/boot/TNBootTimeWork.h"
#include "daemon/registry/TNDeveloperDiskImageTracker.h"
#include "daemon/service/TNClientConnection.h"
#include "daemon/uninstall/TNUninstalledAppList.h"
#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/holdara/Holdara.h"
#include "platform/queue/WorkQueue.h"
#include "platform/sysversion/SystemVersion.h"
#include "tests/TestSupport.h"
#include "tests/FileTestSupport.h"
#include "tests/library/helperclient/HelperStandIn.h"

using namespace filetest;

namespace {

class TNFirstBootWorkTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    TN_REQUIRE_PLIST_CODECS();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    dataDir_ = TNGlobalConfiguration::sharedInstance()->dataDirectory().path();
    listener_ = ServeHelperStandIn(helper_);
    ASSERT_TRUE(listener_);
  }
  void TearDown() override {
    if (listener_) listener_->invalidate();
    HDMContainerManager::defaultManager()->setTestHook(nullptr);
    TNDeveloperDiskImageTracker::resetSharedTrackerForTesting();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    TempDirTest::TearDown();
  }
  void runningSystem(const PlistDictionary& version) {
    std::string file = SystemVersionPath();
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + file + "')\"").c_str()), 0);
    ASSERT_TRUE(PlistWriteFile(PlistValue(version), file, PlistFormat::XML, nullptr));
  }
  void recorded(const PlistDictionary& version) {
    ASSERT_TRUE(PlistWriteFile(PlistValue(version), dataDir_ + "/LastBuildInfo.plist", PlistFormat::XML, nullptr));
  }
  // A record in the container manager's code-signing cache.
  void cacheRecord(const std::string& identifier) {
    ASSERT_EQ(container_set_code_signing_info_for_identifier(
                  identifier.c_str(), PlistValue(PlistDictionary{{"SignerIdentity", "Signer"}}), PlistValue()),
              static_cast<uint64_t>(kHDMStatusSuccess));
  }
  bool cached(const std::string& identifier) {
    uint64_t code = 0;
    return container_copy_code_signing_info_for_identifier(identifier.c_str(), &code).has_value();
  }
  bool recordExists() const { return exists(dataDir_ + "/LastBuildInfo.plist"); }

  std::string dataDir_;
  std::shared_ptr<HelperStandIn> helper_ = std::make_shared<HelperStandIn>();
  std::shared_ptr<KEPiporaListener> listener_;
  // The container manager lets only the daemon's user (here: this process) write.
  ScopedEnvironmentVariable daemonUID_{"TAVRIN_DAEMON_UID", std::to_string(geteuid())};
};

// No record counts as an update: the code-signing cache is cleared, the old
// archive goes, the running build is recorded, and the semaphore marks the
// boot's work done.
TEST_F(TNFirstBootWorkTest, MissingRecordIsAnUpdate) {
  runningSystem({{"BuildVersion", "22A100"}, {"ReleaseType", "User"}});
  writeFile(dataDir_ + "/ArchivedApplications.plist", "old layout");
  cacheRecord("com.example.app");
  ASSERT_TRUE(cached("com.example.app"));
  ASSERT_TRUE(TNIsFirstStartSinceBoot());
  ScopedLogCapture log;
  TNRunFirstBootWork();
  // Records validated under the old system are not trusted under the new one.
  EXPECT_FALSE(cached("com.example.app"));
  EXPECT_FALSE(logHas(log, "Error clearing holdarad's cache"));
  EXPECT_TRUE(logHas(log, "Reboot detected"));
  EXPECT_TRUE(logHas(log, "Did not find last build info"));
  EXPECT_FALSE(exists(dataDir_ + "/ArchivedApplications.plist"));
  auto record = PlistReadFile(dataDir_ + "/LastBuildInfo.plist", nullptr, nullptr);
  ASSERT_TRUE(record && record->dictionary());
  EXPECT_EQ(*record->dictionary()->string("BuildVersion"), "22A100");
  EXPECT_EQ(helper_->systemAppDataCalls.load(), 1);
  EXPECT_FALSE(TNIsFirstStartSinceBoot());
}

// A failed step of the update work leaves the build unrecorded and the boot's
// work unmarked, so the next start runs the update work again; once it
// succeeds the build is recorded and the semaphore made.
TEST_F(TNFirstBootWorkTest, FailedUpdateWorkRunsAgainAtTheNextStart) {
  runningSystem({{"BuildVersion", "22A100"}});
  auto& manager = *HDMContainerManager::defaultManager();
  struct Case {
    const char* name;
    std::function<void()> fail, mend;
    const char* line;
  } cases[] = {
      {"code-signing cache", [&] { manager.failStepForTesting(HDMStep::CodeSigningWrite); },
       [&] { manager.setTestHook(nullptr); }, "Error clearing holdarad's cache: "},
      {"system-app migration",
       [this] { helper_->systemAppData = [] { return TNError::make("TNInstallerErrorDomain", 4); }; },
       [this] { helper_->systemAppData = nullptr; },
       "Failed migrating old system app containers in the helper service: "},
      {"no helper", [this] { listener_.reset(); }, [this] { listener_ = ServeHelperStandIn(helper_); },
       "Failed migrating old system app containers in the helper service: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    ScopedLogCapture log;
    TNRunFirstBootWork();
    EXPECT_TRUE(logHas(log, c.line));
    EXPECT_FALSE(recordExists());
    EXPECT_TRUE(TNIsFirstStartSinceBoot());
    c.mend();
  }
  int callsBefore = helper_->systemAppDataCalls.load();
  TNRunFirstBootWork();
  EXPECT_EQ(helper_->systemAppDataCalls.load(), callsBefore + 1);
  EXPECT_TRUE(recordExists());
  EXPECT_FALSE(TNIsFirstStartSinceBoot());
}

// The decision table: equal builds are no update whatever the release types;
// a changed build, a record without a build and a system without a version are.
TEST_F(TNFirstBootWorkTest, UpdateDecision) {
  struct Case {
    PlistDictionary record;
    PlistDictionary system;
    bool writeSystem;
    bool update;
  } cases[] = {
      {{{"BuildVersion", "22A100"}, {"ReleaseType", "Beta"}}, {{"BuildVersion", "22A100"}, {"ReleaseType", "User"}}, true, false},
      {{{"BuildVersion", "22A100"}}, {{"BuildVersion", "22B7"}}, true, true},
      {{{"ReleaseType", "User"}}, {{"BuildVersion", "22A100"}}, true, true},
      {{{"BuildVersion", "22A100"}}, {{"ReleaseType", "User"}}, true, true},
      {{{"BuildVersion", "22A100"}}, {}, false, true},
  };
  for (const Case& c : cases) {
    std::remove(SystemVersionPath().c_str());
    if (c.writeSystem) runningSystem(c.system);
    recorded(c.record);
    EXPECT_EQ(is_build_upgrade(), c.update) << PlistValue(c.record).description();
  }
}

// With no update the code-signing cache and the archive stay and the record
// is not rewritten.
TEST_F(TNFirstBootWorkTest, SameBuildKeepsFiles) {
  runningSystem({{"BuildVersion", "22A100"}});
  recorded({{"BuildVersion", "22A100"}, {"Marker", "kept"}});
  writeFile(dataDir_ + "/ArchivedApplications.plist", "old layout");
  cacheRecord("com.example.app");
  TNRunFirstBootWork();
  EXPECT_TRUE(cached("com.example.app"));
  EXPECT_TRUE(exists(dataDir_ + "/ArchivedApplications.plist"));
  auto record = PlistReadFile(dataDir_ + "/LastBuildInfo.plist", nullptr, nullptr);
  ASSERT_TRUE(record && record->dictionary());
  EXPECT_TRUE(record->dictionary()->string("Marker"));
}

// Without the disk-image tracker (its queues got no thread) the first-boot
// work logs and still ends with the semaphore, a mounted image is logged and
// ignored, and the developer-apps request answers an internal error.
TEST_F(TNFirstBootWorkTest, GoesOnWithoutTheDiskImageTracker) {
  runningSystem({{"BuildVersion", "22A100"}});
  recorded({{"BuildVersion", "22A100"}});
  (void)TNUninstalledAppList::sharedList();  // made while queues still get threads
  TNDeveloperDiskImageTracker::resetSharedTrackerForTesting();
  struct QueuesFail {
    QueuesFail() { WorkQueue::setFailCreationForTesting(true); }
    ~QueuesFail() { WorkQueue::setFailCreationForTesting(false); }
  };
  ScopedLogCapture log;
  std::pair<PlistValue, TNErrorRef> reply;
  {
    QueuesFail fail;
    ASSERT_FALSE(TNDeveloperDiskImageTracker::sharedTracker());
    TNRunFirstBootWork();
    TNDeveloperDiskImageMounted("/Developer");
    TNClientConnection().fetchInstalledDeveloperAppsWithMountPath(
        PiporaValue("/Developer"), [&](PlistValue v, TNErrorRef e) { reply = {std::move(v), std::move(e)}; });
  }
  EXPECT_TRUE(logHas(log, "No developer disk image tracker; not checking for a mounted developer disk image"));
  EXPECT_TRUE(logHas(log, "No developer disk image tracker; ignoring the disk image mounted at /Developer"));
  EXPECT_FALSE(TNIsFirstStartSinceBoot()) << "the boot's work was marked done";
  EXPECT_TRUE(reply.first.isNull());
  EXPECT_THAT(reply.second, HasDomainAndCode(TNInstallerErrorDomain, 4));
  EXPECT_THAT(reply.second, HasUserInfoString(TNLegacyErrorStringKey, "APIInternalError"));
  EXPECT_THAT(reply.second, HasDescription("Could not get the developer disk image tracker"));
}

// Every first boot, with an update or without, drops an uninstalled-app list
// that no recent app sync needs and checks the developer disk images: a
// developer applications directory that appeared is scanned and recorded.
TEST_F(TNFirstBootWorkTest, EveryFirstBootPreflightsTheListAndChecksTheDeveloperMount) {
  const std::string list = dataDir_ + "/UninstalledApplications.plist";
  const std::string developerApps = TNDevicePath("/Developer/Applications");
  const std::string diskImages = dataDir_ + "/" + kTNDiskImagesInfoFileName;
  runningSystem({{"BuildVersion", "22A100"}});
  struct Case {
    const char* name;
    bool update;
  } cases[] = {{"after an update", true}, {"same build", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((dataDir_ + "/LastBuildInfo.plist").c_str());
    if (!c.update) recorded({{"BuildVersion", "22A100"}});
    std::remove(diskImages.c_str());
    TNDeveloperDiskImageTracker::resetSharedTrackerForTesting();
    removeTree(TNDevicePath("/Developer"));
    ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"com.example.gone", true}}), list, PlistFormat::XML,
                               nullptr));
    std::filesystem::create_directories(developerApps);
    ASSERT_EQ(is_build_upgrade(), c.update);

    TNRunFirstBootWork();
    TNDeveloperDiskImageTracker::sharedTracker()->waitForRegistryWorkForTesting();
    EXPECT_FALSE(exists(list)) << "the list no app sync needs is kept";
    std::optional<PlistValue> images = PlistReadFile(diskImages, nullptr, nullptr);
    ASSERT_TRUE(images && images->dictionary()) << "the developer disk images were not checked";
    EXPECT_TRUE(images->dictionary()->contains(developerApps));
    std::remove(TNFirstBootMarkPath().c_str());
  }
}

// Below a device root in a folder the mark is a file of the root's own that
// names its boot: one left by an earlier boot counts as none and is replaced,
// and nothing is made in /dev/shm.
TEST_F(TNFirstBootWorkTest, MarkOfAnEarlierBootCountsAsNone) {
  runningSystem({{"BuildVersion", "22A100"}});
  recorded({{"BuildVersion", "22A100"}});
  const std::string mark = TNFirstBootMarkPath();
  EXPECT_EQ(mark, dataDir_ + "/" + kTNFirstBootSemaphoreName);
  writeFile(mark, "an-earlier-boot\n");
  ASSERT_EQ(chmod(mark.c_str(), 0600), 0);
  EXPECT_TRUE(TNIsFirstStartSinceBoot());
  TNRunFirstBootWork();
  EXPECT_FALSE(TNIsFirstStartSinceBoot());
  EXPECT_EQ(readFile(mark), readFile("/proc/sys/kernel/random/boot_id"));
  EXPECT_FALSE(exists(std::string("/dev/shm/sem.") + kTNFirstBootSemaphoreName));
}

// Only the disk-image event goes past the first line; malformed events are named.
TEST_F(TNFirstBootWorkTest, EventFiltering) {
  {
    ScopedLogCapture log;
    TNHandlePlatformEvent(PlistValue(PlistDictionary{{"Name", "com.corvane.other"}}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].message.rfind("event: ", 0), 0u);
  }
  struct Case {
    PlistValue event;
    const char* line;
  } cases[] = {
      {PlistValue(PlistArray{}), "event is not a dictionary"},
      {PlistValue(PlistDictionary{{"UserInfo", PlistDictionary{}}}), "event has no name"},
      {PlistValue(PlistDictionary{{"Name", "com.corvane.mobile.disk_image_mounted"}, {"UserInfo", 3}}),
       "userInfo is not a dictionary"},
      {PlistValue(PlistDictionary{{"Name", "com.corvane.mobile.disk_image_mounted"}, {"UserInfo", PlistDictionary{}}}),
       "Got developer image mounted notification."},
      // Without a path the tracker is still reached, with none.
      {PlistValue(PlistDictionary{{"Name", "com.corvane.mobile.disk_image_mounted"}, {"UserInfo", PlistDictionary{}}}),
       "No mount_point!"},
      // A path that is no configured image's mount point reaches it and is ignored.
      {PlistValue(PlistDictionary{{"Name", "com.corvane.mobile.disk_image_mounted"},
                                  {"UserInfo", PlistDictionary{{"DiskImageMountPath", "/Developer"}}}}),
       "/Developer is not the mount point of a developer disk image; ignoring it"},
  };
  for (const Case& c : cases) {
    ScopedLogCapture log;
    TNHandlePlatformEvent(c.event);
    EXPECT_TRUE(logHas(log, c.line)) << c.line;
  }
}

}  // namespace
