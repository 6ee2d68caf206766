// The atomic write in two steps: until the commit the old content stays and
// readers see nothing new; the commit puts the whole new content in place;
// a write prepared and never committed leaves no file behind.
#include "platform/fileops/AtomicWrite.h"

#include <sys/stat.h>

#include <filesystem>

#include "tests/FileTestSupport.h"

namespace {

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWriteTest, PreparedWriteShowsOnlyWhenCommitted) {
  std::string dir = filetest::makeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/record.plist";
  ASSERT_TRUE(WriteFileAtomically(path, "old", 3, 0644, nullptr));
  {
    PreparedFileWrite write;
    TNErrorRef error;
    ASSERT_TRUE(write.prepare(path, "new content", 11, 0600, &error));
    EXPECT_EQ(filetest::readFile(path), "old");
    ASSERT_TRUE(write.commit(&error));
    EXPECT_EQ(filetest::readFile(path), "new content");
    EXPECT_EQ(filetest::lstatOf(path).st_mode & 07777, 0600u);
    // A second commit has nothing to put in place.
    EXPECT_FALSE(write.commit(&error));
    EXPECT_EQ(filetest::readFile(path), "new content");
  }
  {
    PreparedFileWrite abandoned;
    ASSERT_TRUE(abandoned.prepare(path, "never", 5, 0644, nullptr, AtomicWriteFlush::NoFlush));
  }
  EXPECT_EQ(filetest::readFile(path), "new content");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"record.plist"});
  // A write into a directory that is not there fails and makes nothing.
  PreparedFileWrite nowhere;
  TNErrorRef error;
  EXPECT_FALSE(nowhere.prepare(dir + "/missing/x", "x", 1, 0644, &error));
  EXPECT_TRUE(error);
  EXPECT_TRUE(FlushFileAt(path, nullptr));
  EXPECT_FALSE(FlushFileAt(dir + "/missing", nullptr));
  filetest::removeTree(dir);
}

// A write prepared in a directory that then moves (a container made live
// while a value is being written) is removed from where the directory went
// when it is dropped, and committed there when it is not.
TEST(AtomicWriteTest, PreparedWriteFollowsItsDirectory) {
  std::string dir = filetest::makeTempDir();
  ASSERT_FALSE(dir.empty());
  for (bool committed : {false, true}) {
    const std::string before = dir + "/before", after = dir + "/after";
    ASSERT_TRUE(std::filesystem::create_directory(before));
    ASSERT_TRUE(WriteFileAtomically(before + "/record", "old", 3, 0644, nullptr));
    {
      PreparedFileWrite write;
      ASSERT_TRUE(write.prepare(before + "/record", "new", 3, 0644, nullptr));
      ASSERT_EQ(rename(before.c_str(), after.c_str()), 0);
      if (committed) {
        TNErrorRef error;
        ASSERT_TRUE(write.commit(&error)) << error->description();
        EXPECT_EQ(filetest::readFile(after + "/record"), "new");
      }
    }
    EXPECT_EQ(filetest::readFile(after + "/record"), committed ? "new" : "old");
    EXPECT_EQ(namesIn(after), std::vector<std::string>{"record"}) << committed;
    filetest::removeTree(after);
  }
  filetest::removeTree(dir);
}

}  // namespace
