// Tests of the delta-update tree copier: plain clones, manifests with every
// command, hostile manifests and destinations, and real bsdiff patches.
#include "library/delta/delta_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/TestSupport.h"
#include "tests/FileTestSupport.h"

namespace {

using filetest::readFile;
using filetest::writeFile;

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class DeltaCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = filetest::makeTempDir();
    src_ = dir_ + "/src";
    dst_ = dir_ + "/dst";
    // src: a.txt, dir/b.txt, dir/sub/c.txt, link -> a.txt, dangling -> nowhere
    mkdir(src_.c_str(), 0755);
    writeFile(src_ + "/a.txt", "alpha");
    mkdir((src_ + "/dir").c_str(), 0750);
    writeFile(src_ + "/dir/b.txt", std::string(10000, 'b'), 0600);
    mkdir((src_ + "/dir/sub").c_str(), 0755);
    writeFile(src_ + "/dir/sub/c.txt", "gamma");
    symlink("a.txt", (src_ + "/link").c_str());
    symlink("/nonexistent/target", (src_ + "/dangling").c_str());
    mkdir(dst_.c_str(), 0755);
  }
  void TearDown() override {
    chmod((src_ + "/dir").c_str(), 0755);
    filetest::removeTree(dir_);
  }

  // A manifest: header lines, then command lines as given.
  std::string manifest(const std::string& header, const std::string& commands) {
    std::string path = dir_ + "/manifest";
    writeFile(path, header + commands);
    return path;
  }
  static std::string v1(const std::string& source = "1.0 1") { return "vpkD\n1\n" + source + "\n"; }

  bool run(const std::string& manifestPath, const std::vector<std::string>* devices = nullptr,
           uint64_t* usage = nullptr, const char* hash = kHash.c_str()) {
    return hardlink_copy_hierarchy(src_.c_str(), dst_.c_str(), manifestPath.empty() ? nullptr : manifestPath.c_str(),
                                   "1.0", "1", hash, nullptr, devices, usage);
  }
  static bool sameInode(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_ino == sb.st_ino &&
           sa.st_dev == sb.st_dev;
  }
  // The bytes the source's files and links occupy (directories left out).
  uint64_t sourceUsage() const {
    uint64_t total = 0;
    for (const char* p : {"/a.txt", "/dir/b.txt", "/dir/sub/c.txt", "/link", "/dangling"}) {
      struct stat st;
      EXPECT_EQ(lstat((src_ + p).c_str(), &st), 0);
      total += uint64_t(st.st_blocks) * 512;
    }
    return total;
  }
  static bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::string dir_, src_, dst_;
};

// Without a manifest the tree is cloned by links; usage counts files and
// links (dangling too) but not directories; directory modes come back exactly.
TEST_F(DeltaCopyTest, PlainCloneLinksEverything) {
  uint64_t usage = 0;
  std::string fresh = dir_ + "/fresh";
  ASSERT_TRUE(hardlink_copy_hierarchy(src_.c_str(), fresh.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, &usage));
  EXPECT_TRUE(sameInode(src_ + "/a.txt", fresh + "/a.txt"));
  EXPECT_TRUE(sameInode(src_ + "/dir/sub/c.txt", fresh + "/dir/sub/c.txt"));
  char target[64] = {};
  ASSERT_GT(readlink((fresh + "/dangling").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "/nonexistent/target");
  EXPECT_EQ(modeOf(fresh + "/dir"), 0750u);
  EXPECT_EQ(usage, sourceUsage());
}

// A plain clone onto a file, or through a link as the destination, is refused.
TEST_F(DeltaCopyTest, PlainCloneRefusesBadDestination) {
  ScopedLogCapture logs;
  writeFile(dir_ + "/file", "x");
  EXPECT_FALSE(hardlink_copy_hierarchy(src_.c_str(), (dir_ + "/file").c_str(), nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
  EXPECT_TRUE(logs.contains("Entity exists at " + dir_ + "/file but it's not a directory"));
  symlink(dst_.c_str(), (dir_ + "/dstlink").c_str());
  EXPECT_FALSE(hardlink_copy_hierarchy(src_.c_str(), (dir_ + "/dstlink").c_str(), nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
  EXPECT_TRUE(logs.contains("Found symlink at destination path \"" + dir_ + "/dstlink\"; this is not allowed."));
}

// A plain clone into a held directory: with Copy every file is a copy with
// its content and mode, links stay links, the usage is the source's, and the
// held directory gets the source root's mode.
TEST_F(DeltaCopyTest, HeldCloneCopies) {
  int held = open(dst_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  chmod(src_.c_str(), 0750);
  uint64_t usage = 0;
  ASSERT_TRUE(hardlink_copy_hierarchy_at(src_.c_str(), held, dst_.c_str(), TNCloneFileMode::Copy, &usage));
  close(held);
  EXPECT_FALSE(sameInode(src_ + "/a.txt", dst_ + "/a.txt"));
  EXPECT_EQ(readFile(dst_ + "/dir/b.txt"), std::string(10000, 'b'));
  EXPECT_EQ(modeOf(dst_ + "/dir/b.txt"), 0600u);
  EXPECT_EQ(modeOf(dst_ + "/dir"), 0750u);
  EXPECT_EQ(modeOf(dst_), 0750u);
  char target[64] = {};
  ASSERT_GT(readlink((dst_ + "/link").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "a.txt");
  EXPECT_EQ(usage, sourceUsage());
}

// What is already in the destination never leads a clone elsewhere: a link
// where a source directory goes is refused and nothing is written through
// it; a file where a source file goes is refused and kept.
TEST_F(DeltaCopyTest, HeldCloneRefusesWhatIsInTheWay) {
  std::string elsewhere = dir_ + "/elsewhere";
  mkdir(elsewhere.c_str(), 0755);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string message;
  } cases[] = {
      {"a link for a directory", [&] { symlink(elsewhere.c_str(), (dst_ + "/dir").c_str()); },
       "Found symlink at destination path \"" + dst_ + "/dir\"; this is not allowed."},
      {"a file for a file", [&] { writeFile(dst_ + "/a.txt", "kept"); },
       "Entity with mode 0100644 exists at file location in dest path " + dst_ + "/a.txt"},
      {"a link for a file", [&] { symlink((elsewhere + "/a.txt").c_str(), (dst_ + "/a.txt").c_str()); },
       "Entity with mode 0120777 exists at file location in dest path " + dst_ + "/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    filetest::removeTree(dst_);
    mkdir(dst_.c_str(), 0755);
    c.plant();
    int held = open(dst_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ScopedLogCapture logs;
    EXPECT_FALSE(hardlink_copy_hierarchy_at(src_.c_str(), held, dst_.c_str(), TNCloneFileMode::LinkElseCopy, nullptr));
    close(held);
    EXPECT_TRUE(logs.contains(c.message));
    EXPECT_FALSE(exists(elsewhere + "/b.txt"));
    EXPECT_FALSE(exists(elsewhere + "/a.txt"));
  }
}

// A version-1 manifest with only the end marker clones the whole tree.
TEST_F(DeltaCopyTest, EndMarkerOnlyClones) {
  ASSERT_TRUE(run(manifest(v1(), "xEOF\n")));
  EXPECT_TRUE(sameInode(src_ + "/dir/b.txt", dst_ + "/dir/b.txt"));
  EXPECT_TRUE(exists(dst_ + "/link"));
}

// Header checks, each with its message, before any file is touched.
TEST_F(DeltaCopyTest, HeaderMismatchesFail) {
  struct Case {
    std::string text;
    std::vector<std::string> devices;
    bool passes;
    std::string message;
  } cases[] = {
      {v1("2.0 2") + "xEOF\n", {}, false, "Got manifest for version \"2.0 2\", but expected version \"1.0 1\""},
      {"vpkX\n1\n1.0 1\nxEOF\n", {}, false, "Stream had invalid magic: vpkX"},
      {"vpkD\n4\n1.0 1\nxEOF\n", {}, false, "Manifest had invalid version: 4; expected 1, 2, or 3"},
      {"vpkD\n1", {}, false, "Failed to read version from manifest header"},
      {"vpk", {}, false, "Failed to read magic"},
      {"vpkD\n1\n1.0", {}, false, "Failed to read manifest source version"},
      {"vpkD\n2\n1.0 1\n" + kHash.substr(0, 63) + "1\nxEOF\n", {}, false, "compare of info plist hash failed"},
      {"vpkD\n2\n1.0 1\n" + kHash + "\nxEOF\n", {}, true, ""},
      {"vpkD\n2\n1.0 1\n" + kHash.substr(0, 10), {}, false, "Failed to read stream"},
      {"vpkD\n3\n1.0 1\n" + kHash + "\nB A A\nxEOF\n", {"A", "B"}, true, ""},
      {"vpkD\n3\n1.0 1\n" + kHash + "\nA B C\nxEOF\n", {"A", "B"}, false,
       "Patch listed devices that were not in expected supported devices: (\n    C\n)"},
      {"vpkD\n3\n1.0 1\n" + kHash + "\nA\nxEOF\n", {"A", "B"}, false,
       "Expected supported devices had devices that were not in patch: (\n    B\n)"},
      {"vpkD\n3\n1.0 1\n" + kHash + "\n\nxEOF\n", {"A"}, false,
       "Existing app lists supported devices but there were none in the manifest"},
      {"vpkD\n3\n1.0 1\n" + kHash + "\n\nxEOF\n", {}, true, ""},
      {"vpkD\n3\n1.0 1\n" + kHash + "\nA \xff\nxEOF\n", {"A"}, false,
       "Failed to create patch supported devices string"},
      {"vpkD\n3\n1.0 1\n" + kHash, {"A"}, false, "Failed to read stream"},
      {"vpkD\n3\n1.0 1\n" + kHash + "\nA", {"A"}, false, "Failed to read supported devices from stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    filetest::removeTree(dst_);
    mkdir(dst_.c_str(), 0755);
    ScopedLogCapture logs;
    EXPECT_EQ(run(manifest(c.text, ""), &c.devices), c.passes);
    if (!c.passes) {
      EXPECT_TRUE(logs.contains(c.message)) << ::testing::PrintToString(logs.messages());
      EXPECT_FALSE(exists(dst_ + "/a.txt"));
    }
  }
}

// Device lists print as arrays; the exact text above depends on it, so pin
// the simple case where the expected device is absent from the patch too.
TEST_F(DeltaCopyTest, NoExpectedDevicesButPatchHasSome) {
  ScopedLogCapture logs;
  EXPECT_FALSE(run(manifest("vpkD\n3\n1.0 1\n" + kHash + "\nA\n", "xEOF\n")));
  bool found = false;
  for (const std::string& m : logs.messages())
    found |= m.rfind("Target app had no supported devices but patch did: ", 0) == 0;
  EXPECT_TRUE(found);
}

// '+' leaves out a whole directory, '-' a file and a link, '=' links as usual.
TEST_F(DeltaCopyTest, CommandsLeaveOutEntries) {
  uint64_t usage = 0;
  ASSERT_TRUE(run(manifest(v1(), "-a.txt\n=dir/b.txt\t1234\n+dir/sub\n-link\nxEOF\n"), nullptr, &usage));
  EXPECT_FALSE(exists(dst_ + "/a.txt"));
  EXPECT_TRUE(sameInode(src_ + "/dir/b.txt", dst_ + "/dir/b.txt"));
  EXPECT_FALSE(exists(dst_ + "/dir/sub"));
  EXPECT_FALSE(exists(dst_ + "/link"));
  EXPECT_TRUE(exists(dst_ + "/dangling"));
  EXPECT_GT(usage, 0u);
}

// Command lines that never match a visited entry, or are malformed, fail the
// copy; none writes outside the destination.
TEST_F(DeltaCopyTest, BadCommandsFail) {
  const std::string done = "Got done processing bundle but there were still commands remaining in manifest.";
  struct Case {
    std::string commands;
    std::string message;
  } cases[] = {
      {"-a.txtt\nxEOF\n", done},
      {"-dir/b.txt\n-a.txt\nxEOF\n", done},              // out of walk order
      {"+dir/sub\n-dir/sub/c.txt\nxEOF\n", done},        // inside a skipped directory
      {"-../outside\nxEOF\n", done},
      {"-/etc/passwd\nxEOF\n", done},
      {"^../outside\nxEOF\n", done},
      {"-a.txt\n", "Failed to read next manifest command"},
      {"-a.txt\n-dir/b.txt", "Failed to read next manifest command"},
      {"-dir/sub/c.txt\n", "Failed to read next manifest command"},
      {"=a.txt\t0\nxEOF\n", "Invalid touch time \"0\" found for path \"a.txt\""},
      {"=a.txt\n", "Failed to read arg2 of command 61"},
      {"?a.txt\nxEOF\n", "Stream had invalid command: 63"},
      {"xNOPE\n", "Got malformed EOF marker"},
      {"x", "Failed to read command from manifest"},
      {"", "Failed to read first manifest command"},
      {"-" + std::string(1100, 'a') + "\nxEOF\n", "Failed to read arg1 of command 45"},
  };
  writeFile(dir_ + "/outside", "keep");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands.substr(0, 40));
    filetest::removeTree(dst_);
    mkdir(dst_.c_str(), 0755);
    ScopedLogCapture logs;
    EXPECT_FALSE(run(manifest(v1(), c.commands)));
    EXPECT_TRUE(logs.contains(c.message)) << ::testing::PrintToString(logs.messages());
    EXPECT_EQ(readFile(dir_ + "/outside"), "keep");
  }
}

// A '^' entry is rebuilt from the installed file and a bsdiff patch at its
// place in the destination, keeping the patch's mode.
TEST_F(DeltaCopyTest, PatchCommandRebuildsChangedFile) {
  std::string changed = std::string(10000, 'b');
  changed.replace(5000, 5, "CHNG!");
  writeFile(dir_ + "/newb", changed);
  mkdir((dst_ + "/dir").c_str(), 0755);
  std::string cmd = "bsdiff '" + src_ + "/dir/b.txt' '" + dir_ + "/newb' '" + dst_ + "/dir/b.txt'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  chmod((dst_ + "/dir/b.txt").c_str(), 0640);
  ASSERT_TRUE(run(manifest(v1(), "^dir/b.txt\nxEOF\n")));
  EXPECT_EQ(readFile(dst_ + "/dir/b.txt"), changed);
  EXPECT_EQ(modeOf(dst_ + "/dir/b.txt"), 0640u);
  EXPECT_EQ(readFile(src_ + "/dir/b.txt"), std::string(10000, 'b'));
  EXPECT_EQ(modeOf(dst_ + "/dir"), 0750u);
}

// A '^' whose patch is missing or corrupt fails; a corrupt one leaves the
// patch and its temporary file, never a half-built file at the path.
TEST_F(DeltaCopyTest, PatchCommandFailures) {
  {
    ScopedLogCapture logs;
    EXPECT_FALSE(run(manifest(v1(), "^a.txt\nxEOF\n")));
    EXPECT_TRUE(logs.contains("Entity does not exist at file location in dest path " + dst_ + "/a.txt"));
  }
  writeFile(dst_ + "/a.txt", "BSDIFF40 but not really");
  ScopedLogCapture logs;
  EXPECT_FALSE(run(manifest(v1(), "^a.txt\nxEOF\n")));
  EXPECT_EQ(readFile(dst_ + "/a.txt"), "BSDIFF40 but not really");
  bool found = false;
  for (const std::string& m : logs.messages()) found |= m.rfind("patch_file failed for:\n\t" + src_ + "/a.txt", 0) == 0;
  EXPECT_TRUE(found);
}

// Links in the destination on the way to an entry are refused, and nothing
// is written through them.
TEST_F(DeltaCopyTest, LinksInDestinationAreRefused) {
  std::string outside = dir_ + "/outside";
  mkdir(outside.c_str(), 0755);
  struct Case {
    std::string linkAt;
    std::string message;
  } cases[] = {
      {"/dir", "Found symlink at destination path \"" + dst_ + "/dir\"; this is not allowed."},
      {"/a.txt", "Found symlink at destination path \"" + dst_ + "/a.txt\"; this is not allowed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linkAt);
    filetest::removeTree(dst_);
    mkdir(dst_.c_str(), 0755);
    ASSERT_EQ(symlink(outside.c_str(), (dst_ + c.linkAt).c_str()), 0);
    ScopedLogCapture logs;
    EXPECT_FALSE(run(manifest(v1(), "xEOF\n")));
    EXPECT_TRUE(logs.contains(c.message)) << ::testing::PrintToString(logs.messages());
    EXPECT_FALSE(exists(outside + "/b.txt"));
    EXPECT_FALSE(exists(outside + "/a.txt"));
  }
}

// Destination paths that climb out or pass a link on the way are refused,
// whatever their relative path holds.
TEST_F(DeltaCopyTest, DestinationPathChecks) {
  std::string outside = dir_ + "/outside";
  mkdir(outside.c_str(), 0755);
  ASSERT_EQ(symlink(outside.c_str(), (dst_ + "/via").c_str()), 0);
  mkdir((dst_ + "/real").c_str(), 0755);
  struct Case {
    std::string rel;
    bool ok;
    std::string message;
  } cases[] = {
      {"real/new", true, ""},
      {"", true, ""},
      {"via/b.txt", false, "realpath'd destpath '" + outside + "/b.txt' is different from non-realpath '" + dst_ + "/via/b.txt'"},
      {"via", false, "Found symlink at destination path \"" + dst_ + "/via\"; this is not allowed."},
      {"../outside/x", false, "realpath'd destpath '" + outside + "/x' is different from non-realpath '" + dst_ + "/../outside/x'"},
      {"real/../../outside", false, ""},
      {"real/./new", false, ""},
      {"missing/new", false, "realpath of '" + dst_ + "/missing/new' failed at element '" + dst_ + "/missing': No such file or directory"},
      {std::string(1100, 'a'), false, "Dest path '" + dst_ + "/" + std::string(1100, 'a') + "' was too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel.substr(0, 40));
    ScopedLogCapture logs;
    char out[1024];
    mode_t mode = 1;
    EXPECT_EQ(make_and_check_dest_path(dst_.c_str(), c.rel.c_str(), out, &mode), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(out), c.rel.empty() ? dst_ : dst_ + "/" + c.rel);
      EXPECT_EQ(mode, c.rel.empty() ? (S_IFDIR | 0755) : 0u);
    } else if (!c.message.empty()) {
      EXPECT_TRUE(logs.contains(c.message)) << ::testing::PrintToString(logs.messages());
    }
  }
}

// Entries already in the destination are not overwritten.
TEST_F(DeltaCopyTest, ExistingEntriesAreNotReplaced) {
  writeFile(dst_ + "/a.txt", "new from package");
  ScopedLogCapture logs;
  EXPECT_FALSE(run(manifest(v1(), "xEOF\n")));
  EXPECT_EQ(readFile(dst_ + "/a.txt"), "new from package");
  EXPECT_TRUE(logs.contains("Entity with mode 0100644 exists at file location in dest path " + dst_ + "/a.txt"));
}

// The manifest is not read through a link, and links in the source are
// copied as links, not followed.
TEST_F(DeltaCopyTest, LinksAreNeverFollowed) {
  std::string real = manifest(v1(), "xEOF\n");
  symlink(real.c_str(), (dir_ + "/manifest-link").c_str());
  ScopedLogCapture logs;
  EXPECT_FALSE(run(dir_ + "/manifest-link"));
  EXPECT_TRUE(logs.contains("Failed to open manifest " + dir_ + "/manifest-link"));

  writeFile(dir_ + "/secret", "secret");
  symlink((dir_ + "/secret").c_str(), (src_ + "/zz-out").c_str());
  ASSERT_TRUE(run(real));
  struct stat st;
  ASSERT_EQ(lstat((dst_ + "/zz-out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Across two file systems every link fails and each file is copied instead.
TEST_F(DeltaCopyTest, CopiesWhereLinksCannotBeMade) {
  std::string other = filetest::makeTempDir("/dev/shm");
  struct stat a, b;
  if (other.empty() || stat(other.c_str(), &a) != 0 || stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    filetest::removeTree(other);
    GTEST_SKIP() << "no second file system here";
  }
  std::string dest = other + "/dst";
  ASSERT_TRUE(hardlink_copy_hierarchy(src_.c_str(), dest.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr));
  EXPECT_EQ(readFile(dest + "/dir/b.txt"), std::string(10000, 'b'));
  EXPECT_EQ(modeOf(dest + "/dir/b.txt"), 0600u);
  EXPECT_FALSE(sameInode(src_ + "/a.txt", dest + "/a.txt"));
  filetest::removeTree(other);
}

// An unreadable source directory fails the walk with its error.
TEST_F(DeltaCopyTest, UnreadableSourceDirectoryFails) {
  if (filetest::runningAsRoot()) GTEST_SKIP() << "root reads every directory";
  chmod((src_ + "/dir").c_str(), 0);
  ScopedLogCapture logs;
  EXPECT_FALSE(run(manifest(v1(), "xEOF\n")));
  bool found = false;
  for (const std::string& m : logs.messages()) found |= m.rfind("FTS in hardlink_copy_hierarchy returned an error", 0) == 0;
  EXPECT_TRUE(found);
}

// The field reader stops at its buffer size and at the end of the stream.
TEST(DeltaManifestReaderTest, FieldLimits) {
  struct Case {
    std::string bytes;
    bool tab;
    size_t size;
    bool ok;
    std::string field;
  } cases[] = {
      {"abc\n", false, 4, true, "abc"},   {"abcd\n", false, 4, false, ""}, {"ab\tc\n", true, 8, true, "ab"},
      {"ab\tc\n", false, 8, true, "ab\tc"}, {"abc", false, 8, false, ""},  {"", false, 8, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    TNDeltaManifest stream;
    stream.bytes = c.bytes.data();
    stream.length = c.bytes.size();
    char buffer[16];
    EXPECT_EQ(read_string_to_terminator(&stream, c.tab, buffer, c.size), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(buffer), c.field);
    }
  }
}

}  // namespace
