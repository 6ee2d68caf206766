// The helper's hand-over of other users' trees to the daemon's user, run in
// this process so that a test can act as the tree's owner while the walk runs:
// staging against an owner that still holds descriptors into its package, and
// the re-owning of migrated content.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

// Makes a Unix-domain socket file at p.
void makeSocket(const std::string& p) {
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(p.size(), sizeof(address.sun_path));
  memcpy(address.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(sock);
}

// Migrated content changes owner in one pass that goes on past what it cannot
// change: FIFOs and sockets are re-owned like every other item, a directory
// too deep to walk counts one failure. What was not the old owner's (other
// than root's) and files with another name elsewhere keep their owner and
// count a failure each; the rest becomes the daemon's.
TEST_F(HelperOwnershipTest, MigratedContentChangesOwnerItemByItem) {
  constexpr uid_t kMobile = 501;
  constexpr uid_t kOther = 4343;
  const std::string tree = path("/tree");
  const std::string rootFile = path("/root-file");
  struct Case {
    const char* name;
    std::function<void()> make;
    uint64_t failures;
    std::vector<std::string> kept;  // items below tree that keep their owner
  };
  const std::vector<Case> cases = {
      {"a FIFO and a socket among 64 items",
       [&] {
         for (int d = 0; d < 7; ++d) {
           std::string dir = tree + "/d" + std::to_string(d);
           ownedDir(dir, kMobile);
           for (int f = 0; f < 7; ++f) ownedFile(dir + "/f" + std::to_string(f), kMobile);
         }
         ASSERT_EQ(mkfifo((tree + "/d0/fifo").c_str(), 0600), 0);
         owned(tree + "/d0/fifo", kMobile);
         makeSocket(tree + "/d3/socket");
         owned(tree + "/d3/socket", kMobile);
         ASSERT_EQ(symlink("missing", (tree + "/dangling").c_str()), 0);
         owned(tree + "/dangling", kMobile);
         for (int f = 0; f < 4; ++f) ownedFile(tree + "/g" + std::to_string(f), kMobile);
       },
       0,
       {}},
      {"a hard link to a root file and another user's file",
       [&] {
         ownedFile(rootFile, 0, 0666);
         ASSERT_EQ(link(rootFile.c_str(), (tree + "/linked").c_str()), 0);
         ownedDir(tree + "/sub", kMobile);
         ownedFile(tree + "/sub/theirs", kOther);
         ownedFile(tree + "/sub/mine", kMobile);
         ownedFile(tree + "/roots", 0);
       },
       2,
       {"/linked", "/sub/theirs"}},
      {"a branch deeper than the walk goes",
       [&] {
         std::string deep = tree + "/deep";
         ownedDir(deep, kMobile);
         for (int level = 2; level <= kTNWalkMaxDepth; ++level) {
           deep += "/d";
           ownedDir(deep, kMobile);
         }
         ownedFile(deep + "/bottom", kMobile);
         ownedFile(tree + "/beside", kMobile);
       },
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(tree);
    std::remove(rootFile.c_str());
    ownedDir(tree, kMobile);
    c.make();
    std::vector<std::string> items;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree))
      items.push_back(e.path().string().substr(tree.size()));

    ScopedLogCapture log;
    EXPECT_EQ(service_._changeOwnerTo(33, dirURL(tree)), c.failures);
    EXPECT_EQ(lstatOf(tree).st_uid, 33u);
    for (const std::string& item : items) {
      struct stat st = lstatOf(tree + item);
      // Below the deepest level the walk reads, nothing is reached.
      bool tooDeep = std::count(item.begin(), item.end(), '/') > kTNWalkMaxDepth;
      bool kept = tooDeep || std::find(c.kept.begin(), c.kept.end(), item) != c.kept.end();
      EXPECT_EQ(st.st_uid == 33u && st.st_gid == 33u, !kept) << item;
    }
    if (exists(rootFile)) {
      EXPECT_EQ(lstatOf(rootFile).st_uid, 0u);
    }
  }
}

// A walk that cannot start counts one failure and says so.
TEST_F(HelperOwnershipTest, ReowningAMissingTreeCountsOneFailure) {
  ScopedLogCapture log;
  EXPECT_EQ(service_._changeOwnerTo(33, dirURL(path("/none"))), 1u);
  EXPECT_TRUE(logHas(log, "fts_open failed for " + path("/none"))) << ::testing::PrintToString(log.messages());
  EXPECT_FALSE(logHas(log, "FTS returned error"));
}

}  // namespace
