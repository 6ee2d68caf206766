// Unpacking or moving a staged package into "extracted": the three formats,
// the bundle directory's name, an item named like the layout's own entry,
// the daemon's own attributes stripped, and the data-protection fix-up.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/install/TNKopraWrapper.h"
#include "platform/dataprotection/DataProtection.h"
#include "platform/kopra/Kopra.h"
#include "tests/ZipFixtures.h"
#include "tests/daemon/install/InstallTestSupport.h"

namespace installtest {
namespace {

using filetest::exists;
using filetest::makeDir;
using filetest::readFile;
using filetest::writeFile;

std::string classLabel(const std::string& path) {
  char digit = 0;
  return lgetxattr(path.c_str(), kDataProtectionAttribute, &digit, 1) == 1 ? std::string(1, digit) : "-";
}
void setClassLabel(const std::string& path, char digit) {
  ASSERT_EQ(lsetxattr(path.c_str(), kDataProtectionAttribute, &digit, 1, 0), 0);
}

// A zip archive is unpacked into "extracted" and then deleted; the tree keeps
// its classes.
TEST_F(InstallerTest, ZipArchiveIsUnpackedThenDeleted) {
  std::string dir = perInstallDirectory();
  std::filesystem::copy_file(zipfixtures::archive("benign-zip.zip"), dir + "/app.zip");
  ScopedLogCapture log;
  auto installer = extractedInstaller(dir + "/app.zip");
  EXPECT_EQ(installer->packageFormat(), TNPackageFormatZipArchive);
  EXPECT_EQ(readFile(dir + "/extracted/Payload/Good.app/Info.plist"), "<plist/>\n");
  EXPECT_FALSE(exists(dir + "/app.zip"));
  EXPECT_EQ(classLabel(dir + "/extracted/Payload/Good.app/Info.plist"), "-");
  EXPECT_FALSE(filetest::logHas(log, "Incoming install at"));
}

// A failed unpack is code 5 over the copier's error number; the archive and
// what was unpacked stay for the end of the run.
TEST_F(InstallerTest, FailedUnpackKeepsTheArchive) {
  std::string dir = perInstallDirectory();
  std::filesystem::copy_file(zipfixtures::archive("dotdot.zip"), dir + "/app.zip");
  ScopedLogCapture log;
  auto installer = installerFor(dir + "/app.zip");
  TNErrorRef error;
  ASSERT_TRUE(installer->_setupPackageStateWithError(&error));
  EXPECT_FALSE(installer->_extractPackageWithError(&error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 5));
  EXPECT_THAT(error, HasDescription("Could not extract archive"));
  EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "PackageExtractionFailed"));
  EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, EXDEV));
  EXPECT_THAT(error->underlyingError(), HasDescription("The entry name ../evil leaves the destination"));
  EXPECT_TRUE(exists(dir + "/app.zip"));
  EXPECT_EQ(readFile(dir + "/extracted/ok"), "ok");
  EXPECT_TRUE(filetest::logHas(log, "Failed to extract archive: Error Domain=TNInstallerErrorDomain Code=5"));
  EXPECT_TRUE(filetest::logHas(log, "KopraCopier signaled fatal error: The entry name ../evil leaves the destination"));
}

// A file that is no zip archive, or one cut short, fails with code 5 over a
// POSIX error that tells which of the two it is.
TEST_F(InstallerTest, UnreadableArchiveSaysWhy) {
  struct Case {
    const char* archive;
    int err;
    const char* reason;  // after the archive's path
  };
  const std::vector<Case> cases = {
      {"empty.zip", EINVAL, " is empty, not a zip archive"},
      {"random.zip", EINVAL, " is not a zip archive"},
      {"plain-tar.zip", EINVAL, " is not a zip archive"},
      {"truncated-central.zip", EBADMSG, " is a truncated zip archive"},
      {"truncated-data.zip", EBADMSG, " is a truncated zip archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::string dir = perInstallDirectory();
    std::string archive = dir + "/app.zip";
    std::filesystem::copy_file(zipfixtures::archive(c.archive), archive);
    TNErrorRef error;
    EXPECT_FALSE(TNKopraWrapper::extractZipArchiveAtURL(URL::fileURL(archive), URL::fileURL(dir + "/extracted", true),
                                                        &error));
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 5));
    EXPECT_THAT(error, HasDescription("Could not extract archive"));
    EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "PackageExtractionFailed"));
    ASSERT_TRUE(error && error->underlyingError());
    EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, c.err));
    EXPECT_THAT(error->underlyingError(), HasDescription(TNFormat("The file %s%s", archive.c_str(), c.reason)));
  }
}

// No copier: the step fails without an error value (the run turns that into code 1).
TEST_F(InstallerTest, NoCopierFailsWithoutAnError) {
  std::string dir = perInstallDirectory();
  std::filesystem::copy_file(zipfixtures::archive("benign-zip.zip"), dir + "/app.zip");
  auto installer = installerFor(dir + "/app.zip");
  TNErrorRef error;
  ASSERT_TRUE(installer->_setupPackageStateWithError(&error));
  ScopedLogCapture log;
  KopraSetFailCopierCreationForTesting(true);
  EXPECT_FALSE(installer->_extractPackageWithError(&error));
  KopraSetFailCopierCreationForTesting(false);
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(log.contains("Could not create copier"));
  EXPECT_TRUE(exists(dir + "/app.zip"));
}

// A bundle directory moves into "extracted" under its own name with ".app"
// unless it already ends so; a "Payload" directory becomes "extracted".
TEST_F(InstallerTest, DirectoriesMoveIntoExtracted) {
  struct Case {
    std::string item;
    bool payload;
    std::string expected;  // relative to "extracted"
  };
  const std::vector<Case> cases = {
      {"Foo", false, "Foo.app/Info.plist"},
      {"Foo.app", false, "Foo.app/Info.plist"},
      {"Foo.vpnplugin", false, "Foo.vpnplugin.app/Info.plist"},
      {"Package", true, "Payload/Foo.app/Info.plist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    std::string dir = perInstallDirectory();
    std::string item = dir + "/" + c.item;
    makeDir(item);
    if (c.payload) {
      bundle_test::WriteBundle(App("Foo.app", "com.x.foo"), item + "/Payload");
    } else {
      writeFile(item + "/Info.plist", "<plist/>");
    }
    auto installer = extractedInstaller(item);
    EXPECT_EQ(installer->packageFormat(), c.payload ? TNPackageFormatPayloadDirectory : TNPackageFormatBundleDirectory);
    EXPECT_TRUE(exists(dir + "/extracted/" + c.expected));
    EXPECT_FALSE(exists(item));
    EXPECT_EQ(filetest::permissionsOf(dir + "/extracted"), 0755u);
  }
}

// An item named "extracted", in any format, is unpacked or moved as any other.
TEST_F(InstallerTest, ItemNamedLikeTheLayoutsEntry) {
  struct Case {
    std::string kind;
    std::string expected;  // relative to "extracted"
  };
  for (const Case& c : std::vector<Case>{{"zip", "Payload/Good.app/Info.plist"},
                                         {"bundle", "extracted.app/Info.plist"},
                                         {"payload", "Payload/Foo.app/Info.plist"}}) {
    SCOPED_TRACE(c.kind);
    std::string dir = perInstallDirectory();
    std::string item = dir + "/extracted";
    if (c.kind == "zip") {
      std::filesystem::copy_file(zipfixtures::archive("benign-zip.zip"), item);
    } else if (c.kind == "bundle") {
      makeDir(item);
      writeFile(item + "/Info.plist", "<plist/>");
    } else {
      makeDir(item);
      bundle_test::WriteBundle(App("Foo.app", "com.x.foo"), item + "/Payload");
    }
    auto installer = extractedInstaller(item);
    EXPECT_TRUE(exists(dir + "/extracted/" + c.expected));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  }
}

// A failed move is code 5 with both paths over the move's error; the staged
// item stays where it was. (Here "extracted" is a file, so making it as a
// directory fails first, which is only logged.)
TEST_F(InstallerTest, FailedMoveKeepsTheItem) {
  std::string dir = perInstallDirectory();
  makeDir(dir + "/Foo.app");
  auto installer = installerFor(dir + "/Foo.app");
  TNErrorRef error;
  ASSERT_TRUE(installer->_setupPackageStateWithError(&error));
  writeFile(dir + "/extracted", "in the way");
  ScopedLogCapture log;
  EXPECT_FALSE(installer->_extractPackageWithError(&error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 5));
  EXPECT_THAT(error, HasDescription("Failed to move " + dir + "/Foo.app to " + dir + "/extracted/Foo.app"));
  EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "PackageExtractionFailed"));
  EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, ENOTDIR));
  EXPECT_TRUE(exists(dir + "/Foo.app"));
  EXPECT_TRUE(filetest::logHas(log, "Failed to make app parent directory file://" + dir + "/extracted/ : "));
}

// What arrives never carries the daemon's own marks (install ID, placeholder,
// ...), whether it was unpacked or moved; other attributes stay.
TEST_F(InstallerTest, DaemonAttributesAreStripped) {
  const std::string uniqueID = "user.com.corvane.tavrind.uniqueInstallID";
  const std::string placeholder = "user.com.corvane.tavrind.placeholder";
  {
    std::string dir = perInstallDirectory();
    std::filesystem::copy_file(zipfixtures::archive("daemon-attributes.zip"), dir + "/app.zip");
    extractedInstaller(dir + "/app.zip");
    for (const std::string& path : {dir + "/extracted/Payload/A.app", dir + "/extracted/Payload/A.app/Info.plist"})
      EXPECT_EQ(AttributeNames(path), (std::set<std::string>{"user.com.example.kept"})) << path;
  }
  {
    std::string dir = perInstallDirectory();
    std::string item = dir + "/Package";
    std::string app = bundle_test::WriteBundle(App("A.app", "com.x.a"), item + "/Payload");
    for (const std::string& path : {app, app + "/Info.plist"}) {
      ASSERT_EQ(lsetxattr(path.c_str(), uniqueID.c_str(), "chosen", 6, 0), 0);
      ASSERT_EQ(lsetxattr(path.c_str(), placeholder.c_str(), "\1\0\0\0", 4, 0), 0);
      ASSERT_EQ(lsetxattr(path.c_str(), "user.com.example.kept", "k", 1, 0), 0);
    }
    extractedInstaller(item);
    for (const std::string& path : {dir + "/extracted/Payload/A.app", dir + "/extracted/Payload/A.app/Info.plist"}) {
      std::set<std::string> names = AttributeNames(path);
      EXPECT_EQ(names.count(uniqueID), 0u) << path;
      EXPECT_EQ(names.count(placeholder), 0u) << path;
      EXPECT_EQ(names.count("user.com.example.kept"), 1u) << path;
    }
  }
}

// A package whose daemon marks cannot be removed (from an immutable file) is
// not taken: code 5 "PackageExtractionFailed", logged, over the POSIX error.
TEST_F(InstallerTest, DaemonAttributeThatCannotBeRemovedFailsTheExtraction) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable";
  std::string dir = perInstallDirectory();
  std::string item = dir + "/Package";
  std::string app = bundle_test::WriteBundle(App("A.app", "com.x.a"), item + "/Payload");
  std::string plist = app + "/Info.plist";
  ASSERT_EQ(lsetxattr(plist.c_str(), "user.com.corvane.tavrind.placeholder", "\1\0\0\0", 4, 0), 0);
  auto setImmutable = [](const std::string& path, bool on) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                ioctl(fd, FS_IOC_SETFLAGS, &(flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL)) == 0;
    if (fd >= 0) close(fd);
    return done;
  };
  if (!setImmutable(plist, true)) GTEST_SKIP() << "file system has no immutable flag";
  auto installer = installerFor(item);
  TNErrorRef error;
  ASSERT_TRUE(installer->_setupPackageStateWithError(&error));
  ScopedLogCapture log;
  bool extracted = installer->_extractPackageWithError(&error);
  std::string moved = dir + "/extracted/Payload/A.app/Info.plist";
  setImmutable(exists(moved) ? moved : plist, false);
  EXPECT_FALSE(extracted);
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 5));
  EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "PackageExtractionFailed"));
  EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, EPERM));
  EXPECT_TRUE(filetest::logHas(log, "Failed to remove the daemon's own attributes from " + dir + "/extracted"));
}

// A moved tree of class 1, 2 or 3 is set to class 4 (files and directories);
// one of class 4 is left alone.
TEST_F(InstallerTest, MovedTreeGetsClassFour) {
  for (char rootClass : {'1', '2', '3', '4', '-'}) {
    SCOPED_TRACE(std::string(1, rootClass));
    std::string dir = perInstallDirectory();
    std::string item = dir + "/Foo.app";
    makeDir(item);
    writeFile(item + "/file", "x");
    setClassLabel(item + "/file", '1');
    if (rootClass != '-') setClassLabel(item, rootClass);  // unlabelled reads as class 3
    ScopedLogCapture log;
    extractedInstaller(item);
    std::string moved = dir + "/extracted/Foo.app";
    bool changed = rootClass != '4';
    EXPECT_EQ(classLabel(moved + "/file"), changed ? "4" : "1");
    if (rootClass == '1' || rootClass == '3' || rootClass == '-') {
      EXPECT_EQ(classLabel(moved), "4");
    }
    int from = rootClass == '-' ? 3 : rootClass - '0';
    EXPECT_EQ(filetest::logHas(log, TNFormat("Incoming install at %s had class %d; changing to class 4",
                                             moved.c_str(), from)),
              changed);
  }
}

// A locked device turns the fix-up into code 55 over the POSIX error 35; an
// unreadable class is the file manager's error unchanged.
TEST_F(InstallerTest, DataProtectionFixUpFailures) {
  {
    std::string dir = perInstallDirectory();
    makeDir(dir + "/Foo.app");
    setClassLabel(dir + "/Foo.app", '1');
    auto installer = installerFor(dir + "/Foo.app");
    TNErrorRef error;
    ASSERT_TRUE(installer->_setupPackageStateWithError(&error));
    DataProtectionSetDeviceLockedForTesting(true);
    EXPECT_FALSE(installer->_extractPackageWithError(&error));
    DataProtectionSetDeviceLockedForTesting(false);
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 55));
    EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "PackageInspectionFailed"));
    ASSERT_TRUE(error->underlyingError());
    EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, 35));
    EXPECT_THAT(error->underlyingError(), HasDescription("Device was locked so changing data protection was not possible."));
    EXPECT_THAT(error, HasDescription(TNFormat("Failed to change content protection class on %s from 1 to 4: %@",
                                               (dir + "/extracted/Foo.app").c_str(), error->underlyingError())));
  }
  {
    std::string dir = perInstallDirectory();
    makeDir(dir + "/Foo.app");
    setClassLabel(dir + "/Foo.app", '9');
    auto installer = installerFor(dir + "/Foo.app");
    TNErrorRef error;
    ASSERT_TRUE(installer->_setupPackageStateWithError(&error));
    EXPECT_FALSE(installer->_extractPackageWithError(&error));
    EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, EINVAL));
  }
}

}  // namespace
}  // namespace installtest
