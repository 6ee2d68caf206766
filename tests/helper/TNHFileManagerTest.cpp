// The helper's disk-usage measure over small trees: files counted by their
// allocated blocks, a file with several links inside the tree once, links
// as the links they are, directories for nothing, unreadable parts skipped.
#include "helper/TNHFileManager.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/FileTestSupport.h"

namespace {

namespace fs = std::filesystem;
using filetest::lstatOf;
using filetest::writeFile;

uint64_t blocksOf(const std::string& path) { return static_cast<uint64_t>(lstatOf(path).st_blocks) * 512; }

class TNHFileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = filetest::makeTempDir(); }
  void TearDown() override {
    if (fs::exists(dir_ + "/t/locked")) chmod((dir_ + "/t/locked").c_str(), 0755);
    filetest::removeTree(dir_);
  }
  uint64_t measure(const std::string& path) {
    return TNHFileManager::defaultManager()->diskUsageForURL(URL::fileURL(path, true));
  }
  std::string dir_;
};

// Each tree and the figure the test adds up for it from lstat.
TEST_F(TNHFileManagerTest, MeasuresTrees) {
  struct Case {
    const char* name;
    // Builds the tree below t and answers what it should measure.
    std::function<uint64_t(const std::string& t)> build;
  };
  const std::vector<Case> cases = {
      {"nested files",
       [](const std::string& t) {
         fs::create_directories(t + "/a/b/c");
         writeFile(t + "/top", std::string(5000, 't'));
         writeFile(t + "/a/b/c/deep", std::string(70000, 'd'));
         writeFile(t + "/a/small", "s");
         return blocksOf(t + "/top") + blocksOf(t + "/a/b/c/deep") + blocksOf(t + "/a/small");
       }},
      {"two links to one file",
       [](const std::string& t) {
         fs::create_directories(t + "/x");
         writeFile(t + "/one", std::string(9000, 'o'));
         fs::create_hard_link(t + "/one", t + "/x/two");
         return blocksOf(t + "/one");
       }},
      {"empty directories",
       [](const std::string& t) {
         fs::create_directories(t + "/empty/emptier");
         return uint64_t{0};
       }},
      {"links are not followed",
       [this](const std::string& t) {
         fs::create_directories(dir_ + "/elsewhere");
         writeFile(dir_ + "/elsewhere/big", std::string(200000, 'b'));
         fs::create_directory_symlink(dir_ + "/elsewhere", t + "/dirlink");
         fs::create_symlink(dir_ + "/elsewhere/big", t + "/filelink");
         return blocksOf(t + "/dirlink") + blocksOf(t + "/filelink");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t = dir_ + "/t";
    filetest::removeTree(t);
    fs::create_directories(t);
    uint64_t expected = c.build(t);
    EXPECT_EQ(measure(t), expected);
  }
}

// What cannot be read counts for nothing and is logged; the rest is measured.
// A missing root measures 0.
TEST_F(TNHFileManagerTest, UnreadablePartsCountNothing) {
  std::string t = dir_ + "/t";
  fs::create_directories(t + "/locked");
  writeFile(t + "/locked/hidden", std::string(50000, 'h'));
  writeFile(t + "/seen", std::string(5000, 's'));
  const uint64_t seen = blocksOf(t + "/seen");
  chmod((t + "/locked").c_str(), 0);
  chmod(dir_.c_str(), 0755);
  ScopedLogCapture logs;
  if (geteuid() == 0) {
    // Root reads any directory: the measure runs in a child that is not.
    pid_t child = fork();
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      _exit(measure(t) == seen ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    EXPECT_EQ(measure(t), seen);
    EXPECT_TRUE(logs.contains("Failed to open directory " + t + "/locked : Permission denied"));
  }
  EXPECT_EQ(measure(dir_ + "/missing"), 0u);
  EXPECT_TRUE(logs.contains("Failed to open directory " + dir_ + "/missing : No such file or directory"));
}

}  // namespace
