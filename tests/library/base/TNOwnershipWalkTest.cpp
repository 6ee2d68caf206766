// The ownership walk and the path-containment test: link cases in a table
// (the two-link escape included), owners and modes, ACL removal, special
// files, and a link swapped in while the walk runs.
#include "library/base/TNOwnershipWalk.h"

#include <filesystem>

#include <acl/libacl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "tests/FileTestSupport.h"

using namespace filetest;

namespace {

class TNOwnershipWalkTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    base_ = path("base");
    makeDir(base_);
  }
  void TearDown() override {
    TNFileManager::setWalkOpenHookForTesting(nullptr);
    TempDirTest::TearDown();
  }
  void link(const std::string& content, const std::string& at) {
    ASSERT_EQ(symlink(content.c_str(), (base_ + "/" + at).c_str()), 0) << at;
  }
  bool walk(bool validateSymlinks, bool removeACLs, TNErrorRef* error) {
    struct stat st = lstatOf(base_);
    return fm->standardizeOwnershipAtURL(dirURL(base_), st.st_uid, st.st_gid, validateSymlinks, removeACLs, error);
  }
  std::shared_ptr<TNFileManager> fm = TNFileManager::defaultManager();
  std::string base_;
};

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Each link in its own tree, judged by the containment test and by the walk.
TEST_F(TNOwnershipWalkTest, LinkCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // content, location
    std::string checked;                                     // the link judged
    bool inside;
  };
  const std::vector<Case> cases = {
      {"sibling inside the root", {{"../b", "a/l"}}, "a/l", true},
      {"top-level link out of the root", {{"../x", "l"}}, "l", false},
      {"absolute link", {{"/etc", "a/l"}}, "a/l", false},
      {"absolute link to inside", {{"BASE/b", "a/l"}}, "a/l", false},
      {"dangling link to a new name inside", {{"newname", "a/l"}}, "a/l", true},
      {"link to the root itself", {{"..", "a/l"}}, "a/l", true},
      {"link to the root's parent", {{"../..", "a/l"}}, "a/l", false},
      // Each passes a text count on its own; together they climb out.
      {"two-link escape", {{"../..", "a/c/l1"}, {"a/c/l1/..", "l2"}}, "l2", false},
      // A link that resolves shallower than its text, then missing names and "..".
      {"climb through a link and missing names",
       {{"..", "a/up"}, {"a/up/missing/../../..", "l3"}},
       "l3",
       false},
      {"through an inside link, staying inside", {{"c", "a/down"}, {"a/down/../b", "l4"}}, "l4", true},
      // Judged by the whole content, not by its first 1,024 bytes.
      {"longer than 1,024 bytes, climbing out after them", {{repeat("d/", 520) + repeat("../", 530) + "x", "l5"}},
       "l5", false},
      {"longer than 1,024 bytes, staying inside", {{repeat("./", 600) + "b", "l6"}}, "l6", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(base_);
    makeDir(base_);
    makeDir(base_ + "/a");
    makeDir(base_ + "/a/c");
    writeFile(base_ + "/b", "b");
    for (const auto& [content, at] : c.links) {
      std::string text = content;
      if (text.rfind("BASE", 0) == 0) text = base_ + text.substr(4);
      link(text, at);
    }
    URL real = fm->realPathForURL(fileURL(base_ + "/" + c.checked), dirURL(base_));
    EXPECT_EQ(!real.empty(), c.inside) << real.path();
    TNErrorRef error;
    bool walked = walk(true, false, &error);
    if (c.inside) {
      EXPECT_TRUE(walked) << (error ? error->description() : "");
    } else {
      EXPECT_FALSE(walked);
      EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 70));
      if (error) {
        const PlistValue* legacy = error->userInfo().find(TNLegacyErrorStringKey);
        ASSERT_TRUE(legacy);
        EXPECT_EQ(legacy->int64Value(), 70);
      }
    }
  }
}

// Plain paths: equal to the base, below it, in a sibling whose name only
// starts like the base, with "..", outside the prefix, nil.
TEST_F(TNOwnershipWalkTest, PlainContainment) {
  makeDir(path("ab"));
  makeDir(path("abc"));
  writeFile(path("abc/d"), "");
  writeFile(path("ab/e"), "");
  makeDir(base_ + "/sub");
  symlink(path("abc").c_str(), (base_ + "/out").c_str());
  struct Case {
    std::string child;
    std::string base;
    bool inside;
  } cases[] = {
      {path("ab"), path("ab"), true},
      {path("ab/e"), path("ab"), true},
      {path("ab/not-yet/deeper"), path("ab"), true},
      {path("abc/d"), path("ab"), false},
      {path("ab/../abc/d"), path("ab"), false},
      {path("xyz"), path("ab"), false},
      {base_ + "/out/d", base_, false},  // a directory link on the way leads out
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!fm->realPathForURL(fileURL(c.child), dirURL(c.base)).empty(), c.inside) << c.child;
  }
  EXPECT_TRUE(fm->realPathForURL(URL(), dirURL(path("ab"))).empty());
  EXPECT_TRUE(fm->realPathForURL(fileURL(path("ab")), URL()).empty());
  EXPECT_EQ(fm->realPathForURL(fileURL(path("ab/e")), dirURL(path("ab"))).path(), path("ab/e"));
}

// A child and base spelled with and without a leading "/private" match.
TEST_F(TNOwnershipWalkTest, PrivatePrefixPairings) {
  std::string var = makeTempDir("/var/tmp");
  ASSERT_FALSE(var.empty());
  writeFile(var + "/y", "");
  EXPECT_FALSE(fm->realPathForURL(fileURL("/private" + var + "/y"), dirURL(var)).empty());
  EXPECT_FALSE(fm->realPathForURL(fileURL(var + "/y"), dirURL("/private" + var)).empty());
  removeTree(var);
}

// The depth walk: ".." lowers, names raise, "." and "/" leave it; going
// below the start fails, ending at it passes.
TEST_F(TNOwnershipWalkTest, DepthWalk) {
  struct Case {
    const char* path;
    uint32_t start;
    bool ok;
    uint32_t end;
  } cases[] = {
      {"/a/../b", 2, true, 3}, {"//../x", 2, false, 0}, {"a/./b/", 0, true, 2},
      {"a/..", 1, true, 1},    {"..", 0, false, 0},     {"a/../../a", 3, false, 0},
  };
  for (const Case& c : cases) {
    std::string p = c.path;
    uint32_t end = 99;
    EXPECT_EQ(fm->_validateSymlink(&p, c.start, &end), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(end, c.end) << c.path;
    }
  }
  EXPECT_FALSE(fm->_validateSymlink(nullptr, 0, nullptr));
}

// Lexical folding keeps a path at or below "/".
TEST_F(TNOwnershipWalkTest, LexicalNormalization) {
  EXPECT_EQ(TNLexicallyNormalizedPath("/r/a/missing/../../x"), "/r/x");
  EXPECT_EQ(TNLexicallyNormalizedPath("/r/../../.."), "/");
  EXPECT_EQ(TNLexicallyNormalizedPath("/r/./a/"), "/r/a");
}

// Modes become 0755 and 0644 (set-id bits dropped); an item already right is
// not touched; owners become the given ones.
TEST_F(TNOwnershipWalkTest, OwnersAndModes) {
  makeDir(base_ + "/d", 0700);
  writeFile(base_ + "/d/suid", "", 04755);
  writeFile(base_ + "/ok", "", 0644);
  link("ok", "l");
  struct stat before = lstatOf(base_ + "/ok");
  uint32_t uid = lstatOf(base_).st_uid, gid = lstatOf(base_).st_gid;
  if (runningAsRoot()) {
    uid = 1234;
    gid = 4321;
    chown((base_ + "/ok").c_str(), uid, gid);
    before = lstatOf(base_ + "/ok");
  }
  TNErrorRef error;
  ASSERT_TRUE(fm->standardizeOwnershipAtURL(dirURL(base_), uid, gid, true, false, &error));
  EXPECT_EQ(permissionsOf(base_ + "/d"), 0755u);
  EXPECT_EQ(permissionsOf(base_ + "/d/suid"), 0644u);
  struct stat after = lstatOf(base_ + "/ok");
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  if (runningAsRoot()) {
    for (const char* item : {"", "/d", "/d/suid", "/l"}) {
      struct stat st = lstatOf(base_ + item);
      EXPECT_EQ(st.st_uid, 1234u) << item;
      EXPECT_EQ(st.st_gid, 4321u) << item;
    }
  }
}

// An entry whose owner and mode cannot change is logged and the walk goes on.
TEST_F(TNOwnershipWalkTest, UnchangeableEntryIsLoggedNotFatal) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to set the immutable flag";
  writeFile(base_ + "/frozen", "", 0600);
  writeFile(base_ + "/z", "", 0600);
  int fd = open((base_ + "/frozen").c_str(), O_RDONLY);
  int flags = 0;
  ioctl(fd, FS_IOC_GETFLAGS, &flags);
  flags |= FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    close(fd);
    GTEST_SKIP() << "no immutable flag here";
  }
  ScopedLogCapture log;
  TNErrorRef error;
  bool ok = fm->standardizeOwnershipAtURL(dirURL(base_), 1234, 1234, false, false, &error);
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(logHas(log, "Could not chown"));
  EXPECT_TRUE(logHas(log, "Could not chmod"));
  EXPECT_EQ(lstatOf(base_ + "/z").st_uid, 1234u);
}

// removeACLs leaves files with the minimal ACL and directories without a default ACL.
TEST_F(TNOwnershipWalkTest, RemovesAccessAndDefaultACLs) {
  makeDir(base_ + "/d");
  writeFile(base_ + "/d/f", "");
  acl_t acl = acl_from_text("u::rw-,u:1234:rw-,g::r--,m::rw-,o::r--");
  ASSERT_EQ(acl_set_file((base_ + "/d/f").c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  acl_t def = acl_from_text("u::rwx,u:1234:r-x,g::r-x,m::r-x,o::r-x");
  ASSERT_EQ(acl_set_file((base_ + "/d").c_str(), ACL_TYPE_DEFAULT, def), 0);
  acl_free(def);
  TNErrorRef error;
  ASSERT_TRUE(walk(false, true, &error)) << error->description();
  acl_t now = acl_get_file((base_ + "/d/f").c_str(), ACL_TYPE_ACCESS);
  EXPECT_EQ(acl_equiv_mode(now, nullptr), 0) << "extended entries remain";
  acl_free(now);
  acl_t nowDefault = acl_get_file((base_ + "/d").c_str(), ACL_TYPE_DEFAULT);
  EXPECT_EQ(acl_entries(nowDefault), 0);
  acl_free(nowDefault);
  EXPECT_EQ(permissionsOf(base_ + "/d/f"), 0644u);

  // The path form clears them as well.
  acl = acl_from_text("u::rw-,u:1234:rw-,g::r--,m::rw-,o::r--");
  ASSERT_EQ(acl_set_file((base_ + "/d/f").c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  ASSERT_TRUE(fm->_removeACLAtPath((base_ + "/d/f").c_str(), false, &error));
  now = acl_get_file((base_ + "/d/f").c_str(), ACL_TYPE_ACCESS);
  EXPECT_EQ(acl_equiv_mode(now, nullptr), 0);
  acl_free(now);
  EXPECT_FALSE(fm->_removeACLAtPath((base_ + "/none").c_str(), true, &error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
  EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
}

// A FIFO, a socket or a device node in the tree stops the walk without being
// opened (opening the FIFO would block, the device could act).
TEST_F(TNOwnershipWalkTest, RefusesSpecialFiles) {
  enum Kind { kFifo, kSocket, kDevice };
  for (Kind kind : {kFifo, kSocket, kDevice}) {
    SCOPED_TRACE(kind);
    removeTree(base_);
    makeDir(base_);
    std::string item = base_ + "/special";
    if (kind == kFifo) {
      ASSERT_EQ(mkfifo(item.c_str(), 0600), 0);
    } else if (kind == kSocket) {
      int sock = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(item.size(), sizeof(address.sun_path));
      memcpy(address.sun_path, item.c_str(), item.size() + 1);
      ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
      close(sock);
      chmod(item.c_str(), 0600);
    } else {
      if (!runningAsRoot()) continue;
      ASSERT_EQ(mknod(item.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }
    TNErrorRef error;
    EXPECT_FALSE(walk(false, true, &error));
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
    EXPECT_EQ(permissionsOf(item), 0600u);
  }
}

// A missing root is a POSIX walk error.
TEST_F(TNOwnershipWalkTest, MissingRoot) {
  TNErrorRef error;
  EXPECT_FALSE(fm->standardizeOwnershipAtURL(dirURL(path("none")), 0, 0, true, false, &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
}

// A directory swapped for a link to outside just before the walk opens it is
// met as a link: refused with validateSymlinks, and never followed without.
TEST_F(TNOwnershipWalkTest, LinkSwappedInBeforeOpen) {
  std::string outside = path("outside");
  makeDir(outside, 0700);
  writeFile(outside + "/secret", "s", 0600);
  for (bool validate : {true, false}) {
    SCOPED_TRACE(validate ? "validating links" : "not validating links");
    removeTree(base_);
    makeDir(base_);
    makeDir(base_ + "/victim", 0700);
    std::string victim = base_ + "/victim";
    TNFileManager::setWalkOpenHookForTesting([&](const std::string& p) {
      if (p != victim) return;
      rename(victim.c_str(), (base_ + "/moved").c_str());
      symlink(outside.c_str(), victim.c_str());
    });
    TNErrorRef error;
    bool ok = walk(validate, true, &error);
    TNFileManager::setWalkOpenHookForTesting(nullptr);
    if (validate) {
      EXPECT_FALSE(ok);
      EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 70));
    } else {
      EXPECT_TRUE(ok);
    }
    EXPECT_EQ(permissionsOf(outside), 0700u);
    EXPECT_EQ(permissionsOf(outside + "/secret"), 0600u);
  }
}

// A directory moved away and replaced by a link after the walk opened it: the
// walk goes on inside the directory it holds and never reaches outside.
TEST_F(TNOwnershipWalkTest, LinkSwappedInAfterOpen) {
  std::string outside = path("outside");
  makeDir(outside, 0700);
  writeFile(outside + "/inner", "s", 0600);
  makeDir(base_ + "/victim", 0700);
  writeFile(base_ + "/victim/inner", "", 0600);
  std::string victim = base_ + "/victim";
  TNFileManager::setWalkOpenHookForTesting([&](const std::string& p) {
    if (p != victim + "/inner") return;
    rename(victim.c_str(), path("moved").c_str());
    symlink(outside.c_str(), victim.c_str());
  });
  TNErrorRef error;
  EXPECT_TRUE(walk(false, false, &error)) << (error ? error->description() : "");
  EXPECT_EQ(permissionsOf(outside), 0700u);
  EXPECT_EQ(permissionsOf(outside + "/inner"), 0600u);
  EXPECT_EQ(permissionsOf(path("moved/inner")), 0644u) << "the held directory was walked";
}

// Descriptors open in this process now.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// The process's descriptor limit lowered for one scope.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(size_t limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(limit, saved_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_ {};
};

// A chain of depth directories "d/d/.../d" below dir and a file in the last,
// one level further down.
void makeChain(const std::string& dir, int depth) {
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int file = openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  close(file);
  close(fd);
}

// A deep tree costs the walk one descriptor per level, so a tree within the
// depth limit walks with little more than its depth in free descriptors; a
// deeper one is refused with its own error long before the descriptors run out.
TEST_F(TNOwnershipWalkTest, DeepTreesCostOneDescriptorPerLevelUpToALimit) {
  ASSERT_LT(200, kTNWalkMaxDepth);
  struct Case {
    int depth;
    bool walks;
  } cases[] = {{200, true}, {kTNWalkMaxDepth - 1, true}, {kTNWalkMaxDepth, false}, {600, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    removeTree(base_);
    makeDir(base_);
    makeChain(base_, c.depth);
    int directories = 0;
    TNErrorRef error;
    bool walked;
    {
      ScopedDescriptorLimit limit(openDescriptors() + static_cast<size_t>(c.depth) + 16);
      walked = fm->_traverseDirectory(dirURL(base_), &error, [&](const TNWalkEntry& e, TNErrorRef*) {
        directories += e.kind == TNWalkEntry::Kind::DirectoryPreorder;
        return true;
      });
    }
    if (c.walks) {
      EXPECT_TRUE(walked) << error->description();
      EXPECT_EQ(directories, c.depth + 1);
    } else {
      EXPECT_FALSE(walked);
      EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
      EXPECT_THAT(error->descriptionText(), ::testing::HasSubstr(std::to_string(kTNWalkMaxDepth) + " levels"));
    }
  }
}

// The walk hands out directories before and after their contents, links as links.
TEST_F(TNOwnershipWalkTest, TraversalOrder) {
  makeDir(base_ + "/d");
  writeFile(base_ + "/d/f", "");
  link("d", "l");
  std::vector<std::string> seen;
  TNErrorRef error;
  ASSERT_TRUE(fm->_traverseDirectory(dirURL(base_), &error, [&](const TNWalkEntry& e, TNErrorRef*) {
    const char* kinds[] = {"pre", "post", "file", "link"};
    seen.push_back(std::string(kinds[static_cast<int>(e.kind)]) + ":" + e.path.substr(base_.size()) + ":" +
                   std::to_string(e.level));
    return true;
  }));
  std::vector<std::string> dFirst = {"pre::0", "pre:/d:1", "file:/d/f:2", "post:/d:1", "link:/l:1", "post::0"};
  std::vector<std::string> lFirst = {"pre::0", "link:/l:1", "pre:/d:1", "file:/d/f:2", "post:/d:1", "post::0"};
  EXPECT_TRUE(seen == dFirst || seen == lFirst) << ::testing::PrintToString(seen);

  // A refusing callback ends the walk with its error.
  EXPECT_FALSE(fm->_traverseDirectory(dirURL(base_), &error, [](const TNWalkEntry&, TNErrorRef* e) {
    *e = TNError::posix(EIO);
    return false;
  }));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, EIO));
}

}  // namespace
