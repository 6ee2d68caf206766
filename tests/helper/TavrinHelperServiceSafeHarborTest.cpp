// Safe harbors made by the helper as its own process, as the mobile user, and
// read back through the library's manager: register, list and remove; staged
// directories the mobile user does not own; a move that fails half-way.
#include <sys/stat.h>

#include "library/containers/TNSafeHarborManager.h"
#include "tests/helper/HelperProcessSupport.h"

namespace helpertest {
namespace {

using filetest::exists;
using filetest::lstatOf;
using filetest::readFile;
using filetest::writeFile;

class HelperSafeHarborTest : public HelperProcessTest {
 protected:
  void SetUp() override {
    HelperProcessTest::SetUp();
    staging_ = path("/private/var/mobile/Library/SafeHarborStaging");
    std::filesystem::create_directories(staging_);
  }

  // A staged directory of the mobile user: Info/Info.plist and Container with
  // a file, a directory tree and a link.
  void stage(const std::string& name) {
    std::string dir = staging_ + "/" + name;
    std::filesystem::create_directories(dir + "/Info");
    std::filesystem::create_directories(dir + "/Container/Documents/Inbox");
    ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"Origin", "restore"}}), dir + "/Info/Info.plist",
                               PlistFormat::Binary, nullptr));
    writeFile(dir + "/Container/Documents/Inbox/letter.txt", "dear user");
    writeFile(dir + "/Container/state.db", std::string(70000, 's'));
    ASSERT_EQ(symlink("/etc", (dir + "/Container/etc").c_str()), 0);
  }

  static std::shared_ptr<TNSafeHarborManager> manager() { return TNSafeHarborManager::defaultManager(); }

  std::string staging_;
};

// Registered through the manager, the helper makes the safe harbor as the
// mobile user from the staged items (moved, not copied), in data-container
// folders it opened to that user itself, and hands it to the daemon's user;
// the listing shows it with its value and path, and removal takes it away again.
TEST_F(HelperSafeHarborTest, RegisterListAndRemoveThroughTheHelper) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  chmod(root_.path().c_str(), 0755);
  // The folders as a daemon running as root leaves them: its own, closed to others.
  for (const std::string& d : HDMClassDirectories(kHDMAppDataClass)) std::filesystem::create_directories(d);
  stage("h1");
  giveToMobile(staging_);
  const ino_t stateInode = lstatOf(staging_ + "/h1/Container/state.db").st_ino;

  TNErrorRef error;
  ASSERT_TRUE(manager()->registerSafeHarborAtURL(URL::fileURL(staging_ + "/h1", true), {}, "com.example.restored", 2,
                                                 &error))
      << error->description();
  EXPECT_FALSE(exists(staging_ + "/h1"));

  std::optional<PlistDictionary> list = manager()->safeHarborListForType(2, &error);
  ASSERT_TRUE(list) << error->description();
  ASSERT_EQ(list->keys(), std::vector<std::string>{"com.example.restored"});
  const PlistDictionary* harbor = list->dictionary("com.example.restored");
  EXPECT_EQ(*harbor->string("Origin"), "restore");
  std::string dir = *harbor->string(kTNHarborPathKey);
  EXPECT_EQ(readFile(dir + "/Documents/Inbox/letter.txt"), "dear user");
  EXPECT_EQ(lstatOf(dir + "/state.db").st_ino, stateInode);
  EXPECT_FALSE(exists(dir + "/etc"));
  // Handed to the daemon's user, like every data container, which the daemon
  // may then remove without any other user's rights.
  for (const std::string& item : {dir, dir + "/Library/Caches", dir + "/Documents/Inbox/letter.txt"}) {
    EXPECT_EQ(lstatOf(item).st_uid, kTestDaemonUser) << item;
    EXPECT_EQ(lstatOf(item).st_gid, kTestDaemonUser) << item;
  }
  struct stat area = lstatOf(path("/private/var/containers/Data/Application/.temporary"));
  EXPECT_EQ(area.st_gid, mobileUID());  // nobody's primary group has nobody's number
  EXPECT_EQ(area.st_mode & 07777, 03775u);

  EXPECT_FALSE(manager()->registerSafeHarborAtURL(URL::fileURL(staging_ + "/h1", true), {}, "com.example.restored", 2,
                                                  &error));
  ASSERT_TRUE(manager()->removeSafeHarborWithIdentifier("com.example.restored", 2, {}, &error))
      << error->description();
  list = manager()->safeHarborListForType(2, &error);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(exists(dir));
}

// Staged directories the mobile user does not own, that hold an item of
// another user or a FIFO (which would go to the daemon's user with the safe
// harbor), or that lie outside the staging directory, are refused (25) with
// nothing taken from them.
TEST_F(HelperSafeHarborTest, StagedDirectoriesNotTheMobileUsersAreRefused) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  prepareDataContainersForMobile();
  stage("roots");
  stage("mine");
  giveToMobile(staging_ + "/mine");
  stage("mixed");
  giveToMobile(staging_ + "/mixed");
  ASSERT_EQ(lchown((staging_ + "/mixed/Container/Documents/Inbox/letter.txt").c_str(), 0, 0), 0);
  stage("fifo");
  ASSERT_EQ(mkfifo((staging_ + "/fifo/Container/Documents/pipe").c_str(), 0644), 0);
  giveToMobile(staging_ + "/fifo");
  std::string outside = path("/private/var/mobile/Library/Elsewhere");
  std::filesystem::create_directories(outside);
  std::swap(staging_, outside);
  stage("h");
  std::swap(staging_, outside);
  giveToMobile(outside);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {staging_ + "/roots", staging_ + "/roots/Container/state.db"},
      {staging_ + "/mixed", staging_ + "/mixed/Container/state.db"},
      {staging_ + "/fifo", staging_ + "/fifo/Container/state.db"},
      {outside + "/h", outside + "/h/Container/state.db"},
      {staging_ + "/../Elsewhere/h", outside + "/h/Container/state.db"},
  };
  for (const auto& [staged, kept] : cases) {
    SCOPED_TRACE(staged);
    TNErrorRef error;
    EXPECT_FALSE(manager()->registerSafeHarborAtURL(URL::fileURL(staged, true), {}, "com.example.victim", 2, &error));
    EXPECT_THAT(error, HasCode(25));
    EXPECT_EQ(readFile(kept), std::string(70000, 's'));
    EXPECT_FALSE(HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.victim", false, nullptr, nullptr));
  }
}

// An item the mobile user cannot move (a directory it may not write, whose
// move to another parent the kernel refuses) fails the creation with 21;
// every item already moved is back in the staged directory, and no
// container is left.
TEST_F(HelperSafeHarborTest, FailedMoveGivesTheMovedItemsBack) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  prepareDataContainersForMobile();
  stage("h");
  std::string container = staging_ + "/h/Container";
  for (int i = 0; i < 6; ++i) writeFile(container + "/item" + std::to_string(i), std::string(100 + i, 'x'));
  std::filesystem::create_directories(container + "/Fixed/sub");
  giveToMobile(staging_);
  ASSERT_EQ(chmod((container + "/Fixed").c_str(), 0555), 0);

  TNErrorRef error;
  EXPECT_FALSE(manager()->registerSafeHarborAtURL(URL::fileURL(staging_ + "/h", true), {}, "com.example.half", 2,
                                                  &error));
  EXPECT_THAT(error, HasCode(21));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(readFile(container + "/item" + std::to_string(i)), std::string(100 + i, 'x')) << i;
  EXPECT_EQ(readFile(container + "/Documents/Inbox/letter.txt"), "dear user");
  EXPECT_EQ(readFile(container + "/state.db"), std::string(70000, 's'));
  EXPECT_TRUE(exists(container + "/Fixed/sub"));
  EXPECT_FALSE(HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.half", false, nullptr, nullptr));
  chmod((container + "/Fixed").c_str(), 0755);
}

}  // namespace
}  // namespace helpertest
