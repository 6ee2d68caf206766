// Every walk over a tree that someone else fills, given a chain of 5,000
// directories while the process may open only a few dozen descriptors: the
// removal, the copy, the hard-link clone, the protection-class change, the
// helper's disk-usage measure, the container manager's usage, protection
// and destroy, and the ownership walk. Each one finishes its work (the
// ownership walk refuses with its own error at its depth limit) without
// recursion deep enough to end the process.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "helper/TNHFileManager.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/containers/TNDataProtectionChangeOperation.h"
#include "library/delta/delta_update.h"
#include "platform/dataprotection/DataProtection.h"
#include "platform/fileops/CopyFile.h"
#include "platform/holdara/Holdara.h"
#include "tests/DeepTreeSupport.h"
#include "tests/FileTestSupport.h"

using namespace filetest;
using namespace deeptree;

namespace {

class DeepTreeWalksTest : public TempDirTest {
 protected:
  // The container manager lets only the daemon's user (here: this process) write.
  ScopedEnvironmentVariable daemonUID_{"TAVRIN_DAEMON_UID", std::to_string(geteuid())};
};

// The class of the item name in the directory held at fd, -1 when unreadable.
int classAt(int fd, const char* name) {
  int item = openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (item < 0) return -1;
  int cls = DataProtectionGetClass(item);
  close(item);
  return cls;
}

// The deepest directory of a chain below dir and its file: both there, the
// file with the chain's content; with inode, the same file as that one.
::testing::AssertionResult deepestHoldsTheFile(const std::string& dir, ino_t inode = 0) {
  int fd = OpenAtDepth(dir, kDeepLevels);
  if (fd < 0) return ::testing::AssertionFailure() << "the chain below " << dir << " is not whole";
  struct stat st {};
  char content[8] = {};
  int file = openat(fd, "f", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool same = file >= 0 && fstat(file, &st) == 0 && read(file, content, sizeof content) == 4 &&
              std::string(content) == "deep" && (inode == 0 || st.st_ino == inode);
  if (file >= 0) close(file);
  close(fd);
  if (!same) return ::testing::AssertionFailure() << "the deepest file below " << dir << " is not the chain's";
  return ::testing::AssertionSuccess();
}

ino_t deepestFileInode(const std::string& dir) {
  int fd = OpenAtDepth(dir, kDeepLevels);
  struct stat st {};
  if (fd >= 0) (void)fstatat(fd, "f", &st, AT_SYMLINK_NOFOLLOW);
  if (fd >= 0) close(fd);
  return st.st_ino;
}

// Waits for one container-manager completion.
class Completion {
 public:
  void finish(uint64_t status) {
    std::lock_guard<std::mutex> guard(mutex_);
    status_ = status;
    done_ = true;
    changed_.notify_all();
  }
  uint64_t wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [&] { return done_; });
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  uint64_t status_ = 0;
};

TEST_F(DeepTreeWalksTest, EveryWalkTakesAChainOf5000Directories) {
  TN_REQUIRE_PLIST_CODECS();
  struct Row {
    const char* walk;
    bool inContainer;  // the chain is made in a data container's Documents
    // Runs the walk over the chain below top (with few descriptors), then
    // checks its outcome (with the usual limit).
    std::function<void(const std::string& top, const DeepTree& tree,
                       const std::shared_ptr<HDMContainer>& container)> run;
  };
  auto fm = TNFileManager::defaultManager();
  const Row rows[] = {
      {"removal", false,
       [&](const std::string& top, const DeepTree&, const std::shared_ptr<HDMContainer>&) {
         TNErrorRef error;
         {
           ScopedFewDescriptors few;
           EXPECT_TRUE(fm->removeItemAtURL(URL::fileURL(top + "/d", true), &error)) << error->description();
         }
         EXPECT_FALSE(exists(top + "/d"));
       }},
      {"copy", false,
       [&](const std::string& top, const DeepTree&, const std::shared_ptr<HDMContainer>&) {
         int copied;
         {
           ScopedFewDescriptors few;
           copied = CopyFileTree(top, path("copy"));
         }
         EXPECT_EQ(copied, 0) << strerror(errno);
         EXPECT_TRUE(deepestHoldsTheFile(path("copy")));
       }},
      {"hard-link clone", false,
       [&](const std::string& top, const DeepTree& tree, const std::shared_ptr<HDMContainer>&) {
         uint64_t usage = 0;
         bool cloned;
         {
           ScopedFewDescriptors few;
           cloned = hardlink_copy_hierarchy(top.c_str(), path("clone").c_str(), nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, &usage);
         }
         EXPECT_TRUE(cloned);
         EXPECT_TRUE(deepestHoldsTheFile(path("clone"), deepestFileInode(top)));
         EXPECT_EQ(usage, tree.fileBytes);
       }},
      {"protection-class change", false,
       [&](const std::string& top, const DeepTree&, const std::shared_ptr<HDMContainer>&) {
         auto change = TNDataProtectionChangeOperation::dataProtectionChangeOperationForURL(
             URL::fileURL(top, true), TNDataProtectionClassComplete,
             TNDataProtectionChangeTypeDirectories | TNDataProtectionChangeTypeFiles);
         bool wasLocked = true;
         TNErrorRef error;
         bool changed;
         {
           ScopedFewDescriptors few;
           changed = change->_runChangeOperationWasLocked(&wasLocked, &error);
         }
         EXPECT_TRUE(changed) << error->description();
         EXPECT_FALSE(wasLocked);
         int deepest = OpenAtDepth(top, kDeepLevels - 1);
         ASSERT_GE(deepest, 0);
         EXPECT_EQ(classAt(deepest, "d"), TNDataProtectionClassComplete);
         EXPECT_EQ(classAt(deepest, "f"), TNDataProtectionClassComplete);
         close(deepest);
       }},
      {"helper disk-usage measure", false,
       [&](const std::string& top, const DeepTree& tree, const std::shared_ptr<HDMContainer>&) {
         uint64_t usage;
         {
           ScopedFewDescriptors few;
           usage = TNHFileManager::defaultManager()->diskUsageForURL(URL::fileURL(top, true));
         }
         EXPECT_EQ(usage, tree.fileBytes);
       }},
      {"ownership walk", false,
       [&](const std::string& top, const DeepTree&, const std::shared_ptr<HDMContainer>&) {
         TNErrorRef error;
         bool walked;
         {
           ScopedFewDescriptors few(kTNWalkMaxDepth + 32);
           walked = fm->standardizeOwnershipAtURL(URL::fileURL(top, true), geteuid(), getegid(), false, false, &error);
         }
         EXPECT_FALSE(walked);
         EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
         EXPECT_THAT(error->descriptionText(), ::testing::HasSubstr(std::to_string(kTNWalkMaxDepth) + " levels"));
       }},
      {"container usage", true,
       [&](const std::string&, const DeepTree& tree, const std::shared_ptr<HDMContainer>& container) {
         TNErrorRef error;
         uint64_t usage;
         {
           ScopedFewDescriptors few;
           usage = container->diskUsageWithError(&error);
         }
         EXPECT_FALSE(error) << error->description();
         EXPECT_GE(usage, tree.fileBytes + tree.directoryBytes);
       }},
      {"container protection", true,
       [&](const std::string& top, const DeepTree&, const std::shared_ptr<HDMContainer>& container) {
         Completion done;
         {
           ScopedFewDescriptors few;
           container_set_data_protection_for_current_user(kHDMAppDataClass, container->identifier().c_str(), 1, true,
                                                          false, [&](uint64_t status) { done.finish(status); });
           EXPECT_EQ(done.wait(), static_cast<uint64_t>(kHDMStatusSuccess));
         }
         int deepest = OpenAtDepth(top, kDeepLevels);
         ASSERT_GE(deepest, 0);
         EXPECT_EQ(DataProtectionGetClass(deepest), 1);
         EXPECT_EQ(classAt(deepest, "f"), 1);
         close(deepest);
       }},
      {"container destroy", true,
       [&](const std::string&, const DeepTree&, const std::shared_ptr<HDMContainer>& container) {
         std::string where = container->url().path();
         std::string trash = TNDevicePath("/private/var/containers/Data/Application/.trash");
         {
           ScopedFewDescriptors few;
           container->destroyContainerWithCompletion(nullptr);
           HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
         }
         EXPECT_FALSE(exists(where));
         // The destroyed container's files are gone, not only moved aside.
         std::error_code ec;
         EXPECT_TRUE(!exists(trash) || std::filesystem::is_empty(trash, ec)) << "left in " << trash;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.walk);
    std::shared_ptr<HDMContainer> container;
    std::string top = path("tree");
    if (row.inContainer) {
      TNErrorRef error;
      container = HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.deep", true, nullptr, &error);
      ASSERT_TRUE(container) << error->description();
      top = container->url().path() + "/Documents";
    } else {
      makeDir(top);
    }
    DeepTree tree;
    ASSERT_TRUE(MakeDeepTree(top, kDeepLevels, &tree));
    row.run(top, tree, container);
    ASSERT_EQ(RemoveFileRecursive(dir_ + "/private", nullptr), 0);
    for (const char* made : {"tree", "copy", "clone"}) ASSERT_EQ(RemoveFileRecursive(path(made), nullptr), 0);
  }
}

}  // namespace
