// Safe-harbor creation in this process, as the test's own user, over real
// staged directories and the container-manager stand-in: the new container's
// value, content and status; the refusals before anything is read; staged
// paths that lead elsewhere, refused with nothing read or written outside;
// and the items given back when a late step fails.
#include "helper/TNHSafeHarborManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/containers/TNDataContainer.h"
#include "tests/FileTestSupport.h"
#include "tests/helper/TreeSupport.h"

namespace {

namespace fs = std::filesystem;
using filetest::exists;
using filetest::readFile;
using filetest::writeFile;

using helpertest::Directories;
using helpertest::treeOf;

class TNHSafeHarborManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TN_REQUIRE_PLIST_CODECS();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    hdm_ = HDMContainerManager::defaultManager();
    staging_ = root_("/private/var/mobile/Library/SafeHarborStaging");
    outside_ = root_("/private/var/mobile/Library/Elsewhere");
    fs::create_directories(staging_);
    fs::create_directories(outside_);
  }
  void TearDown() override {
    if (hdm_) {
      hdm_->setTestHook(nullptr);
      hdm_->waitForPendingWorkForTesting();
    }
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  // A staged directory: Info/Info.plist holding info, Container with two
  // files, a directory and a link.
  static void stage(const std::string& dir, const PlistValue& info) {
    fs::create_directories(dir + "/Info");
    fs::create_directories(dir + "/Container/Library/Preferences");
    ASSERT_TRUE(PlistWriteFile(info, dir + "/Info/Info.plist", PlistFormat::XML, nullptr));
    writeFile(dir + "/Container/notes.txt", "kept notes");
    writeFile(dir + "/Container/Library/Preferences/p.plist", "prefs");
    ASSERT_EQ(symlink("/etc/passwd", (dir + "/Container/link").c_str()), 0);
  }
  static PlistValue harborInfo() { return PlistValue(PlistDictionary{{"Origin", "restore"}, {"Version", 3}}); }

  bool create(const std::string& identifier, TNContainerContentClass type, const std::string& staged,
              TNErrorRef* error) {
    return TNHSafeHarborManager::defaultManager()->fromTNH_createSafeHarborWithIdentifier(
        identifier, type, URL::fileURL(staged, true), error);
  }
  static std::shared_ptr<HDMContainer> live(const std::string& identifier, TNContainerContentClass type) {
    return HDMContainerWithIdentifier(type, identifier, false, nullptr, nullptr);
  }
  // No container of the class is half-made: none temporary, none live.
  void expectNoContainer(const std::string& identifier, TNContainerContentClass type) {
    EXPECT_FALSE(live(identifier, type));
    std::string temporary = root_(type == 2 ? "/private/var/containers/Data/Application/.temporary"
                                            : "/private/var/containers/Data/ExtaraPlugin/.temporary");
    EXPECT_TRUE(treeOf(temporary).empty());
  }

  ScopedDeviceRoot root_;
  std::shared_ptr<HDMContainerManager> hdm_;
  std::string staging_;
  std::string outside_;
};

// The staged Info.plist becomes the value of a live safe harbor whose
// content is the staged "Container" (links left out), with the default
// directories; the staged directory is gone.
TEST_F(TNHSafeHarborManagerTest, CreatesALiveSafeHarborFromTheStagedDirectory) {
  std::string staged = staging_ + "/h1";
  stage(staged, harborInfo());
  TNErrorRef error;
  ASSERT_TRUE(create("com.example.gone", 2, staged, &error)) << error->description();
  EXPECT_FALSE(exists(staged));

  auto container = TNDataContainer::containerWithIdentifier("com.example.gone", 2, false, nullptr, &error);
  ASSERT_TRUE(container);
  EXPECT_EQ(container->status(), TNContainerStatusSafeHarbor);
  std::optional<PlistValue> value = container->container()->infoValueForKey(kTNSafeHarborInfoKey, nullptr);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, harborInfo());
  std::string dir = container->containerURL().path();
  EXPECT_EQ(readFile(dir + "/notes.txt"), "kept notes");
  EXPECT_EQ(readFile(dir + "/Library/Preferences/p.plist"), "prefs");
  EXPECT_FALSE(exists(dir + "/link"));
  for (const char* sub : {"Documents", "Library/Caches", "tmp"}) EXPECT_TRUE(fs::is_directory(dir + "/" + sub)) << sub;
}

// Refusals in the order of the steps: an unsupported class before anything
// is read, an Info.plist that is missing or no dictionary (31), an identifier
// that has a container already (32, that container untouched), and a staged
// directory without "Container" (21, the new container destroyed, the staged
// directory kept).
TEST_F(TNHSafeHarborManagerTest, RefusalsLeaveEverythingAsItWas) {
  TNErrorRef error;
  ASSERT_TRUE(HDMContainerWithIdentifier(4, "com.example.installed", true, nullptr, &error));
  std::string installedDir = live("com.example.installed", 4)->url().path();
  writeFile(installedDir + "/Documents/own", "own data");

  stage(staging_ + "/good", harborInfo());
  stage(staging_ + "/array", PlistValue(PlistArray{PlistValue("a")}));
  stage(staging_ + "/noinfo", harborInfo());
  fs::remove(staging_ + "/noinfo/Info/Info.plist");
  stage(staging_ + "/nocontainer", harborInfo());
  fs::remove_all(staging_ + "/nocontainer/Container");

  struct Case {
    const char* what;
    std::string identifier;
    TNContainerContentClass type;
    std::string staged;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"app bundle class", "com.example.a", 1, staging_ + "/good", 25},
      {"plug-in bundle class", "com.example.a", 3, "/nonexistent", 25},
      {"class 0", "com.example.a", 0, staging_ + "/good", 25},
      {"Info.plist holds an array", "com.example.a", 4, staging_ + "/array", 31},
      {"no Info.plist", "com.example.a", 4, staging_ + "/noinfo", 31},
      {"container exists", "com.example.installed", 4, staging_ + "/good", 32},
      {"no Container directory", "com.example.a", 4, staging_ + "/nocontainer", 21},
  };
  const auto before = treeOf(staging_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(create(c.identifier, c.type, c.staged, &error));
    EXPECT_THAT(error, HasCode(c.code));
    if (c.identifier == "com.example.a") expectNoContainer(c.identifier, 4);
    EXPECT_EQ(treeOf(staging_), before);
  }
  EXPECT_EQ(readFile(installedDir + "/Documents/own"), "own data");
  EXPECT_FALSE(live("com.example.installed", 4)->infoValueForKey(kTNSafeHarborInfoKey, nullptr));
}

// Staged paths that lead out of the staging directory, or through a link at
// any level, are refused; nothing outside is read, moved or removed, and no
// container is left behind.
TEST_F(TNHSafeHarborManagerTest, HostileStagedPathsAreRefused) {
  // A complete layout outside the staging directory, the target of every trick.
  stage(outside_ + "/h", PlistValue(PlistDictionary{{"Secret", "outside"}}));
  ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"Secret", "plist"}}), outside_ + "/secret.plist",
                             PlistFormat::XML, nullptr));
  ASSERT_EQ(symlink(outside_.c_str(), (staging_ + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside_ + "/h").c_str(), (staging_ + "/harborlink").c_str()), 0);
  // Staged directories whose parts are links out.
  stage(staging_ + "/plistlink", harborInfo());
  fs::remove(staging_ + "/plistlink/Info/Info.plist");
  ASSERT_EQ(symlink((outside_ + "/secret.plist").c_str(), (staging_ + "/plistlink/Info/Info.plist").c_str()), 0);
  stage(staging_ + "/infolink", harborInfo());
  fs::remove_all(staging_ + "/infolink/Info");
  ASSERT_EQ(symlink((outside_ + "/h/Info").c_str(), (staging_ + "/infolink/Info").c_str()), 0);
  stage(staging_ + "/containerlink", harborInfo());
  fs::remove_all(staging_ + "/containerlink/Container");
  ASSERT_EQ(symlink((outside_ + "/h/Container").c_str(), (staging_ + "/containerlink/Container").c_str()), 0);
  if (filetest::runningAsRoot()) {
    stage(staging_ + "/notmine", harborInfo());
    ASSERT_EQ(lchown((staging_ + "/notmine").c_str(), 4242, 4242), 0);
    stage(staging_ + "/plistnotmine", harborInfo());
    ASSERT_EQ(lchown((staging_ + "/plistnotmine/Info/Info.plist").c_str(), 4242, 4242), 0);
  }

  struct Case {
    std::string staged;
    int64_t code;
  };
  std::vector<Case> cases = {
      {outside_ + "/h", 25},
      {staging_ + "/../Elsewhere/h", 25},
      {staging_ + "/./../Elsewhere/h", 25},
      {staging_, 25},
      {"private/var/mobile/Library/SafeHarborStaging/h", 25},
      {staging_ + "/dirlink/h", 25},
      {staging_ + "/harborlink", 25},
      {staging_ + "/plistlink", 31},
      {staging_ + "/infolink", 31},
      {staging_ + "/containerlink", 21},
  };
  if (filetest::runningAsRoot()) {
    cases.push_back({staging_ + "/notmine", 25});
    cases.push_back({staging_ + "/plistnotmine", 31});
  }
  const auto outsideBefore = treeOf(outside_);
  const auto stagingBefore = treeOf(staging_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.staged);
    TNErrorRef error;
    EXPECT_FALSE(create("com.example.victim", 2, c.staged, &error));
    EXPECT_THAT(error, HasCode(c.code));
    expectNoContainer("com.example.victim", 2);
    EXPECT_EQ(treeOf(outside_), outsideBefore);
    EXPECT_EQ(treeOf(staging_), stagingBefore);
  }

  // The staging directory itself replaced by a link: nothing below it is taken.
  fs::rename(staging_, staging_ + ".real");
  ASSERT_EQ(symlink(outside_.c_str(), staging_.c_str()), 0);
  TNErrorRef error;
  EXPECT_FALSE(create("com.example.victim", 2, staging_ + "/h", &error));
  EXPECT_THAT(error, HasCode(25));
  expectNoContainer("com.example.victim", 2);
  EXPECT_EQ(treeOf(outside_), outsideBefore);
}

// A step that fails after the items were moved in gives every one of them
// back, every file unchanged, before the new container is destroyed (the
// default structure may have added empty directories to them).
TEST_F(TNHSafeHarborManagerTest, LateFailureGivesTheMovedItemsBack) {
  std::string staged = staging_ + "/h";
  stage(staged, harborInfo());
  for (int i = 0; i < 5; ++i) writeFile(staged + "/Container/item" + std::to_string(i), std::string(1000 + i, 'a' + i));
  const auto before = treeOf(staged, Directories::Left);
  for (HDMStep step : {HDMStep::RecreateDefaultStructure, HDMStep::ReplaceMoveIntoPlace}) {
    SCOPED_TRACE(HDMStepName(step));
    hdm_->failStepForTesting(step);
    TNErrorRef error;
    EXPECT_FALSE(create("com.example.gone", 2, staged, &error));
    EXPECT_THAT(error, HasCode(21));
    EXPECT_EQ(treeOf(staged, Directories::Left), before);
    expectNoContainer("com.example.gone", 2);
    hdm_->setTestHook(nullptr);
  }
  TNErrorRef error;
  EXPECT_TRUE(create("com.example.gone", 2, staged, &error));
}

}  // namespace
