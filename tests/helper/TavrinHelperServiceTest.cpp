// TavrinHelperService as a separate process, reached through the daemon's
// client: who may connect, staging, the staging-root wipe, the migration of
// old content and the mobile-user operations.
#include <sys/stat.h>

#include "tests/helper/HelperProcessSupport.h"

namespace helpertest {
namespace {

using filetest::exists;
using filetest::lstatOf;
using filetest::makeDir;
using filetest::readFile;
using filetest::writeFile;

// Only the boolean true grants; every other peer is refused, logged with its
// pid, and nothing is done for it.
TEST_F(HelperProcessTest, PeerWithoutTheEntitlementSetToTrueIsRefused) {
  ASSERT_TRUE(client()->wipeStagingRootWithError(nullptr));  // starts the helper
  makeDir(stagingRoot());
  writeFile(stagingRoot() + "/kept", "x");
  const std::vector<PlistValue> refused = {PlistValue(), PlistValue(false), PlistValue("true"), PlistValue(1)};
  for (const PlistValue& value : refused) {
    SCOPED_TRACE(value.description());
    entitle(value);
    TNErrorRef error;
    EXPECT_FALSE(client()->wipeStagingRootWithError(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kGeneralErrorDomain);
  }
  EXPECT_TRUE(exists(stagingRoot() + "/kept"));
  EXPECT_NE(helperLog().find(TNFormat("connection attempt from pid %d missing entitlement: %@", getpid(),
                                      kTavrinHelperServiceEntitlement)),
            std::string::npos)
      << helperLog();
}

// The wipe removes every staged directory, and what an earlier wipe that was
// cut short left aside; the caches directory it makes is the daemon's, so
// that the daemon's user can stage into it again.
TEST_F(HelperProcessTest, WipeRemovesTheStagingRootAndKeepsCachesTheDaemons) {
  TNErrorRef error;
  ASSERT_TRUE(client()->wipeStagingRootWithError(&error)) << error->description();
  EXPECT_FALSE(exists(stagingRoot()));
  std::string caches = path("/private/var/tavrind/Library/Caches");
  ASSERT_TRUE(exists(caches));
  if (geteuid() == 0) {
    EXPECT_EQ(lstatOf(caches).st_uid, 33u);
    EXPECT_EQ(lstatOf(caches).st_gid, 33u);
  }
  makeDir(stagingRoot());
  makeDir(stagingRoot() + "/temp.aaaaaa");
  writeFile(stagingRoot() + "/temp.aaaaaa/app.zip", "zip");
  makeDir(stagingRoot() + "/temp.bbbbbb");
  std::string remains = caches + "/com.corvane.mobile.tavrind.staging.wiped.abcdef/staging/temp.cccccc";
  std::filesystem::create_directories(remains);
  writeFile(remains + "/app.zip", "zip");
  ASSERT_TRUE(client()->wipeStagingRootWithError(&error)) << error->description();
  EXPECT_FALSE(exists(stagingRoot()));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(caches)) left.push_back(entry.path().filename());
  EXPECT_THAT(left, ::testing::IsEmpty());
}

class HelperStagingTest : public HelperProcessTest {
 protected:
  static constexpr uid_t kClient = 4242;
  static constexpr uid_t kOther = 4343;

  void SetUp() override {
    HelperProcessTest::SetUp();
    // The daemon's user must be able to reach the staging root below it.
    chmod(root_.path().c_str(), 0755);
    // The client's own folder: a move out of it is the client's to make.
    inbox_ = path("/private/var/mobile/Media/PublicStaging");
    std::filesystem::create_directories(inbox_);
    if (geteuid() == 0) {
      ASSERT_EQ(lchown(inbox_.c_str(), kClient, kClient), 0);
    }
  }
  void ownedFile(const std::string& p, uid_t owner, const std::string& content = "data") {
    writeFile(p, content);
    ASSERT_EQ(lchown(p.c_str(), owner, owner), 0);
  }
  void ownedDir(const std::string& p, uid_t owner) {
    makeDir(p);
    ASSERT_EQ(lchown(p.c_str(), owner, owner), 0);
  }
  static size_t entriesIn(const std::string& dir) {
    if (!exists(dir)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }

  std::string inbox_;
};

// A file and a directory of the asking user are moved into a fresh directory
// made as the daemon's user, and handed to it whole.
TEST_F(HelperStagingTest, StagesFileAndDirectoryOfTheAskingUser) {
  TN_REQUIRE_ROOT();
  ownedFile(inbox_ + "/app.zip", kClient, "zip bytes");
  ownedDir(inbox_ + "/Bundle.app", kClient);
  ownedFile(inbox_ + "/Bundle.app/Info.plist", kClient);
  ASSERT_EQ(symlink("Info.plist", (inbox_ + "/Bundle.app/link").c_str()), 0);
  ASSERT_EQ(lchown((inbox_ + "/Bundle.app/link").c_str(), kClient, kClient), 0);

  for (const std::string name : {"app.zip", "Bundle.app"}) {
    SCOPED_TRACE(name);
    TNErrorRef error;
    URL staged = client()->stageItemAtURL(URL::fileURL(inbox_ + "/" + name), kClient, &error);
    ASSERT_FALSE(staged.empty()) << error->description();
    EXPECT_FALSE(exists(inbox_ + "/" + name));
    EXPECT_EQ(staged.lastPathComponent(), name);
    std::string tempDir = staged.URLByDeletingLastPathComponent().path();
    EXPECT_EQ(std::filesystem::path(tempDir).parent_path().string(), stagingRoot());
    EXPECT_EQ(std::filesystem::path(tempDir).filename().string().rfind("temp.", 0), 0u);
    // Made on the run-as thread: the daemon's user owns it.
    EXPECT_EQ(lstatOf(tempDir).st_uid, 33u);
    EXPECT_EQ(lstatOf(tempDir).st_gid, 33u);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tempDir)) {
      struct stat st = lstatOf(entry.path().string());
      EXPECT_EQ(st.st_uid, 33u) << entry.path();
      EXPECT_EQ(st.st_gid, 33u) << entry.path();
    }
    if (name == "app.zip") {
      EXPECT_EQ(readFile(staged.path()), "zip bytes");
    } else {
      EXPECT_TRUE(S_ISLNK(lstatOf(staged.path() + "/link").st_mode));
    }
  }
}

// Items that are not wholly the asking user's, or reached through a link, are
// refused with code 3; they stay where they were, unchanged, and no staging
// directory is left behind.
TEST_F(HelperStagingTest, RefusesItemsNotWhollyTheAskersOrBehindALink) {
  TN_REQUIRE_ROOT();
  ownedFile(inbox_ + "/other.zip", kOther);
  ownedDir(inbox_ + "/Mixed.app", kClient);
  ownedFile(inbox_ + "/Mixed.app/mine", kClient);
  ownedFile(inbox_ + "/Mixed.app/roots", 0);
  ownedDir(path("/private/var/mobile/elsewhere"), kClient);
  ownedFile(path("/private/var/mobile/elsewhere/linked.zip"), kClient);
  ASSERT_EQ(symlink(path("/private/var/mobile/elsewhere").c_str(), (inbox_ + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(path("/private/var/mobile/elsewhere/linked.zip").c_str(), (inbox_ + "/filelink.zip").c_str()), 0);
  ASSERT_EQ(lchown((inbox_ + "/dirlink").c_str(), kClient, kClient), 0);
  ASSERT_EQ(lchown((inbox_ + "/filelink.zip").c_str(), kClient, kClient), 0);

  struct Case {
    std::string item;
    std::string stays;  // what must still be there, not the daemon's
  };
  const std::vector<Case> cases = {
      {inbox_ + "/other.zip", inbox_ + "/other.zip"},
      {inbox_ + "/Mixed.app", inbox_ + "/Mixed.app/roots"},
      {inbox_ + "/dirlink/linked.zip", path("/private/var/mobile/elsewhere/linked.zip")},
      {inbox_ + "/filelink.zip", inbox_ + "/filelink.zip"},
      {inbox_ + "/missing.zip", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    TNErrorRef error;
    EXPECT_TRUE(client()->stageItemAtURL(URL::fileURL(c.item), kClient, &error).empty());
    EXPECT_THAT(error, HasCode(3));
    if (!c.stays.empty()) {
      EXPECT_TRUE(exists(c.stays));
      EXPECT_NE(lstatOf(c.stays).st_uid, 33u);
    }
    EXPECT_EQ(entriesIn(stagingRoot()), 0u);
  }
  EXPECT_EQ(lstatOf(inbox_ + "/Mixed.app/mine").st_uid, kClient);
  EXPECT_EQ(lstatOf(path("/private/var/mobile/elsewhere/linked.zip")).st_uid, kClient);
}

// Staging moves the item out of its folder, which only a client that may
// change that folder could do itself: the client's own item in a folder it
// cannot write is refused with code 3 and stays; in a shared folder with the
// sticky bit, which lets each user move its own items, it is staged.
TEST_F(HelperStagingTest, MovesOnlyOutOfFoldersTheAskerMayChange) {
  TN_REQUIRE_ROOT();
  struct Case {
    const char* folder;
    mode_t mode;
    bool staged;
  } cases[] = {{"/private/var/roots-only", 0755, false}, {"/private/var/shared", 01777, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string folder = path(c.folder);
    makeDir(folder);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    ownedFile(folder + "/app.zip", kClient);
    TNErrorRef error;
    URL staged = client()->stageItemAtURL(URL::fileURL(folder + "/app.zip"), kClient, &error);
    if (c.staged) {
      EXPECT_FALSE(staged.empty()) << error->description();
      EXPECT_FALSE(exists(folder + "/app.zip"));
    } else {
      EXPECT_TRUE(staged.empty());
      EXPECT_THAT(error, HasCode(3));
      EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "PackageInspectionFailed"));
      ASSERT_TRUE(exists(folder + "/app.zip"));
      EXPECT_EQ(lstatOf(folder + "/app.zip").st_uid, kClient);
      EXPECT_EQ(entriesIn(stagingRoot()), 0u);
    }
  }
}

// A request without an item is refused with code 104.
TEST_F(HelperStagingTest, MissingItemURLIsRefused) {
  TNErrorRef error;
  EXPECT_TRUE(client()->stageItemAtURL(URL(), kClient, &error).empty());
  EXPECT_THAT(error, HasCode(104));
}

// A staging root that the daemon's user cannot make (its caches folder was
// left to root) fails the staging with code 105, and the error says why,
// rather than that the temporary directory's folder is missing; the item
// stays where it was.
TEST_F(HelperStagingTest, StagingRootTheDaemonsUserCannotMakeIsTheCause) {
  TN_REQUIRE_ROOT();
  std::string caches = path("/private/var/tavrind/Library/Caches");
  std::filesystem::create_directories(caches);
  ASSERT_EQ(chmod(caches.c_str(), 0755), 0);
  ownedFile(inbox_ + "/app.zip", kClient);
  TNErrorRef error;
  EXPECT_TRUE(client()->stageItemAtURL(URL::fileURL(inbox_ + "/app.zip"), kClient, &error).empty());
  EXPECT_THAT(error, HasCode(105));
  ASSERT_TRUE(error);
  EXPECT_THAT(error->description(), ::testing::HasSubstr("The daemon's user (33) cannot make the staging root " +
                                                          stagingRoot()));
  EXPECT_THAT(error->description(), ::testing::HasSubstr("Permission denied"));
  EXPECT_TRUE(exists(inbox_ + "/app.zip"));
}

class HelperMigrationTest : public HelperProcessTest {
 protected:
  std::string oldData() const { return path("/private/var/mobile/Library/Tavrin"); }
  std::string newData() const { return path("/private/var/tavrind/Library/Tavrin"); }
  std::string oldLogs() const { return path("/private/var/mobile/Library/Logs/Tavrin"); }
  std::string newLogs() const { return path("/private/var/tavrind/Library/Logs/Tavrin"); }
  std::string archives() const { return path("/private/var/mobile/Media/ApplicationArchives"); }
  std::string marker() const { return newData() + "/RoleUserMigration.plist"; }
};

// Old data and logs move into the daemon's home and become the daemon's, the
// archives go, and the marker records the build and the time.
TEST_F(HelperMigrationTest, MovesOldContentAndWritesTheMarker) {
  TN_REQUIRE_PLIST_CODECS();
  std::filesystem::create_directories(oldData() + "/sub");
  writeFile(oldData() + "/UninstalledApplications.plist", "old list");
  writeFile(oldData() + "/sub/f", "f");
  std::filesystem::create_directories(oldLogs());
  writeFile(oldLogs() + "/tavrin.log.1", "old log");
  std::filesystem::create_directories(archives());
  std::filesystem::create_directories(path("/System/Library"));
  ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"BuildVersion", "42A100"}}),
                             path("/System/Library/SystemVersion.plist"), PlistFormat::XML, nullptr));

  TNErrorRef error;
  ASSERT_TRUE(client()->migrateMobileContentWithError(&error)) << error->description();
  EXPECT_FALSE(exists(oldData()));
  EXPECT_EQ(readFile(newData() + "/UninstalledApplications.plist"), "old list");
  EXPECT_EQ(readFile(newLogs() + "/tavrin.log.1"), "old log");
  EXPECT_FALSE(exists(oldLogs()));
  EXPECT_FALSE(exists(archives()));
  if (geteuid() == 0) {
    EXPECT_EQ(lstatOf(newData() + "/sub/f").st_uid, 33u);
    EXPECT_EQ(lstatOf(newData()).st_gid, 33u);
  }
  std::optional<PlistValue> m = PlistReadFile(marker(), nullptr, nullptr);
  ASSERT_TRUE(m && m->dictionary());
  EXPECT_EQ(*m->dictionary()->string("TNHMigrationVersionNumber"), "42A100");
  EXPECT_THAT(*m->dictionary()->string("TNHMigrationTime"), ::testing::EndsWith(" +0000"));
}

// With the daemon's data directory present, the old one stays where it is and
// the marker is written all the same.
TEST_F(HelperMigrationTest, ExistingDataDirectoryIsKept) {
  TN_REQUIRE_PLIST_CODECS();
  std::filesystem::create_directories(newData());
  writeFile(newData() + "/current", "current");
  std::filesystem::create_directories(oldData());
  writeFile(oldData() + "/stale", "stale");
  TNErrorRef error;
  ASSERT_TRUE(client()->migrateMobileContentWithError(&error)) << error->description();
  EXPECT_EQ(readFile(newData() + "/current"), "current");
  EXPECT_FALSE(exists(newData() + "/stale"));
  EXPECT_TRUE(exists(oldData() + "/stale"));
  std::optional<PlistValue> m = PlistReadFile(marker(), nullptr, nullptr);
  ASSERT_TRUE(m && m->dictionary());
  EXPECT_EQ(*m->dictionary()->string("TNHMigrationVersionNumber"), "Unknown");
}

// An old data directory that cannot be moved (here reached through a link) is
// an error, nothing of it moves and no marker is written, so that the next
// start tries again.
TEST_F(HelperMigrationTest, FailedDataMoveIsAnErrorAndWritesNoMarker) {
  std::string real = path("/private/var/mobile/RealLibrary");
  std::filesystem::create_directories(real + "/Tavrin");
  writeFile(real + "/Tavrin/data", "data");
  ASSERT_EQ(symlink(real.c_str(), path("/private/var/mobile/Library").c_str()), 0);
  TNErrorRef error;
  EXPECT_FALSE(client()->migrateMobileContentWithError(&error));
  EXPECT_THAT(error, HasCode(4));
  EXPECT_TRUE(exists(real + "/Tavrin/data"));
  EXPECT_FALSE(exists(newData()));
  EXPECT_FALSE(exists(marker()));
}

class HelperWithoutMobileUserTest : public HelperProcessTest {
 protected:
  std::string mobileUserName() const override { return "tn-no-such-user-xyz"; }
};

// With no mobile user every mobile-user operation answers 108 while the
// helper's own operations still work.
TEST_F(HelperWithoutMobileUserTest, MobileUserOperationsAnswer108) {
  TNErrorRef error;
  EXPECT_FALSE(client()->migrateSystemAppDataWithError(&error));
  EXPECT_THAT(error, HasCode(108));
  EXPECT_FALSE(client()->makeSymlinkFromAppDataContainerToBundleForIdentifier("com.example.app", &error));
  EXPECT_THAT(error, HasCode(108));
  std::optional<std::vector<TNErrorRef>> batch =
      client()->makeSymlinksFromAppDataContainersToBundlesForIdentifiers({"com.example.a", "com.example.b"}, &error);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  for (const TNErrorRef& item : *batch) EXPECT_THAT(item, HasCode(108));
  EXPECT_FALSE(client()->createSafeHarborWithIdentifier("com.example.app", 2, URL::fileURL("/tmp/h", true), &error));
  EXPECT_THAT(error, HasCode(108));
  EXPECT_FALSE(client()->createAppSnapshotWithBundleID("com.example.app", URL::fileURL("/tmp/s", true), false, false,
                                                       &error));
  EXPECT_THAT(error, HasCode(108));
  EXPECT_TRUE(client()->wipeStagingRootWithError(&error));
}

}  // namespace
}  // namespace helpertest
