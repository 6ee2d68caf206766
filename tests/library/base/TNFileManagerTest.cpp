// The file manager on real files: removal that never follows links,
// directory creation, copies that keep metadata, moves across file systems,
// listings, links, existence, data-protection classes, store metadata and
// the bundle attributes.
#include "library/base/TNFileManager.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>

#include "library/base/TNErrors.h"
#include "platform/dataprotection/DataProtection.h"
#include "tests/FileTestSupport.h"

using namespace filetest;
using ::testing::UnorderedElementsAre;

namespace {

class TNFileManagerTest : public TempDirTest {
 protected:
  std::shared_ptr<TNFileManager> fm = TNFileManager::defaultManager();
};

// Removing a tree deletes links inside it, not what they point at.
TEST_F(TNFileManagerTest, RemoveNeverFollowsLinks) {
  makeDir(path("outside"));
  writeFile(path("outside/keep"), "keep");
  makeDir(path("tree"));
  makeDir(path("tree/sub"));
  writeFile(path("tree/sub/f"), "x");
  symlink(path("outside").c_str(), path("tree/dirlink").c_str());
  symlink(path("outside/keep").c_str(), path("tree/sub/filelink").c_str());
  TNErrorRef error;
  ASSERT_TRUE(fm->removeItemAtURL(dirURL(path("tree")), &error)) << error->description();
  EXPECT_FALSE(exists(path("tree")));
  EXPECT_EQ(readFile(path("outside/keep")), "keep");

  // A link given as the item itself is removed as a link.
  symlink(path("outside").c_str(), path("toplink").c_str());
  ASSERT_TRUE(fm->removeItemAtURL(fileURL(path("toplink")), &error));
  EXPECT_FALSE(exists(path("toplink")));
  EXPECT_TRUE(exists(path("outside/keep")));
}

// A file with a second name gets an inode of its own, with its content,
// mode and attributes, and a change of its mode then leaves the other name
// alone; a file with one name, a link and a directory stay as they are, and
// a missing item is an error.
TEST_F(TNFileManagerTest, BreakHardLinkGivesASharedFileItsOwnInode) {
  writeFile(path("installed"), "shared content", 0750);
  ASSERT_EQ(setxattr(path("installed").c_str(), "user.test", "v", 1, 0), 0);
  ASSERT_EQ(link(path("installed").c_str(), path("staged").c_str()), 0);
  writeFile(path("alone"), "alone");
  symlink("installed", path("link").c_str());
  makeDir(path("dir"));
  const ino_t installed = lstatOf(path("installed")).st_ino;

  TNErrorRef error;
  ASSERT_TRUE(fm->breakHardLinkAtURL(fileURL(path("staged")), &error)) << error->description();
  EXPECT_NE(lstatOf(path("staged")).st_ino, installed);
  EXPECT_EQ(lstatOf(path("installed")).st_ino, installed);
  EXPECT_EQ(lstatOf(path("installed")).st_nlink, 1u);
  EXPECT_EQ(readFile(path("staged")), "shared content");
  EXPECT_EQ(permissionsOf(path("staged")), 0750u);
  char value[4] = {};
  EXPECT_EQ(getxattr(path("staged").c_str(), "user.test", value, sizeof value), 1);
  ASSERT_EQ(chmod(path("staged").c_str(), 0644), 0);
  EXPECT_EQ(permissionsOf(path("installed")), 0750u);

  for (const char* item : {"alone", "link", "dir"}) {
    SCOPED_TRACE(item);
    const ino_t before = lstatOf(path(item)).st_ino;
    EXPECT_TRUE(fm->breakHardLinkAtURL(fileURL(path(item)), &error));
    EXPECT_EQ(lstatOf(path(item)).st_ino, before);
  }
  EXPECT_EQ(std::filesystem::read_symlink(path("link")).string(), "installed");
  EXPECT_FALSE(fm->breakHardLinkAtURL(fileURL(path("missing")), &error));
  EXPECT_THAT(error, HasCode(ENOENT));
  // Nothing of the temporary copies is left beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("")), std::filesystem::directory_iterator()), 5);
}

// A missing item is success; a nil URL is POSIX error 14.
TEST_F(TNFileManagerTest, RemoveMissingAndNil) {
  TNErrorRef error;
  EXPECT_TRUE(fm->removeItemAtURL(fileURL(path("nothing")), &error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(fm->removeItemAtURL(URL(), &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, 14));
  EXPECT_EQ(*error->localizedDescription(), "nil url passed to -removeItemAtURL:error:");
}

// An item that cannot be removed fails the remove with its error number.
TEST_F(TNFileManagerTest, RemoveReportsItemFailure) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to make a directory immutable";
  makeDir(path("tree"));
  writeFile(path("tree/f"), "x");
  int fd = open(path("tree").c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  flags |= FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    close(fd);
    GTEST_SKIP() << "file system has no immutable flag";
  }
  TNErrorRef error;
  EXPECT_FALSE(fm->removeItemAtURL(dirURL(path("tree")), &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, EPERM));
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_TRUE(exists(path("tree/f")));
}

// A "not found" met first (an item removed by someone else meanwhile) does
// not hide a later real failure.
TEST_F(TNFileManagerTest, RemoveNotFoundDoesNotMaskLaterFailure) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to make a directory immutable";
  makeDir(path("tree"));
  writeFile(path("tree/a"), "");
  makeDir(path("tree/b"));
  writeFile(path("tree/b/f"), "");
  int fd = open(path("tree/b").c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  ioctl(fd, FS_IOC_GETFLAGS, &flags);
  flags |= FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    close(fd);
    GTEST_SKIP() << "file system has no immutable flag";
  }
  std::string first = path("tree/a");
  RemoveFileSetItemHookForTesting([&](const std::string& p) {
    if (p == first) unlink(first.c_str());
  });
  TNErrorRef error;
  bool ok = fm->removeItemAtURL(dirURL(path("tree")), &error);
  RemoveFileSetItemHookForTesting(nullptr);
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_FALSE(ok);
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, EPERM));
}

// An existing directory is success and still gets the class; a regular file
// of that name is a failure with or without a class.
TEST_F(TNFileManagerTest, CreateDirectoryExistingItems) {
  makeDir(path("d"), 0700);
  TNErrorRef error;
  ASSERT_TRUE(fm->createDirectoryAtURL(dirURL(path("d")), false, 0755, 2, &error));
  int32_t cls = 0;
  ASSERT_TRUE(fm->dataProtectionClassOfItemAtURL(fileURL(path("d")), &cls, &error));
  EXPECT_EQ(cls, 2);
  EXPECT_EQ(permissionsOf(path("d")), 0700u) << "an existing directory keeps its mode";

  writeFile(path("f"), "x");
  for (int32_t protectionClass : {-1, 4}) {
    for (bool intermediates : {false, true}) {
      error.reset();
      EXPECT_FALSE(fm->createDirectoryAtURL(dirURL(path("f")), intermediates, 0755, protectionClass, &error))
          << "class " << protectionClass << " intermediates " << intermediates;
      EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, EEXIST));
    }
  }
}

// Intermediates are made with the mode; without intermediates a missing
// parent is ENOENT.
TEST_F(TNFileManagerTest, CreateDirectoryIntermediates) {
  TNErrorRef error;
  ASSERT_TRUE(fm->createDirectoryAtURL(dirURL(path("a/b/c")), true, 0755, 4, &error));
  EXPECT_TRUE(S_ISDIR(lstatOf(path("a/b/c")).st_mode));
  EXPECT_FALSE(fm->createDirectoryAtURL(dirURL(path("x/y")), false, 0755, &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
  EXPECT_NE(error->localizedDescription()->find("mkdir of"), std::string::npos);
}

// A copy keeps data, mode, owner, times, attributes, access and default
// ACLs, and copies links as links.
TEST_F(TNFileManagerTest, CopyKeepsMetadata) {
  makeDir(path("src"), 0750);
  makeDir(path("src/sub"), 0711);
  writeFile(path("src/sub/file"), "content", 0640);
  ASSERT_EQ(setxattr(path("src/sub/file").c_str(), "user.test", "v1", 2, 0), 0);
  ASSERT_EQ(setxattr(path("src/sub").c_str(), "user.dir", "d", 1, 0), 0);
  acl_t acl = acl_from_text("u::rw-,u:1234:r--,g::r--,m::r--,o::---");
  ASSERT_EQ(acl_set_file(path("src/sub/file").c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  acl_t def = acl_from_text("u::rwx,u:4321:r-x,g::r-x,m::r-x,o::---");
  ASSERT_EQ(acl_set_file(path("src/sub").c_str(), ACL_TYPE_DEFAULT, def), 0);
  acl_free(def);
  symlink("/nonexistent/target", path("src/link").c_str());
  struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
  utimensat(AT_FDCWD, path("src/sub/file").c_str(), times, 0);
  if (runningAsRoot()) chown(path("src/sub/file").c_str(), 1234, 5678);

  TNErrorRef error;
  ASSERT_TRUE(fm->copyItemAtURL(dirURL(path("src")), dirURL(path("dst")), &error)) << error->description();
  EXPECT_EQ(readFile(path("dst/sub/file")), "content");
  EXPECT_EQ(permissionsOf(path("dst")), 0750u);
  EXPECT_EQ(permissionsOf(path("dst/sub")), 0711u);
  struct stat st = lstatOf(path("dst/sub/file"));
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
  if (runningAsRoot()) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  char value[8] = {};
  EXPECT_EQ(getxattr(path("dst/sub/file").c_str(), "user.test", value, sizeof(value)), 2);
  EXPECT_STREQ(value, "v1");
  EXPECT_EQ(getxattr(path("dst/sub").c_str(), "user.dir", value, sizeof(value)), 1);

  acl_t copied = acl_get_file(path("dst/sub/file").c_str(), ACL_TYPE_ACCESS);
  ASSERT_TRUE(copied);
  char* text = acl_to_any_text(copied, nullptr, ',', 0);
  EXPECT_STREQ(text, "user::rw-,user:1234:r--,group::r--,mask::r--,other::---");
  acl_free(text);
  acl_free(copied);
  acl_t copiedDefault = acl_get_file(path("dst/sub").c_str(), ACL_TYPE_DEFAULT);
  ASSERT_TRUE(copiedDefault);
  EXPECT_EQ(acl_entries(copiedDefault), 5);
  acl_free(copiedDefault);

  EXPECT_TRUE(S_ISLNK(lstatOf(path("dst/link")).st_mode));
  char target[64] = {};
  readlink(path("dst/link").c_str(), target, sizeof(target) - 1);
  EXPECT_STREQ(target, "/nonexistent/target");
}

// A link standing at the destination is replaced, its target untouched.
TEST_F(TNFileManagerTest, CopyDoesNotFollowDestinationLink) {
  writeFile(path("victim"), "victim");
  writeFile(path("src"), "new");
  symlink(path("victim").c_str(), path("dst").c_str());
  TNErrorRef error;
  ASSERT_TRUE(fm->copyItemAtURL(fileURL(path("src")), fileURL(path("dst")), &error));
  EXPECT_EQ(readFile(path("victim")), "victim");
  EXPECT_TRUE(S_ISREG(lstatOf(path("dst")).st_mode));
  EXPECT_EQ(readFile(path("dst")), "new");
}

// The "if exists" forms succeed on a missing source and make nothing; the
// strict forms fail with ENOENT.
TEST_F(TNFileManagerTest, MissingSourceForms) {
  URL src = fileURL(path("missing"));
  URL dst = fileURL(path("dst"));
  TNErrorRef error;
  EXPECT_TRUE(fm->copyItemIfExistsAtURL(src, dst, &error));
  EXPECT_TRUE(fm->moveItemIfExistsAtURL(src, dst, &error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(exists(path("dst")));
  EXPECT_FALSE(fm->copyItemAtURL(src, dst, &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
  EXPECT_NE(error->localizedDescription()->find("copyfile of"), std::string::npos);
  error.reset();
  EXPECT_FALSE(fm->moveItemAtURL(src, dst, &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
  EXPECT_NE(error->localizedDescription()->find("rename of"), std::string::npos);
}

// A move to another file system ends with the destination present, with its
// metadata, and the source gone.
TEST_F(TNFileManagerTest, MoveAcrossFileSystems) {
  struct stat here {}, shm {};
  if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &here) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a second file system here";
  }
  std::string other = makeTempDir("/dev/shm");
  ASSERT_FALSE(other.empty());
  makeDir(path("tree"), 0750);
  writeFile(path("tree/f"), "payload", 0604);
  symlink("f", path("tree/l").c_str());
  bool haveXattr = setxattr(path("tree/f").c_str(), "user.k", "v", 1, 0) == 0;
  TNErrorRef error;
  ASSERT_TRUE(fm->moveItemAtURL(dirURL(path("tree")), dirURL(other + "/tree"), &error)) << error->description();
  EXPECT_FALSE(exists(path("tree")));
  EXPECT_EQ(readFile(other + "/tree/f"), "payload");
  EXPECT_EQ(permissionsOf(other + "/tree/f"), 0604u);
  EXPECT_EQ(permissionsOf(other + "/tree"), 0750u);
  EXPECT_TRUE(S_ISLNK(lstatOf(other + "/tree/l").st_mode));
  char v = 0;
  if (haveXattr) {
    EXPECT_EQ(getxattr((other + "/tree/f").c_str(), "user.k", &v, 1), 1);
  }
  removeTree(other);
}

// Listing gives every entry with its directory mark; links can be left out;
// a link at the path itself is not followed.
TEST_F(TNFileManagerTest, ListDirectory) {
  makeDir(path("d"));
  makeDir(path("d/sub"));
  writeFile(path("d/file"), "");
  symlink("sub", path("d/link").c_str());
  TNErrorRef error;
  auto all = fm->urlsForItemsInDirectoryAtURL(dirURL(path("d")), false, &error);
  ASSERT_TRUE(all);
  std::vector<std::string> shown;
  for (const URL& u : *all) shown.push_back(u.lastPathComponent() + (u.hasDirectoryPath() ? "/" : ""));
  EXPECT_THAT(shown, UnorderedElementsAre("sub/", "file", "link"));

  auto noLinks = fm->urlsForItemsInDirectoryAtURL(dirURL(path("d")), true, &error);
  ASSERT_TRUE(noLinks);
  EXPECT_EQ(noLinks->size(), 2u);

  makeDir(path("empty"));
  auto empty = fm->urlsForItemsInDirectoryAtURL(dirURL(path("empty")), true, &error);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  symlink(path("d").c_str(), path("dlink").c_str());
  EXPECT_FALSE(fm->urlsForItemsInDirectoryAtURL(dirURL(path("dlink")), false, &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ENOTDIR));  // what Linux says for O_NOFOLLOW|O_DIRECTORY
  EXPECT_FALSE(fm->urlsForItemsInDirectoryAtURL(dirURL(path("none")), false, &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
}

// Link content round-trips, a content of 2000 bytes as whole as a short one.
TEST_F(TNFileManagerTest, SymbolicLinks) {
  TNErrorRef error;
  ASSERT_TRUE(fm->createSymbolicLinkAtURL(fileURL(path("l")), fileURL("/some/where"), &error));
  EXPECT_EQ(fm->destinationOfSymbolicLinkAtURL(fileURL(path("l")), &error).path(), "/some/where");
  EXPECT_FALSE(fm->createSymbolicLinkAtURL(fileURL(path("l")), fileURL("/x"), &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, EEXIST));

  std::string longContent = "/";
  while (longContent.size() < 2000) longContent += "abcdefghi/";
  longContent.resize(2000);
  ASSERT_EQ(symlink(longContent.c_str(), path("long").c_str()), 0);
  EXPECT_EQ(fm->destinationOfSymbolicLinkAtURL(fileURL(path("long")), &error).path(), URL::fileURL(longContent).path());

  writeFile(path("plain"), "");
  EXPECT_TRUE(fm->destinationOfSymbolicLinkAtURL(fileURL(path("plain")), &error).empty());
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, EINVAL));
}

// Existence looks at the item itself; an unreadable path is neither there nor missing.
TEST_F(TNFileManagerTest, Existence) {
  writeFile(path("f"), "");
  symlink(path("nowhere").c_str(), path("dangling").c_str());
  struct Case {
    std::string name;
    bool exists;
    bool doesNotExist;
  } cases[] = {
      {"f", true, false},
      {"dangling", true, false},
      {"missing", false, true},
      {"f/below", false, false},  // ENOTDIR
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fm->itemExistsAtURL(fileURL(path(c.name))), c.exists) << c.name;
    EXPECT_EQ(fm->itemDoesNotExistAtURL(fileURL(path(c.name))), c.doesNotExist) << c.name;
  }
  TNErrorRef error;
  EXPECT_FALSE(fm->itemExistsAtURL(fileURL(path("missing")), &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
}

// Classes are read and set on the item; a refusing predicate changes
// nothing and succeeds; a locked device refuses with EPERM; links are not followed.
TEST_F(TNFileManagerTest, DataProtectionClasses) {
  writeFile(path("f"), "");
  URL f = fileURL(path("f"));
  TNErrorRef error;
  int32_t cls = -5;
  ASSERT_TRUE(fm->dataProtectionClassOfItemAtURL(f, &cls, &error));
  EXPECT_EQ(cls, kDataProtectionDefaultClass);
  ASSERT_TRUE(fm->setDataProtectionClassOfItemAtURL(f, 1, nullptr, &error));
  int32_t seen = -1;
  ASSERT_TRUE(fm->setDataProtectionClassOfItemAtURL(f, 4, [&](int32_t current) {
    seen = current;
    return false;
  }, &error));
  EXPECT_EQ(seen, 1);
  ASSERT_TRUE(fm->dataProtectionClassOfItemAtURL(f, &cls, &error));
  EXPECT_EQ(cls, 1);

  DataProtectionSetDeviceLockedForTesting(true);
  EXPECT_FALSE(fm->setDataProtectionClassOfItemAtURL(f, 4, nullptr, &error));
  DataProtectionSetDeviceLockedForTesting(false);
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, EPERM));

  symlink(path("f").c_str(), path("l").c_str());
  EXPECT_FALSE(fm->setDataProtectionClassOfItemAtURL(fileURL(path("l")), 4, nullptr, &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ELOOP));
  EXPECT_FALSE(fm->dataProtectionClassOfItemAtURL(fileURL(path("missing")), &cls, &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
}

// Without failureIsFatal a failing item does not stop the others; with it the
// capture stops at the failing item with code 24 and its legacy name.
TEST_F(TNFileManagerTest, CaptureStoreData) {
  for (bool fatal : {false, true}) {
    std::string src = path(fatal ? "src1" : "src0");
    std::string dst = path(fatal ? "dst1" : "dst0");
    makeDir(src);
    makeDir(dst);
    for (const char* name : {"Manifest.plist", "SorvelArtwork", "SorvelMetadata.plist", "GeoJSON"}) {
      writeFile(src + "/" + name, name);
    }
    // A non-empty directory in the way makes the Manifest copy fail.
    makeDir(dst + "/Manifest.plist");
    writeFile(dst + "/Manifest.plist/x", "");
    TNErrorRef error;
    bool ok = fm->captureStoreDataFromDirectory(dirURL(src), dirURL(dst), true, fatal, &error);
    EXPECT_EQ(ok, !fatal);
    for (const char* name : {"SorvelArtwork", "SorvelMetadata.plist", "GeoJSON"}) {
      EXPECT_EQ(exists(dst + "/" + name), !fatal) << name << " fatal " << fatal;
    }
    if (fatal) {
      EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 24));
      EXPECT_EQ(*error->userInfo().string(TNLegacyErrorStringKey), "ManifestCaptureFailed");
      EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, EISDIR));
    } else {
      EXPECT_FALSE(error);
    }
  }
  // A move takes the items away from the source; missing ones are no failure.
  makeDir(path("msrc"));
  makeDir(path("mdst"));
  writeFile(path("msrc/GeoJSON"), "g");
  TNErrorRef error;
  ASSERT_TRUE(fm->captureStoreDataFromDirectory(dirURL(path("msrc")), dirURL(path("mdst")), false, true, &error));
  EXPECT_FALSE(exists(path("msrc/GeoJSON")));
  EXPECT_EQ(readFile(path("mdst/GeoJSON")), "g");
}

// Store items are taken only as regular files: a link (to a file outside, or
// to nothing), a directory or a FIFO fails the item, copied or moved, with
// its legacy name, and leaves nothing at the destination; without
// failureIsFatal the other items still arrive.
TEST_F(TNFileManagerTest, CaptureStoreDataTakesRegularFilesOnly) {
  writeFile(path("secret"), "outside");
  struct Case {
    const char* what;
    std::function<void(const std::string& item)> make;
    int err;
  };
  const Case cases[] = {
      {"link to a file outside", [&](const std::string& item) { symlink(path("secret").c_str(), item.c_str()); },
       ELOOP},
      {"dangling link", [](const std::string& item) { symlink("/nonexistent", item.c_str()); }, ELOOP},
      {"directory", [&](const std::string& item) { makeDir(item); writeFile(item + "/inner", "x"); }, EINVAL},
      {"FIFO", [](const std::string& item) { mkfifo(item.c_str(), 0644); }, EINVAL},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool doCopy : {true, false}) {
      for (bool fatal : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + (doCopy ? " copied" : " moved") + (fatal ? " fatal" : ""));
        std::string src = path("s" + std::to_string(n));
        std::string dst = path("d" + std::to_string(n++));
        makeDir(src);
        makeDir(dst);
        c.make(src + "/SorvelMetadata.plist");
        writeFile(src + "/GeoJSON", "g");
        TNErrorRef error;
        bool ok = fm->captureStoreDataFromDirectory(dirURL(src), dirURL(dst), doCopy, fatal, &error);
        struct stat st {};
        EXPECT_NE(lstat((dst + "/SorvelMetadata.plist").c_str(), &st), 0);
        EXPECT_EQ(exists(dst + "/GeoJSON"), !fatal);
        if (!fatal) {
          EXPECT_TRUE(ok);
          EXPECT_FALSE(error);
          continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 24));
        EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "SorvelMetadataCaptureFailed"));
        EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, c.err));
      }
    }
  }
  EXPECT_EQ(readFile(path("secret")), "outside");
}

// The placeholder mark is exactly 4 bytes.
TEST_F(TNFileManagerTest, PlaceholderAttribute) {
  makeDir(path("b.app"));
  URL bundle = dirURL(path("b.app"));
  EXPECT_FALSE(fm->bundleAtURLIsPlaceholder(bundle));
  TNErrorRef error;
  ASSERT_TRUE(fm->markBundleAsPlaceholder(bundle, &error));
  EXPECT_TRUE(fm->bundleAtURLIsPlaceholder(bundle));
  uint64_t eight = 1;
  std::string name = TNXattrName(kTNPlaceholderAttributeName);
  ASSERT_EQ(setxattr(path("b.app").c_str(), name.c_str(), &eight, 8, 0), 0);
  EXPECT_FALSE(fm->bundleAtURLIsPlaceholder(bundle));
  EXPECT_FALSE(fm->markBundleAsPlaceholder(dirURL(path("missing.app")), &error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
  EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
}

// Install type: absent reads 0, a wrong length fails with code 4, values round-trip.
TEST_F(TNFileManagerTest, InstallTypeAttribute) {
  makeDir(path("b.app"));
  URL bundle = dirURL(path("b.app"));
  TNErrorRef error;
  EXPECT_EQ(fm->installTypeForBundle(bundle, &error), std::optional<uint64_t>(0));
  ASSERT_TRUE(fm->setInstallType(0x1122334455667788ull, bundle, &error));
  EXPECT_EQ(fm->installTypeForBundle(bundle, &error), std::optional<uint64_t>(0x1122334455667788ull));
  uint32_t four = 7;
  std::string name = TNXattrName(kTNInstallTypeAttributeName);
  ASSERT_EQ(setxattr(path("b.app").c_str(), name.c_str(), &four, 4, 0), 0);
  EXPECT_FALSE(fm->installTypeForBundle(bundle, &error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
  EXPECT_NE(error->localizedDescription()->find("returned 4 (expected 8)"), std::string::npos);
  EXPECT_FALSE(fm->installTypeForBundle(dirURL(path("missing.app")), &error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
}

// Unique install ID: a missing attribute is the POSIX no-attribute error
// (relied on to make a new one); empty IDs are refused; values round-trip.
TEST_F(TNFileManagerTest, UniqueInstallIDAttribute) {
  makeDir(path("b.app"));
  URL bundle = dirURL(path("b.app"));
  TNErrorRef error;
  EXPECT_FALSE(fm->uniqueInstallIDForBundle(bundle, &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, kErrnoNoAttribute));
  EXPECT_FALSE(fm->setUniqueInstallID("", bundle, &error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
  ASSERT_TRUE(fm->setUniqueInstallID("0123456789abcdef0123456789abcdef", bundle, &error));
  EXPECT_EQ(fm->uniqueInstallIDForBundle(bundle, &error), std::optional<std::string>("0123456789abcdef0123456789abcdef"));
  std::string longID(300, 'a');  // longer than a first read takes
  ASSERT_TRUE(fm->setUniqueInstallID(longID, bundle, &error));
  EXPECT_EQ(fm->uniqueInstallIDForBundle(bundle, &error), std::optional<std::string>(longID));
  std::string name = TNXattrName(kTNUniqueInstallIDAttributeName);
  ASSERT_EQ(setxattr(path("b.app").c_str(), name.c_str(), "", 0, 0), 0);
  EXPECT_FALSE(fm->uniqueInstallIDForBundle(bundle, &error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
}

// A temporary directory is new, private and named from the template; a
// missing parent is code 4 with the template as the path argument.
TEST_F(TNFileManagerTest, TemporaryDirectory) {
  TNErrorRef error;
  URL a = fm->createTemporaryDirectoryInDirectoryURL(dirURL(dir_), &error);
  URL b = fm->createTemporaryDirectoryInDirectoryURL(dirURL(dir_), &error);
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.hasDirectoryPath());
  EXPECT_EQ(a.lastPathComponent().rfind("temp.", 0), 0u);
  EXPECT_EQ(permissionsOf(a.path()), 0700u);
  EXPECT_TRUE(fm->createTemporaryDirectoryInDirectoryURL(dirURL(path("none")), &error).empty());
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
  EXPECT_EQ(*error->userInfo().string(TNPathArgumentErrorKey), path("none") + "/temp.XXXXXX");
  EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, ENOENT));

  // A success after a failure leaves no stale error in the caller's slot.
  ASSERT_TRUE(error);
  EXPECT_FALSE(fm->createTemporaryDirectoryInDirectoryURL(dirURL(dir_), &error).empty());
  EXPECT_FALSE(error) << error->description();
}

}  // namespace
