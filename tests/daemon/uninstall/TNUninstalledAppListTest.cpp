// The uninstalled-app list: the app-sync rule, adding and removing, the file's
// life, snapshots, and what happens to a file that cannot be read.
#include "daemon/uninstall/TNUninstalledAppList.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "library/base/TNGlobalConfiguration.h"
#include "tests/FileTestSupport.h"

using namespace filetest;

namespace {

class TNUninstalledAppListTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    TN_REQUIRE_PLIST_CODECS();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    list_ = std::make_shared<TNUninstalledAppList>();
  }
  void TearDown() override {
    list_.reset();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    TempDirTest::TearDown();
  }
  // The app-sync directory, last modified `age` seconds ago.
  void appSyncModified(time_t age) {
    std::string dir = path("var/mobile/Library/ApplicationSync");
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - age;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::string listPath() { return list_->_mapPath().path(); }

  std::shared_ptr<TNUninstalledAppList> list_;
};

// Without the app-sync directory nothing is recorded.
TEST_F(TNUninstalledAppListTest, NoAppSyncDirectoryRecordsNothing) {
  list_->addIdentifier("com.example.a");
  EXPECT_TRUE(list_->uninstalledDictionary().empty());
  EXPECT_FALSE(exists(listPath()));
}

// The rule's edge: exactly a year old is stale, a second younger is recent.
TEST_F(TNUninstalledAppListTest, AppSyncAgeBoundary) {
  appSyncModified(31536000);
  EXPECT_FALSE(TNUninstalledAppList::_ApplicationSyncDirectoryIsRecent());
  appSyncModified(31536000 - 1);
  EXPECT_TRUE(TNUninstalledAppList::_ApplicationSyncDirectoryIsRecent());
}

// Adding records a date in an XML file; adding again replaces the date;
// removing the last entry deletes the file.
TEST_F(TNUninstalledAppListTest, AddReplaceRemove) {
  appSyncModified(10);
  list_->addIdentifier("com.example.a");
  PlistDictionary first = list_->uninstalledDictionary();
  ASSERT_TRUE(first.find("com.example.a") && first.find("com.example.a")->isDate());
  ASSERT_TRUE(exists(listPath()));
  EXPECT_NE(readFile(listPath()).find("<date>"), std::string::npos);

  PlistFormat format{};
  auto onDisk = PlistReadFile(listPath(), &format, nullptr);
  ASSERT_TRUE(onDisk && onDisk->isDictionary());
  EXPECT_EQ(format, PlistFormat::XML);

  list_->addIdentifier("com.example.b");
  list_->removeIdentifiers({"com.example.absent"});
  EXPECT_EQ(list_->uninstalledDictionary().size(), 2u);
  list_->removeIdentifiers({"com.example.a", "com.example.b"});
  EXPECT_TRUE(list_->uninstalledDictionary().empty());
  EXPECT_FALSE(exists(listPath()));
}

// A snapshot does not follow later changes; a new list object reads the file.
TEST_F(TNUninstalledAppListTest, SnapshotAndPersistence) {
  appSyncModified(10);
  list_->addIdentifier("com.example.a");
  PlistDictionary snapshot = list_->uninstalledDictionary();
  list_->addIdentifier("com.example.b");
  EXPECT_EQ(snapshot.size(), 1u);
  auto reread = std::make_shared<TNUninstalledAppList>();
  EXPECT_EQ(reread->uninstalledDictionary().size(), 2u);
}

// Threads adding and removing at once: whatever order their files reach the
// disk in, the file holds the list as it ended (never an older one written
// late), and no file prepared for a list is left beside it; a list emptied
// at the end leaves no file.
TEST_F(TNUninstalledAppListTest, ConcurrentChangesLeaveTheLastList) {
  appSyncModified(10);
  constexpr int kThreads = 6, kRounds = 8;
  for (bool emptyAtEnd : {false, true}) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          std::string identifier = "com.example." + std::to_string(t) + "." + std::to_string(i);
          list_->addIdentifier(identifier);
          // Every other one goes again, some of them with the next one.
          if (i % 2 == 1) list_->removeIdentifiers({identifier, "com.example." + std::to_string(t) + ".x"});
        }
      });
    }
    for (auto& t : threads) t.join();
    PlistDictionary memory = list_->uninstalledDictionary();
    EXPECT_EQ(memory.size(), size_t(kThreads * kRounds / 2));
    if (emptyAtEnd) {
      std::vector<std::string> all;
      for (const auto& [identifier, date] : memory) all.push_back(identifier);
      list_->removeIdentifiers(all);
      EXPECT_FALSE(exists(listPath()));
    } else {
      auto onDisk = PlistReadFile(listPath(), nullptr, nullptr);
      ASSERT_TRUE(onDisk && onDisk->dictionary());
      // The file keeps dates to the second: the identifiers are compared.
      std::vector<std::string> inMemory, inFile;
      for (const auto& [identifier, date] : memory) inMemory.push_back(identifier);
      for (const auto& [identifier, date] : *onDisk->dictionary()) inFile.push_back(identifier);
      EXPECT_EQ(inFile, inMemory);
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(listPath()).parent_path(), ec))
      EXPECT_EQ(e.path().filename().string().rfind(".UninstalledApplications.plist.", 0), std::string::npos) << e.path();
  }
}

// A file holding an array reads as empty, and is moved aside rather than lost
// when the next entry is saved.
TEST_F(TNUninstalledAppListTest, UnreadableFileMovedAside) {
  appSyncModified(10);
  TNGlobalConfiguration::sharedInstance()->dataDirectory();
  ASSERT_TRUE(PlistWriteFile(PlistValue(PlistArray{"x"}), listPath(), PlistFormat::XML, nullptr));
  EXPECT_TRUE(list_->uninstalledDictionary().empty());
  list_->addIdentifier("com.example.a");
  EXPECT_TRUE(exists(listPath() + ".unreadable"));
  auto aside = PlistReadFile(listPath() + ".unreadable", nullptr, nullptr);
  ASSERT_TRUE(aside && aside->isArray());
  EXPECT_EQ(list_->uninstalledDictionary().size(), 1u);
}

// An unreadable file that cannot be moved aside (a directory holds its
// aside name) is never overwritten: the list then lives in memory only.
TEST_F(TNUninstalledAppListTest, UnreadableFileThatCannotMoveAsideIsKept) {
  appSyncModified(10);
  TNGlobalConfiguration::sharedInstance()->dataDirectory();
  writeFile(listPath(), "not a property list");
  makeDir(listPath() + ".unreadable");
  writeFile(listPath() + ".unreadable/occupied", "x");
  list_->addIdentifier("com.example.a");
  EXPECT_EQ(readFile(listPath()), "not a property list");
  EXPECT_EQ(list_->uninstalledDictionary().size(), 1u);
  list_->removeIdentifiers({"com.example.a"});
  EXPECT_EQ(readFile(listPath()), "not a property list");
  EXPECT_TRUE(list_->uninstalledDictionary().empty());
}

// At the first start after boot a stale app-sync directory drops even recent entries.
TEST_F(TNUninstalledAppListTest, PreflightDropsListWhenStale) {
  appSyncModified(10);
  list_->addIdentifier("com.example.a");
  ASSERT_TRUE(exists(listPath()));
  list_->preflightUninstalledMap();
  EXPECT_TRUE(exists(listPath()));
  appSyncModified(31536000 + 5);
  list_->preflightUninstalledMap();
  EXPECT_FALSE(exists(listPath()));
}

}  // namespace
