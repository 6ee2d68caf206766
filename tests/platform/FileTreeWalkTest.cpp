// The bounded file-tree walk: every entry once in its order at any depth
// with a few descriptors, name order across listing batches, contents left
// out on request, and a walk that cannot climb back to a moved directory.
#include "platform/fileops/FileTreeWalk.h"

#include <set>
#include <vector>

#include "tests/DeepTreeSupport.h"
#include "tests/FileTestSupport.h"

using namespace filetest;
using namespace deeptree;

namespace {

class FileTreeWalkTest : public TempDirTest {};

// The ways of walking that must visit the same entries.
struct WalkMode {
  const char* name;
  bool nameOrder;
  bool keepSmallListings;
};
const WalkMode kWalkModes[] = {
    {"listing order", false, false},
    {"name order", true, false},
    {"listing order, small listings kept", false, true},
};

// A chain far deeper than the descriptors the process may open is walked
// whole, in every mode: each directory before and after its contents, at its
// level, its file in between (a kept listing of a directory let go is dropped).
TEST_F(FileTreeWalkTest, DeepChainWithFewDescriptors) {
  DeepTree tree;
  ASSERT_TRUE(MakeDeepTree(dir_, kDeepLevels, &tree));
  for (const WalkMode& mode : kWalkModes) {
    SCOPED_TRACE(mode.name);
    FileTreeWalkOptions options;
    options.nameOrder = mode.nameOrder;
    options.keepSmallListings = mode.keepSmallListings;
    size_t preorders = 0, postorders = 0, files = 0, deepest = 0, others = 0;
    size_t expectedLevel = 0;  // of the next pre-order entry
    bool inOrder = true;
    int walked;
    {
      ScopedFewDescriptors few;
      walked = FileTreeWalk(dir_, options, [&](const FileTreeEntry& e) {
        switch (e.kind) {
          case FileTreeEntry::Kind::DirectoryPreorder:
            inOrder &= e.level == expectedLevel++;
            ++preorders;
            break;
          case FileTreeEntry::Kind::DirectoryPostorder:
            ++postorders;
            break;
          case FileTreeEntry::Kind::NonDirectory:
            inOrder &= strcmp(e.name, "f") == 0 && e.level >= 2;
            ++files;
            break;
          default:
            ++others;
        }
        deepest = std::max(deepest, e.level);
        return FileTreeAction::Continue;
      });
    }
    EXPECT_EQ(walked, 0) << strerror(errno);
    EXPECT_EQ(preorders, kDeepLevels + 1);
    EXPECT_EQ(postorders, kDeepLevels + 1);
    EXPECT_EQ(files, kDeepLevels);
    EXPECT_EQ(others, 0u);
    EXPECT_EQ(deepest, kDeepLevels + 1);
    EXPECT_TRUE(inOrder);
  }
  ScopedFewDescriptors few;
  EXPECT_EQ(RemoveFileRecursive(dir_ + "/d", nullptr), 0);
  EXPECT_FALSE(exists(dir_ + "/d"));
}

// Name order holds across the batches a large directory is read in, with
// directories among the names; the listing order gives the same entries,
// also when the rest of a listing is kept while the walk is below.
// A directory whose contents are skipped still comes after them.
TEST_F(FileTreeWalkTest, NameOrderAndSkippedContents) {
  std::set<std::string> expected;
  for (int i = 0; i < 2600; ++i) {
    std::string name = "n" + std::to_string((i * 7919) % 2600);
    if (i % 97 == 0) {
      makeDir(path(name));
      writeFile(path(name + "/inner"), "x");
    } else {
      writeFile(path(name), "");
    }
    expected.insert(name);
  }
  for (const WalkMode& mode : kWalkModes) {
    SCOPED_TRACE(mode.name);
    const bool nameOrder = mode.nameOrder;
    FileTreeWalkOptions options;
    options.nameOrder = nameOrder;
    options.keepSmallListings = mode.keepSmallListings;
    std::vector<std::string> top;
    size_t inner = 0, skippedAfter = 0;
    ASSERT_EQ(FileTreeWalk(dir_, options, [&](const FileTreeEntry& e) {
                if (e.level == 1 && e.kind != FileTreeEntry::Kind::DirectoryPostorder) top.push_back(e.name);
                if (e.level == 2) ++inner;
                if (e.level == 1 && e.kind == FileTreeEntry::Kind::DirectoryPostorder && std::string(e.name) == "n0")
                  ++skippedAfter;
                // Every directory but "n0" is entered.
                bool skip = e.kind == FileTreeEntry::Kind::DirectoryPreorder && std::string(e.name) == "n0";
                return skip ? FileTreeAction::SkipContents : FileTreeAction::Continue;
              }),
              0);
    EXPECT_EQ(std::set<std::string>(top.begin(), top.end()), expected);
    EXPECT_EQ(top.size(), expected.size()) << "each entry once";
    if (nameOrder) {
      EXPECT_TRUE(std::is_sorted(top.begin(), top.end()));
    }
    EXPECT_EQ(inner, 26u) << "27 directories, one of them skipped";
    EXPECT_EQ(skippedAfter, 1u);
  }
}

// Directories the walk lets go while it is below them, and opens again on
// its way back, go on exactly where they were: whatever was kept of their
// listings, each entry is handed out once, in every mode.
TEST_F(FileTreeWalkTest, DirectoriesLetGoGoOnWhereTheyWere) {
  const size_t levels = kFileTreeWalkHeldDirectories * 3;
  const int filesPerLevel = 12;  // some of them come after "d" in any listing order
  std::string at = dir_;
  for (size_t level = 0; level < levels; ++level) {
    for (int i = 0; i < filesPerLevel; ++i) writeFile(at + "/file" + std::to_string(i), "");
    at += "/d";
    makeDir(at);
  }
  for (const WalkMode& mode : kWalkModes) {
    SCOPED_TRACE(mode.name);
    FileTreeWalkOptions options;
    options.nameOrder = mode.nameOrder;
    options.keepSmallListings = mode.keepSmallListings;
    std::vector<int> files(levels + 2, 0), directories(levels + 2, 0);
    ASSERT_EQ(FileTreeWalk(dir_, options, [&](const FileTreeEntry& e) {
                if (e.kind == FileTreeEntry::Kind::NonDirectory) ++files[e.level];
                if (e.kind == FileTreeEntry::Kind::DirectoryPreorder) ++directories[e.level];
                return FileTreeAction::Continue;
              }),
              0)
        << strerror(errno);
    for (size_t level = 1; level <= levels; ++level) {
      EXPECT_EQ(files[level], filesPerLevel) << "level " << level;
      EXPECT_EQ(directories[level], 1) << "level " << level;
    }
  }
}

// A directory after its contents comes with its status looked at again, or,
// when not asked for, with none; before its contents it always has its own.
TEST_F(FileTreeWalkTest, StatusAfterContentsOnlyWhenAskedFor) {
  makeDir(path("a"));
  makeDir(path("a/b"));
  writeFile(path("a/b/f"), "x");
  for (bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    FileTreeWalkOptions options;
    options.postorderStatus = asked;
    size_t before = 0, after = 0;
    ASSERT_EQ(FileTreeWalk(dir_, options, [&](const FileTreeEntry& e) {
                if (e.kind == FileTreeEntry::Kind::DirectoryPreorder) before += S_ISDIR(e.status.st_mode);
                if (e.kind == FileTreeEntry::Kind::DirectoryPostorder)
                  after += asked ? S_ISDIR(e.status.st_mode) : e.status.st_mode == 0;
                return FileTreeAction::Continue;
              }),
              0);
    EXPECT_EQ(before, 3u);
    EXPECT_EQ(after, 3u);
  }
}

// A directory the walk has let go and climbs back to must be the one it
// left: moved away meanwhile, the walk ends with ESTALE instead of going on
// in whatever directory now lies above.
TEST_F(FileTreeWalkTest, MovedDirectoryEndsTheWalk) {
  DeepTree tree;
  const size_t levels = kFileTreeWalkHeldDirectories * 3;
  ASSERT_TRUE(MakeDeepTree(dir_, levels, &tree));
  std::string third = dir_ + "/d/d/d";
  bool moved = false;
  int walked = FileTreeWalk(dir_, FileTreeWalkOptions(), [&](const FileTreeEntry& e) {
    if (!moved && e.kind == FileTreeEntry::Kind::DirectoryPreorder && e.level == levels) {
      moved = rename(third.c_str(), path("moved").c_str()) == 0;
    }
    return FileTreeAction::Continue;
  });
  ASSERT_TRUE(moved);
  EXPECT_EQ(walked, -1);
  EXPECT_EQ(errno, ESTALE);
}

// A chain of held directories keeps at most its bound open and climbs back
// through every one it let go.
TEST_F(FileTreeWalkTest, HeldChainClimbsBack) {
  DeepTree tree;
  ASSERT_TRUE(MakeDeepTree(dir_, 200, &tree));
  ScopedFewDescriptors few(kFileTreeWalkHeldDirectories + 8);
  HeldDirectoryChain chain;
  ASSERT_EQ(chain.push(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), -1);
  for (size_t i = 0; i < 200; ++i) {
    int fd = openat(chain.last(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "level " << i << ": " << strerror(errno);
    ASSERT_NE(chain.push(fd), -2);
  }
  for (size_t i = 200; i > 0; --i) {
    ASSERT_TRUE(chain.pop()) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstatat(chain.last(), "d", &st, AT_SYMLINK_NOFOLLOW), 0) << "level " << i;
  }
  EXPECT_EQ(chain.size(), 1u);
}

}  // namespace
