// Working out the package format of a staged item, and the inspection failures.
#include <sys/stat.h>

#include "tests/daemon/install/InstallTestSupport.h"

namespace installtest {
namespace {

using filetest::makeDir;
using filetest::writeFile;

constexpr const char* kIncomplete = "user.com.corvane.drossel.incomplete_extraction";

// Each kind of staged item gets its format, or its error with the message,
// "LegacyErrorString" and path the inspection gives; a non-zip file passes
// as format 1 after its log lines.
TEST_F(InstallerTest, InspectionTable) {
  struct Case {
    std::string name;
    std::function<void(const std::string& item)> make;
    TNPackageFormat format;  // 0: fails
    std::string message;     // the error's, or a log line; "%s" is the item's path
    std::string legacy = {};
  };
  const std::vector<Case> cases = {
      {"zip", [](const std::string& p) { writeFile(p, std::string("PK\3\4rest of an archive")); }, 1, ""},
      {"text", [](const std::string& p) { writeFile(p, "This is no archive"); }, 1,
       "File starts with 0x54686973; expected 0x504b0304"},
      {"text-second-line", [](const std::string& p) { writeFile(p, "This is no archive"); }, 1,
       "Archive at %s doesn't appear to be a zip archive"},
      {"short", [](const std::string& p) { writeFile(p, "PK"); }, 1, "Failed to read 4 bytes (got 2) from start of %s : "},
      {"empty", [](const std::string& p) { writeFile(p, ""); }, 0,
       "Archive we've been requested to install at %s is 0 bytes. That can't be a valid vpk.", "PackageExtractionFailed"},
      {"Bundle", [](const std::string& p) { makeDir(p); }, 2, ""},
      {"payload-dir", [](const std::string& p) { makeDir(p); makeDir(p + "/Payload"); }, 3, ""},
      {"payload-file", [](const std::string& p) { makeDir(p); writeFile(p + "/Payload", "x"); }, 3, ""},
      {"payload-link", [](const std::string& p) { makeDir(p); symlink("nowhere", (p + "/Payload").c_str()); }, 3, ""},
      {"link", [](const std::string& p) { symlink("/etc", p.c_str()); }, 0, "Unrecognized package file type 0120777"},
      {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0644); chmod(p.c_str(), 0644); }, 0,
       "Unrecognized package file type 010644"},
      {"incomplete-file", [](const std::string& p) {
         writeFile(p, "PK\3\4");
         lsetxattr(p.c_str(), kIncomplete, "1", 1, 0);
       }, 0, "Archive we've been requested to install at %s is an incomplete download.", "PackageInspectionFailed"},
      {"incomplete-dir-large-value", [](const std::string& p) {
         makeDir(p);
         std::string value(100, 'x');
         lsetxattr(p.c_str(), kIncomplete, value.data(), value.size(), 0);
       }, 0, "Archive we've been requested to install at %s is an incomplete download.", "PackageInspectionFailed"},
      {"incomplete-empty-value", [](const std::string& p) {
         makeDir(p);
         lsetxattr(p.c_str(), kIncomplete, "", 0, 0);
       }, 0, "Archive we've been requested to install at %s is an incomplete download.", "PackageInspectionFailed"},
      {"missing", [](const std::string&) {}, 0, "Can't stat %s: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = perInstallDirectory();
    std::string item = dir + "/" + c.name;
    c.make(item);
    std::string expected = c.message;
    if (size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, item);
    ScopedLogCapture log;
    auto installer = installerFor(item);
    TNErrorRef error;
    bool ok = installer->_setupPackageStateWithError(&error);
    if (c.format == 0) {
      ASSERT_FALSE(ok);
      EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 3));
      EXPECT_THAT(error, HasDescription(expected));
      EXPECT_THAT(error, HasUserInfoString("PathArgument", item));
      if (!c.legacy.empty()) {
        EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", c.legacy));
      } else {
        EXPECT_EQ(error->userInfo().find("LegacyErrorString"), nullptr);
      }
      if (c.name == "missing") {
        EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
      }
      continue;
    }
    ASSERT_TRUE(ok) << error->description();
    EXPECT_EQ(installer->packageFormat(), c.format);
    EXPECT_EQ(installer->stagingRoot().path(), dir);
    EXPECT_EQ(installer->stagingURL().path(), dir + "/extracted");
    EXPECT_TRUE(installer->stagingURL().hasDirectoryPath());
    if (!expected.empty()) {
      EXPECT_TRUE(filetest::logHas(log, expected)) << expected;
    }
    if (c.name == "zip") {
      EXPECT_FALSE(filetest::logHasLevelAtMost(log, kSyslaneLevelError));
    }
  }
}

// The incomplete-download mark is looked for on the item itself, never
// through a link: a link to a marked item is only an unknown kind.
TEST_F(InstallerTest, IncompleteMarkIsNotFollowedThroughALink) {
  std::string dir = perInstallDirectory();
  writeFile(dir + "/marked", "PK\3\4");
  ASSERT_EQ(lsetxattr((dir + "/marked").c_str(), kIncomplete, "1", 1, 0), 0);
  ASSERT_EQ(symlink("marked", (dir + "/link").c_str()), 0);
  TNErrorRef error;
  EXPECT_FALSE(installerFor(dir + "/link")->_setupPackageStateWithError(&error));
  EXPECT_THAT(error, HasDescription("Unrecognized package file type 0120777"));
}

}  // namespace
}  // namespace installtest
