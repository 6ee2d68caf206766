// The protection-class tree walk over real files with the per-file class
// stand-in: which items change for each change type, what is never changed,
// links and other volumes, a locked device and a failing set.
#include "library/containers/TNDataProtectionChangeOperation.h"

#include <sys/mount.h>

#include <map>

#include "library/base/TNFileManager.h"
#include "platform/dataprotection/DataProtection.h"
#include "tests/FileTestSupport.h"

using namespace filetest;

namespace {

int32_t classOf(const std::string& path) {
  int32_t c = -1;
  TNErrorRef error;
  EXPECT_TRUE(TNFileManager::defaultManager()->dataProtectionClassOfItemAtURL(fileURL(path), &c, &error)) << path;
  return c;
}

void setClass(const std::string& path, int32_t c) {
  TNErrorRef error;
  ASSERT_TRUE(TNFileManager::defaultManager()->setDataProtectionClassOfItemAtURL(fileURL(path), c, nullptr, &error))
      << path;
}

struct Outcome {
  bool called = false;
  bool wasLocked = false;
  TNErrorRef error;
};

Outcome perform(const std::vector<URL>& urls, TNDataProtectionClass c, TNDataProtectionChangeType type) {
  Outcome out;
  auto op = TNDataProtectionChangeOperation::dataProtectionChangeOperationForURLs(urls, c, type);
  op->setCompletionBlock([&](bool locked, TNErrorRef error) {
    out.called = true;
    out.wasLocked = locked;
    out.error = error;
  });
  op->performChangeOperation();
  return out;
}

class TNDataProtectionChangeOperationTest : public TempDirTest {
 protected:
  void TearDown() override {
    DataProtectionSetDeviceLockedForTesting(false);
    TempDirTest::TearDown();
  }
  // tree/ with files a (class 1), b (class 2), c (class 3), d (class 4) and
  // sub/ (class 1) holding e (class 1).
  void makeTree() {
    makeDir(path("tree"));
    makeDir(path("tree/sub"));
    for (auto [name, c] : std::map<std::string, int32_t>{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"sub/e", 1}}) {
      writeFile(path("tree/" + name), name);
      setClass(path("tree/" + name), c);
    }
    setClass(path("tree/sub"), 1);
    setClass(path("tree"), 1);
  }
  std::map<std::string, int32_t> classes() {
    std::map<std::string, int32_t> out;
    for (const char* name : {"", "sub", "a", "b", "c", "d", "sub/e"}) out[name] = classOf(path("tree/") + name);
    return out;
  }
};

// Nothing to walk: success at once, not locked, no error, callback called.
TEST_F(TNDataProtectionChangeOperationTest, MissingRootSucceedsAtOnce) {
  Outcome out = perform({fileURL(path("nothing-here"))}, 4, 3);
  EXPECT_TRUE(out.called);
  EXPECT_FALSE(out.wasLocked);
  EXPECT_EQ(out.error, nullptr);
  out = perform({}, 4, 3);
  EXPECT_TRUE(out.called);
  EXPECT_EQ(out.error, nullptr);
}

// What each change type does to directories and to files of each class; a
// file of class 2 never changes, and "never weaken" keeps every class whose
// number is lower than the target.
TEST_F(TNDataProtectionChangeOperationTest, ChangeTypesTable) {
  struct Case {
    TNDataProtectionClass newClass;
    TNDataProtectionChangeType type;
    std::map<std::string, int32_t> expected;
  };
  const Case cases[] = {
      // Files only; class 0 gives files class 3.
      {0, 2, {{"", 1}, {"sub", 1}, {"a", 3}, {"b", 2}, {"c", 3}, {"d", 3}, {"sub/e", 3}}},
      // Directories only.
      {4, 1, {{"", 4}, {"sub", 4}, {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"sub/e", 1}}},
      // Both.
      {4, 3, {{"", 4}, {"sub", 4}, {"a", 4}, {"b", 2}, {"c", 4}, {"d", 4}, {"sub/e", 4}}},
      // Files, never weakening: classes 1 and 3 are stronger than 4 and stay.
      {4, 2 | 4, {{"", 1}, {"sub", 1}, {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"sub/e", 1}}},
      // Never weakening towards class 1 raises everything but class 2.
      {1, 3 | 4, {{"", 1}, {"sub", 1}, {"a", 1}, {"b", 2}, {"c", 1}, {"d", 1}, {"sub/e", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << c.newClass << " type " << c.type);
    removeTree(path("tree"));
    makeTree();
    Outcome out = perform({dirURL(path("tree"))}, c.newClass, c.type);
    ASSERT_TRUE(out.called);
    EXPECT_EQ(out.error, nullptr);
    EXPECT_FALSE(out.wasLocked);
    EXPECT_EQ(classes(), c.expected);
  }
}

// A directory of class 2 keeps it too.
TEST_F(TNDataProtectionChangeOperationTest, DirectoryOfClassTwoIsLeftAlone) {
  makeTree();
  setClass(path("tree/sub"), 2);
  EXPECT_EQ(perform({dirURL(path("tree"))}, 4, 1).error, nullptr);
  EXPECT_EQ(classOf(path("tree/sub")), 2);
  EXPECT_EQ(classOf(path("tree")), 4);
}

// A file already of the target class is not set again: no "Setting" line for it.
TEST_F(TNDataProtectionChangeOperationTest, FileOfTargetClassIsNotSet) {
  makeTree();
  ScopedLogHandle handle(nullptr);
  ScopedLogCapture log;
  EXPECT_EQ(perform({dirURL(path("tree"))}, 4, 2).error, nullptr);
  EXPECT_TRUE(logHas(log, "Setting protection class of " + path("tree/a") + " to 4"));
  EXPECT_FALSE(logHas(log, "Setting protection class of " + path("tree/d")));
  EXPECT_FALSE(logHas(log, "Setting protection class of " + path("tree/b")));
}

// Links are passed over, not followed: the file a link points to keeps its class.
TEST_F(TNDataProtectionChangeOperationTest, LinksAreNotFollowed) {
  makeTree();
  writeFile(path("outside"), "x");
  setClass(path("outside"), 1);
  makeDir(path("outdir"));
  setClass(path("outdir"), 1);
  ASSERT_EQ(symlink(path("outside").c_str(), path("tree/link").c_str()), 0);
  ASSERT_EQ(symlink(path("outdir").c_str(), path("tree/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(path("gone").c_str(), path("tree/dangling").c_str()), 0);
  EXPECT_EQ(perform({dirURL(path("tree"))}, 4, 3).error, nullptr);
  EXPECT_EQ(classOf(path("outside")), 1);
  EXPECT_EQ(classOf(path("outdir")), 1);
  EXPECT_EQ(classOf(path("tree/a")), 4);
}

// Several roots go through one walk; a missing one is dropped.
TEST_F(TNDataProtectionChangeOperationTest, SeveralRootsWithAMissingOne) {
  makeTree();
  makeDir(path("other"));
  writeFile(path("other/f"), "f");
  setClass(path("other/f"), 1);
  writeFile(path("single"), "s");
  setClass(path("single"), 1);
  Outcome out = perform({dirURL(path("tree/sub")), fileURL(path("missing")), dirURL(path("other")),
                         fileURL(path("single"))},
                        4, 2);
  EXPECT_EQ(out.error, nullptr);
  EXPECT_EQ(classOf(path("tree/sub/e")), 4);
  EXPECT_EQ(classOf(path("other/f")), 4);
  EXPECT_EQ(classOf(path("single")), 4);
  EXPECT_EQ(classOf(path("tree/a")), 1);  // outside the roots
}

// A locked device stops the walk early and still reports success, locked YES.
TEST_F(TNDataProtectionChangeOperationTest, LockedDeviceIsSuccessWithLockedFlag) {
  makeTree();
  std::map<std::string, int32_t> before = classes();
  DataProtectionSetDeviceLockedForTesting(true);
  Outcome out = perform({dirURL(path("tree"))}, 4, 3);
  DataProtectionSetDeviceLockedForTesting(false);
  ASSERT_TRUE(out.called);
  EXPECT_TRUE(out.wasLocked);
  EXPECT_EQ(out.error, nullptr);
  EXPECT_EQ(classes(), before);

  bool locked = false;
  DataProtectionSetDeviceLockedForTesting(true);
  TNErrorRef error;
  auto op = TNDataProtectionChangeOperation::dataProtectionChangeOperationForURL(dirURL(path("tree")), 4, 3);
  EXPECT_TRUE(op->_runChangeOperationWasLocked(&locked, &error));
  EXPECT_TRUE(locked);
  EXPECT_EQ(error, nullptr);
}

// Any other failure of a set ends the walk with that POSIX error, logged at
// notice level by performChangeOperation.
TEST_F(TNDataProtectionChangeOperationTest, OtherSetFailureIsTheError) {
  makeTree();
  ScopedLogHandle handle(nullptr);
  ScopedLogCapture log;
  Outcome out = perform({dirURL(path("tree"))}, 9, 1);  // the stand-in refuses a class outside 0-4
  ASSERT_TRUE(out.called);
  EXPECT_FALSE(out.wasLocked);
  EXPECT_THAT(out.error, HasDomainAndCode(std::string(kPOSIXErrorDomain), EINVAL));
  EXPECT_TRUE(logHas(log, "Operation to update protection classes for"));
  EXPECT_TRUE(logHas(log, "to class 9 failed with error"));

  bool locked = false;
  TNErrorRef error;
  auto op = TNDataProtectionChangeOperation::dataProtectionChangeOperationForURL(dirURL(path("tree")), 9, 1);
  EXPECT_FALSE(op->_runChangeOperationWasLocked(&locked, &error));
  EXPECT_THAT(error, HasCode(EINVAL));
}

// A mount point inside the tree is not walked past (root only: it mounts a tmpfs).
TEST_F(TNDataProtectionChangeOperationTest, DoesNotCrossOntoAnotherVolume) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to mount";
  makeTree();
  makeDir(path("tree/mnt"));
  if (mount("tmpfs", path("tree/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount here";
  struct Unmount {
    std::string p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{path("tree/mnt")};
  writeFile(path("tree/mnt/inner"), "i");
  int32_t innerBefore = -1;
  TNErrorRef error;
  if (!TNFileManager::defaultManager()->dataProtectionClassOfItemAtURL(fileURL(path("tree/mnt/inner")), &innerBefore,
                                                                       &error))
    GTEST_SKIP() << "no extended attributes on tmpfs here";
  setClass(path("tree/mnt/inner"), 1);
  EXPECT_EQ(perform({dirURL(path("tree"))}, 4, 2).error, nullptr);
  EXPECT_EQ(classOf(path("tree/mnt/inner")), 1);
  EXPECT_EQ(classOf(path("tree/a")), 4);
}

}  // namespace
