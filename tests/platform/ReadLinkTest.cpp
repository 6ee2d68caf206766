// The link read: contents of every length a link can have come back whole,
// through a path, a directory and name, or a descriptor of the link itself;
// what is no link fails with readlinkat's error.
#include "platform/fileops/ReadLink.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <unistd.h>

#include "tests/FileTestSupport.h"

namespace {

// Every length, from one byte to the longest content symlink(2) takes, read
// three ways.
TEST(ReadLinkTest, ReadsEveryLengthWhole) {
  std::string dir = filetest::makeTempDir();
  ASSERT_FALSE(dir.empty());
  int directory = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  for (size_t length : {size_t(1), size_t(255), size_t(256), size_t(1023), size_t(1024), size_t(1025), size_t(2000),
                        size_t(PATH_MAX - 1)}) {
    SCOPED_TRACE(length);
    std::string target;
    while (target.size() < length) target += "abcdefg/";
    target.resize(length);
    std::string name = "l" + std::to_string(length);
    ASSERT_EQ(symlinkat(target.c_str(), directory, name.c_str()), 0);
    std::string content;
    ASSERT_TRUE(ReadLinkAt(AT_FDCWD, (dir + "/" + name).c_str(), &content)) << strerror(errno);
    EXPECT_EQ(content, target);
    content.clear();
    ASSERT_TRUE(ReadLinkAt(directory, name.c_str(), &content)) << strerror(errno);
    EXPECT_EQ(content, target);
    int link = openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(link, 0);
    content.clear();
    ASSERT_TRUE(ReadLinkAt(link, "", &content)) << strerror(errno);
    EXPECT_EQ(content, target);
    close(link);
  }
  close(directory);
  filetest::removeTree(dir);
}

// A file, a directory and a missing name are no links; the content is left alone.
TEST(ReadLinkTest, WhatIsNoLinkFails) {
  std::string dir = filetest::makeTempDir();
  ASSERT_FALSE(dir.empty());
  filetest::writeFile(dir + "/file", "x");
  struct Case {
    std::string path;
    int err;
  };
  for (const Case& c : {Case{dir + "/file", EINVAL}, Case{dir, EINVAL}, Case{dir + "/missing", ENOENT}}) {
    SCOPED_TRACE(c.path);
    std::string content = "untouched";
    errno = 0;
    EXPECT_FALSE(ReadLinkAt(AT_FDCWD, c.path.c_str(), &content));
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(content, "untouched");
  }
  filetest::removeTree(dir);
}

}  // namespace
