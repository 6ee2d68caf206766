// The system-app data migration of the helper as its own process, run as the
// mobile user: the old data arrives in the built-in apps' data containers as
// it was, an item that cannot be moved leaves the container's own item in
// place, and an old "Applications" that cannot be listed is reported.
#include <sys/stat.h>
#include <sys/xattr.h>

#include "library/base/TNFileManager.h"
#include "tests/helper/BuiltInAppSupport.h"
#include "tests/helper/HelperProcessSupport.h"
#include "tests/helper/TreeSupport.h"

namespace helpertest {
namespace {

using filetest::exists;
using filetest::lstatOf;
using filetest::readFile;
using filetest::writeFile;

class HelperSystemAppDataTest : public HelperProcessTest {
 protected:
  void SetUp() override {
    HelperProcessTest::SetUp();
    applications_ = path("/private/var/mobile/Applications");
  }
  // An old directory of the built-in app at app, its attribute naming identifier.
  std::string oldDirectory(const std::string& name, const std::string& identifier, const std::string& app) {
    std::string dir = applications_ + "/" + name;
    std::filesystem::create_directories(dir);
    std::string value = identifier + '\0';
    EXPECT_EQ(lsetxattr(dir.c_str(), TNXattrName("com.corvane.tavrind.container_bundle_id").c_str(), value.data(),
                        value.size(), 0),
              0);
    EXPECT_EQ(symlink(app.c_str(), (dir + "/" + std::filesystem::path(app).filename().string()).c_str()), 0);
    return dir;
  }
  static std::string dataContainerOf(const std::string& identifier) {
    auto c = HDMContainerWithIdentifier(kHDMAppDataClass, identifier, false, nullptr, nullptr);
    return c ? c->url().path() : "";
  }

  std::string applications_;
};

// As the mobile user: "Documents" and "Library" arrive whole and still the
// mobile user's in a container it made; an old "Library" it may not move
// leaves the existing container's "Library" as it was, and that old
// directory stays for the next attempt.
TEST_F(HelperSystemAppDataTest, MigratesAsTheMobileUserAndKeepsWhatCannotMove) {
  TN_REQUIRE_ROOT();
  KSV_REQUIRE_FIXTURES();
  TN_REQUIRE_PLIST_CODECS();
  std::string first = MakeBuiltInApp("First.app", "com.example.first");
  std::string second = MakeBuiltInApp("Second.app", "com.example.second");
  std::string whole = oldDirectory("A1", "com.example.first", first);
  std::filesystem::create_directories(whole + "/Documents/Books");
  std::filesystem::create_directories(whole + "/Library/Preferences");
  writeFile(whole + "/Documents/Books/one.epub", randomBytes(200000, 7));
  writeFile(whole + "/Documents/notes", randomBytes(10, 8));
  writeFile(whole + "/Library/Preferences/p.plist", randomBytes(900, 9));
  std::string stuck = oldDirectory("B2", "com.example.second", second);
  std::filesystem::create_directories(stuck + "/Documents");
  std::filesystem::create_directories(stuck + "/Library");
  writeFile(stuck + "/Documents/d", "moved");
  writeFile(stuck + "/Library/old", "old library");
  ASSERT_TRUE(HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.second", true, nullptr, nullptr));
  writeFile(dataContainerOf("com.example.second") + "/Library/keep", "container's own");
  prepareDataContainersForMobile();
  giveToMobile(applications_);
  ASSERT_EQ(chmod((stuck + "/Library").c_str(), 0555), 0);
  const auto documents = treeOf(whole + "/Documents");
  const auto library = treeOf(whole + "/Library");

  TNErrorRef error;
  ASSERT_TRUE(client()->migrateSystemAppDataWithError(&error)) << error->description();

  std::string container = dataContainerOf("com.example.first");
  ASSERT_FALSE(container.empty());
  EXPECT_EQ(treeOf(container + "/Documents"), documents);
  EXPECT_EQ(treeOf(container + "/Library"), library);
  EXPECT_EQ(lstatOf(container).st_uid, mobileUID());
  EXPECT_EQ(lstatOf(container + "/Documents/Books/one.epub").st_uid, mobileUID());
  EXPECT_FALSE(exists(whole));

  std::string secondData = dataContainerOf("com.example.second");
  EXPECT_EQ(readFile(secondData + "/Library/keep"), "container's own");
  EXPECT_EQ(readFile(secondData + "/Documents/d"), "moved");
  EXPECT_EQ(readFile(stuck + "/Library/old"), "old library");
  EXPECT_TRUE(exists(stuck + "/Second.app"));
  for (const auto& entry : std::filesystem::directory_iterator(secondData))
    EXPECT_EQ(entry.path().filename().string().rfind(".tn-migrating-", 0), std::string::npos) << entry.path();
  chmod((stuck + "/Library").c_str(), 0755);
}

// An old "Applications" that is there but cannot be listed is reported with
// 109 over the listing failure (4).
TEST_F(HelperSystemAppDataTest, UnlistableApplicationsIsReported) {
  TN_REQUIRE_ROOT();
  std::filesystem::create_directories(std::filesystem::path(applications_).parent_path());
  writeFile(applications_, "not a directory");
  chmod(root_.path().c_str(), 0755);
  TNErrorRef error;
  EXPECT_FALSE(client()->migrateSystemAppDataWithError(&error));
  EXPECT_THAT(error, HasCode(109));
  ASSERT_TRUE(error && error->underlyingError());
  EXPECT_THAT(error->underlyingError(), HasCode(4));
  EXPECT_EQ(readFile(applications_), "not a directory");
}

}  // namespace
}  // namespace helpertest
