// The helper's hand-over of other users' trees to the daemon's user, run in
// this process so that a test can act as the tree's owner while the walk runs:
// staging against an owner that still holds descriptors into its package, and
// the re-owning of migrated content.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "helper/TavrinHelperService.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "tests/FileTestSupport.h"

using namespace filetest;

namespace {

constexpr uid_t kClient = 4242;

class HelperOwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root: the helper changes owners and takes other users' ids";
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    // The daemon's user must be able to reach the staging root below it.
    chmod(root_.path().c_str(), 0755);
  }
  void TearDown() override {
    TNFileManager::setWalkOpenHookForTesting(nullptr);
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }
  void owned(const std::string& p, uid_t owner) { ASSERT_EQ(lchown(p.c_str(), owner, owner), 0) << p; }
  void ownedDir(const std::string& p, uid_t owner, mode_t mode = 0755) {
    makeDir(p, mode);
    chmod(p.c_str(), mode);
    owned(p, owner);
  }
  void ownedFile(const std::string& p, uid_t owner, mode_t mode = 0644) {
    writeFile(p, "data", mode);
    owned(p, owner);
  }
  // Runs work on a thread that has taken uid's identity.
  void as(uid_t uid, const std::function<void()>& work) { ASSERT_FALSE(service_._asUser(uid, work)); }

  std::string path(const std::string& devicePath) const { return root_(devicePath); }

  ScopedDeviceRoot root_;
  TavrinHelperService service_;
};

// The client's package is a directory it owns, and the client still holds
// descriptors to the package and to a subdirectory. At each point where the
// staging walk opens an item, the client tries to add hard links to a root
// file it may read and write (which the kernel allows). Whenever a link got
// in, staging is refused; the root file never changes owner or mode.
TEST_F(HelperOwnershipTest, StagingKeepsARacingHardLinkFromBeingReowned) {
  const std::string secret = path("/secret");
  const std::string inbox = path("/private/var/mobile/Media/PublicStaging");
  const std::string item = inbox + "/Pkg.app";
  int points = 0;
  for (int at = 1; at <= 40; ++at) {
    SCOPED_TRACE("links tried at walk point " + std::to_string(at));
    removeTree(path("/private"));
    ownedFile(secret, 0, 0666);
    std::filesystem::create_directories(inbox);
    owned(inbox, kClient);
    ownedDir(item, kClient);
    ownedFile(item + "/f", kClient);
    ownedDir(item + "/sub", kClient);
    ownedFile(item + "/sub/g", kClient);
    int heldTop = open(item.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int heldSub = open((item + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(heldTop, 0);
    ASSERT_GE(heldSub, 0);

    points = 0;
    int linked = 0;
    TNFileManager::setWalkOpenHookForTesting([&](const std::string&) {
      if (++points != at) return;
      as(kClient, [&] {
        linked += linkat(AT_FDCWD, secret.c_str(), heldTop, "evil", 0) == 0;
        linked += linkat(AT_FDCWD, secret.c_str(), heldSub, "evil", 0) == 0;
      });
    });
    URL staged;
    TNErrorRef error;
    service_.stageItemAtURL(URL::fileURL(item, true), PlistValue(static_cast<int64_t>(kClient)),
                            [&](URL u, TNErrorRef e) {
                              staged = u;
                              error = e;
                            });
    TNFileManager::setWalkOpenHookForTesting(nullptr);
    close(heldTop);
    close(heldSub);

    struct stat st = lstatOf(secret);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    if (linked > 0) {
      EXPECT_THAT(error, HasCode(3));
    } else {
      EXPECT_FALSE(error) << error->description();
    }
    if (points < at) break;  // every point of the walk has been tried
  }
  EXPECT_LT(points, 40) << "the walk has more points than the test tries";
}

}  // namespace
