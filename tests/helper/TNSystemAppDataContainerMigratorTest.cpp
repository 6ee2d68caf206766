// The system-app data migrator in this process over real old per-app
// directories and built-in apps signed for the test: a full migration moves
// every file byte for byte; each kind of old directory is migrated, kept or
// deleted as it should be (the attribute, not the app link, names the app),
// and nothing is deleted on a read error, an oversized attribute, an unknown
// identifier or a built-in map that could not be built.
#include "helper/TNSystemAppDataContainerMigrator.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/holdara/Holdara.h"
#include "tests/FileTestSupport.h"
#include "tests/helper/BuiltInAppSupport.h"
#include "tests/helper/TreeSupport.h"

namespace {

namespace fs = std::filesystem;
using filetest::exists;
using filetest::readFile;
using filetest::writeFile;

using helpertest::randomBytes;
using helpertest::treeOf;

class TNSystemAppDataContainerMigratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KSV_REQUIRE_FIXTURES();
    TN_REQUIRE_PLIST_CODECS();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    hdm_ = HDMContainerManager::defaultManager();
    hdm_->setTestHook([this](HDMStep step) -> TNErrorRef {
      if (step == HDMStep::DataProtection) ++protectionRequests_;
      return nullptr;
    });
    applications_ = root_("/private/var/mobile/Applications");
    fs::create_directories(applications_);
  }
  void TearDown() override {
    TNSystemAppDataContainerMigrator::setAttributeReadHookForTesting(nullptr);
    if (hdm_) {
      hdm_->waitForPendingWorkForTesting();
      hdm_->setTestHook(nullptr);
    }
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  // A built-in app, the configuration's maps read afresh afterwards.
  static std::string builtIn(const std::string& name, const std::string& identifier) {
    std::string path = helpertest::MakeBuiltInApp(name, identifier);
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    return path;
  }
  // An old per-app directory; attribute given as raw bytes (nullopt: none).
  std::string oldDirectory(const std::string& name, const std::optional<std::string>& attribute) {
    std::string dir = applications_ + "/" + name;
    fs::create_directories(dir);
    if (attribute) {
      EXPECT_EQ(lsetxattr(dir.c_str(), TNXattrName(kTNContainerBundleIDAttributeName).c_str(), attribute->data(),
                          attribute->size(), 0),
                0)
          << strerror(errno);
    }
    return dir;
  }
  static void appLink(const std::string& dir, const std::string& name, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), (dir + "/" + name).c_str()), 0);
  }
  static std::string attributeOf(const std::string& dir) {
    char buffer[4096];
    ssize_t n = lgetxattr(dir.c_str(), TNXattrName(kTNContainerBundleIDAttributeName).c_str(), buffer, sizeof buffer);
    return n < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(n));
  }
  static std::string dataContainerOf(const std::string& identifier) {
    auto c = HDMContainerWithIdentifier(kHDMAppDataClass, identifier, false, nullptr, nullptr);
    return c ? c->url().path() : "";
  }
  bool migrate(TNErrorRef* error) {
    TNSystemAppDataContainerMigrator migrator;
    bool ok = migrator.performMigrationWithError(error);
    hdm_->waitForPendingWorkForTesting();
    return ok;
  }

  ScopedDeviceRoot root_;
  std::shared_ptr<HDMContainerManager> hdm_;
  std::string applications_;
  std::atomic<int> protectionRequests_{0};
};

// A built-in app's old directory with "Documents", "Library" and "tmp": every
// file, link and directory arrives in a new live data container unchanged,
// data protection is asked for once, and the old directory is gone.
TEST_F(TNSystemAppDataContainerMigratorTest, FullMigrationMovesEveryFileByteForByte) {
  std::string app = builtIn("First.app", "com.example.first");
  std::string dir = oldDirectory("6C1D-OLD", std::string("com.example.first") + '\0');
  appLink(dir, "First.app", app);
  fs::create_directories(dir + "/Documents/sub/deeper");
  fs::create_directories(dir + "/Documents/Empty");
  writeFile(dir + "/Documents/a.txt", randomBytes(5000, 1));
  writeFile(dir + "/Documents/sub/b.bin", randomBytes(300000, 2), 0600);
  writeFile(dir + "/Documents/sub/deeper/c", randomBytes(1, 3));
  writeFile(dir + "/Documents/zero", "");
  ASSERT_EQ(symlink("a.txt", (dir + "/Documents/sub/link").c_str()), 0);
  fs::create_directories(dir + "/Library/Preferences");
  fs::create_directories(dir + "/Library/Caches");
  writeFile(dir + "/Library/Preferences/com.example.first.plist", randomBytes(700, 4));
  writeFile(dir + "/Library/Caches/cache.db", randomBytes(65537, 5));
  fs::create_directories(dir + "/tmp");
  writeFile(dir + "/tmp/t", "t");
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const char* item : {"Documents", "Library", "tmp"}) before[item] = treeOf(dir + "/" + item);
  const mode_t bMode = filetest::permissionsOf(dir + "/Documents/sub/b.bin");

  TNErrorRef error;
  ASSERT_TRUE(migrate(&error)) << error->description();
  std::string container = dataContainerOf("com.example.first");
  ASSERT_FALSE(container.empty());
  for (const char* item : {"Documents", "Library", "tmp"}) EXPECT_EQ(treeOf(container + "/" + item), before[item]) << item;
  EXPECT_EQ(filetest::permissionsOf(container + "/Documents/sub/b.bin"), bMode);
  EXPECT_FALSE(exists(dir));
  EXPECT_EQ(protectionRequests_.load(), 1);
  for (const auto& entry : fs::directory_iterator(container))
    EXPECT_EQ(entry.path().filename().string().rfind(".tn-migrating-", 0), std::string::npos) << entry.path();
}

// Each kind of old directory, in one migration: what is migrated, what is
// kept as it was, and the one kind that is deleted. The attribute names the
// app whatever its link leads to: the bundle path of an earlier build, or
// another app.
TEST_F(TNSystemAppDataContainerMigratorTest, EachOldDirectoryByWhatItHolds) {
  const std::string first = builtIn("First.app", "com.example.first");
  const std::string second = builtIn("Second.app", "com.example.second");
  const std::string third = builtIn("Third.app", "com.example.third");
  const std::string fourth = builtIn("Fourth.app", "com.example.fourth");
  (void)builtIn("Fifth.app", "com.example.fifth");
  (void)builtIn("Sixth.app", "com.example.sixth");
  const std::string nul(1, '\0');
  auto withDocuments = [&](const std::string& dir, const std::string& mark) {
    fs::create_directories(dir + "/Documents");
    writeFile(dir + "/Documents/" + mark, mark);
  };

  std::string user = oldDirectory("user", "com.example.first" + nul);
  fs::create_directories(user + "/User.app");
  writeFile(user + "/User.app/Info.plist", "<plist/>");
  withDocuments(user, "u");
  std::string vpn = oldDirectory("vpn", "com.example.first" + nul);
  appLink(vpn, "Tunnel.vpnplugin", first);
  withDocuments(vpn, "v");
  std::string noApp = oldDirectory("noapp", "com.example.first" + nul);
  withDocuments(noApp, "n");
  writeFile(applications_ + "/stray-file", "stray");
  std::string unreadable = oldDirectory("unreadable", "com.example.second" + nul);
  appLink(unreadable, "Second.app", second);
  withDocuments(unreadable, "e");
  std::string oversized = oldDirectory("oversized", std::string(2000, 'x'));
  appLink(oversized, "Second.app", second);
  withDocuments(oversized, "o");
  std::string unknown = oldDirectory("unknown", "com.example.unknown" + nul);
  appLink(unknown, "Second.app", second);
  withDocuments(unknown, "k");
  std::string earlierBuild = oldDirectory("earlierbuild", "com.example.fifth" + nul);
  appLink(earlierBuild, "Fifth.app", "/private/var/stash/Builds/OldBuild/Applications/Fifth.app");
  withDocuments(earlierBuild, "b");
  std::string otherApp = oldDirectory("otherapp", "com.example.sixth" + nul);
  appLink(otherApp, "Sixth.app", first);
  withDocuments(otherApp, "m");
  std::string noAttribute = oldDirectory("noattribute", std::nullopt);
  appLink(noAttribute, "First.app", first);
  withDocuments(noAttribute, "d");
  std::string noNul = oldDirectory("nonul", "com.example.second");
  appLink(noNul, "Second.app", second);
  withDocuments(noNul, "z");
  std::string extra = oldDirectory("extra", "com.example.third" + nul);
  appLink(extra, "Third.app", third);
  withDocuments(extra, "x");
  writeFile(extra + "/Extra", "kept beside");
  std::string both = oldDirectory("both", "com.example.fourth" + nul);
  appLink(both, "Fourth.app", fourth);
  withDocuments(both, "new");
  auto existing = HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.fourth", true, nullptr, nullptr);
  ASSERT_TRUE(existing);
  writeFile(existing->url().path() + "/Documents/old", "old");
  writeFile(existing->url().path() + "/Library/keep", "keep");

  TNSystemAppDataContainerMigrator::setAttributeReadHookForTesting(
      [unreadable](const std::string& path) { return path == unreadable ? EIO : 0; });
  const std::vector<std::string> kept = {user, vpn, noApp, applications_ + "/stray-file", unreadable, oversized,
                                         unknown};
  std::map<std::string, std::map<std::string, std::string>> before;
  std::map<std::string, std::string> attributes;
  for (const std::string& dir : kept) {
    before[dir] = treeOf(dir);
    attributes[dir] = attributeOf(dir);
  }

  TNErrorRef error;
  ASSERT_TRUE(migrate(&error)) << error->description();
  for (const std::string& dir : kept) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(exists(dir));
    EXPECT_EQ(treeOf(dir), before[dir]);
    EXPECT_EQ(attributeOf(dir), attributes[dir]);
  }
  EXPECT_EQ(readFile(applications_ + "/stray-file"), "stray");
  EXPECT_TRUE(dataContainerOf("com.example.first").empty());

  EXPECT_FALSE(exists(noAttribute));
  EXPECT_FALSE(exists(noNul));
  EXPECT_EQ(readFile(dataContainerOf("com.example.second") + "/Documents/z"), "z");

  EXPECT_EQ(treeOf(extra), (std::map<std::string, std::string>{{"Extra", "kept beside"}}));
  EXPECT_EQ(readFile(dataContainerOf("com.example.third") + "/Documents/x"), "x");

  EXPECT_FALSE(exists(earlierBuild));
  EXPECT_EQ(readFile(dataContainerOf("com.example.fifth") + "/Documents/b"), "b");
  EXPECT_FALSE(exists(otherApp));
  EXPECT_EQ(readFile(dataContainerOf("com.example.sixth") + "/Documents/m"), "m");

  EXPECT_FALSE(exists(both));
  std::string fourthData = dataContainerOf("com.example.fourth");
  EXPECT_EQ(treeOf(fourthData + "/Documents"), (std::map<std::string, std::string>{{"new", "new"}}));
  EXPECT_EQ(readFile(fourthData + "/Library/keep"), "keep");
  // Asked for the four containers made here, not for the one that existed.
  EXPECT_EQ(protectionRequests_.load(), 4);
}

// With a built-in map that cannot be built (its directory unreadable), no old
// directory is deleted, whatever it holds; with no old "Applications" at all
// there is nothing to do.
TEST_F(TNSystemAppDataContainerMigratorTest, MissingMapDeletesNothing) {
  fs::remove_all(applications_);
  TNErrorRef error;
  EXPECT_TRUE(migrate(&error));

  std::string first = builtIn("First.app", "com.example.first");
  fs::create_directories(root_("/CorvaneInternal"));
  writeFile(root_("/CorvaneInternal/Applications"), "not a directory");
  fs::create_directories(applications_);
  std::string noAttribute = oldDirectory("noattribute", std::nullopt);
  appLink(noAttribute, "First.app", first);
  writeFile(noAttribute + "/Documents", "precious");
  std::string unknown = oldDirectory("unknown", std::string("com.example.internal") + '\0');
  appLink(unknown, "Internal.app", first);
  const auto before = treeOf(applications_);
  ASSERT_TRUE(migrate(&error));
  EXPECT_EQ(treeOf(applications_), before);
}

// An old "Applications" that cannot be listed fails the migration with code 4.
TEST_F(TNSystemAppDataContainerMigratorTest, UnlistableApplicationsFails) {
  fs::remove_all(applications_);
  writeFile(applications_, "not a directory");
  TNErrorRef error;
  EXPECT_FALSE(migrate(&error));
  EXPECT_THAT(error, HasCode(4));
  EXPECT_EQ(readFile(applications_), "not a directory");
}

}  // namespace
