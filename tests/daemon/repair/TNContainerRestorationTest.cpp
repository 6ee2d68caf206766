// Taking in restored containers over real containers, with the real helper
// as its own process: which containers get their structure back, which
// restored app data gets its compatibility link (made by the helper as the
// mobile user), and the refusals with their error values.
#include "daemon/repair/TNContainerRestoration.h"

#include <sys/stat.h>

#include "library/base/TNFileManager.h"
#include "tests/BundleTestSupport.h"
#include "tests/helper/HelperProcessSupport.h"

namespace {

using filetest::exists;
using filetest::lstatOf;

constexpr uint32_t kOldSDK = 0x70100;

class TNContainerRestorationTest : public helpertest::HelperProcessTest {
 protected:
  void TearDown() override {
    HDMContainerManager::defaultManager()->setTestHook(nullptr);
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
    HelperProcessTest::TearDown();
  }

  // A live bundle container holding bundleName, linked against an old SDK;
  // answers the bundle's path.
  std::string installBundle(const std::string& identifier, const std::string& bundleName) {
    auto container = HDMContainerWithIdentifier(kHDMAppBundleClass, identifier, true, nullptr, nullptr);
    EXPECT_TRUE(container);
    if (!container) return "";
    EXPECT_TRUE(container->setInfoValue(PlistValue(kOldSDK), "com.corvane.Tavrin.BundleMaxLinkedSDKVersion", nullptr));
    return bundle_test::WriteBundle({bundleName, identifier}, container->url().path());
  }
  // A live container of the class that lost "Library/Caches" of its default
  // structure (data containers have one); answers its directory.
  std::string restored(HDMContainerClass contentClass, const std::string& identifier) {
    auto container = HDMContainerWithIdentifier(contentClass, identifier, true, nullptr, nullptr);
    EXPECT_TRUE(container);
    if (!container) return "";
    std::filesystem::remove_all(container->url().path() + "/Library/Caches");
    return container->url().path();
  }
  static bool restore(const std::string& identifier, TNContainerContentClass type, TNErrorRef* error) {
    return TNContainerRestoration::processRestoredContainerWithIdentifier(identifier, type, PlistDictionary(), nullptr,
                                                                          error);
  }
  bool helperStarted() const { return exists(PiporaRuntimeDirectory() + "/" + kTavrinHelperServiceName); }
  static std::vector<std::string> linksIn(const std::string& directory) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
      if (entry.is_symlink()) out.push_back(entry.path().filename().string());
    return out;
  }
};

// Every restored container of a kind gets its default structure back; app
// data gets no link when its app is built in, a placeholder, without its
// bundle or not installed, so the helper is never asked. Types that are no
// container kind, containers that do not exist (whatever the identifier
// holds) and a structure that cannot be made are refused, each error with
// its cause underneath.
TEST_F(TNContainerRestorationTest, StructureAndRefusals) {
  TN_REQUIRE_PLIST_CODECS();
  bundle_test::WriteBundle({"Builtin.app", "com.example.builtin"}, path("/Applications"));
  installBundle("com.example.builtin", "Builtin.app");
  std::string placeholder = installBundle("com.example.placeholder", "Placeholder.app");
  ASSERT_TRUE(TNFileManager::defaultManager()->markBundleAsPlaceholder(URL::fileURL(placeholder, true), nullptr));
  std::filesystem::remove_all(installBundle("com.example.nobundle", "Gone.app"));

  struct Row {
    const char* label;
    std::string identifier;
    TNContainerContentClass type;
    bool exists;         // a restored container is there
    int64_t code;        // 0: success
    std::string message;  // of a refusal
  };
  const std::vector<Row> rows = {
      {"built-in app's data", "com.example.builtin", 2, true, 0, ""},
      {"placeholder's data", "com.example.placeholder", 2, true, 0, ""},
      {"data of an app without its bundle", "com.example.nobundle", 2, true, 0, ""},
      {"data of an app not installed", "com.example.gone", 2, true, 0, ""},
      {"extension data", "com.example.app.ext", 4, true, 0, ""},
      {"group data", "group.com.example", 7, true, 0, ""},
      {"app bundle", "com.example.bundle", 1, true, 0, ""},
      {"no such container", "com.example.none", 2, false, 26,
       "Failed to get container with identifier com.example.none of type 2"},
      {"an identifier that reads as a path", "../../../private", 4, false, 26,
       "Failed to get container with identifier ../../../private of type 4"},
      {"the first number past the kinds", "com.example.builtin", 9, false, 25,
       "Container type 9 did not correspond to a defined container content class."},
      {"the last number the request lets through", "com.example.builtin", 13, false, 25,
       "Container type 13 did not correspond to a defined container content class."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string directory = row.exists ? restored(row.type, row.identifier) : "";
    TNErrorRef error;
    bool ok = restore(row.identifier, row.type, &error);
    EXPECT_EQ(ok, row.code == 0);
    if (row.code == 0) {
      EXPECT_FALSE(error);
      EXPECT_EQ(exists(directory + "/Library/Caches"), HDMContainerClassIsData(row.type));
      if (row.type == 2) {
        EXPECT_TRUE(linksIn(directory).empty());
      }
      continue;
    }
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, row.code));
    EXPECT_THAT(error, HasDescription(row.message));
    if (row.code == 26) {
      EXPECT_THAT(error->underlyingError(), HasDomainAndCode(HDMErrorDomain, kHDMErrorNoSuchContainer));
    }
  }
  EXPECT_FALSE(helperStarted());

  std::string directory = restored(kHDMAppDataClass, "com.example.builtin");
  TNErrorRef injected = TNError::make(HDMErrorDomain, kHDMErrorFileSystem);
  HDMContainerManager::defaultManager()->failStepForTesting(HDMStep::RecreateDefaultStructure, injected);
  TNErrorRef error;
  EXPECT_FALSE(restore("com.example.builtin", 2, &error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 56));
  EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "ContainerCreationFailed"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->underlyingError(), injected);
  EXPECT_EQ(error->localizedDescription()->rfind("Failed to refresh container with identifier com.example.builtin type 2: ", 0),
            0u);
  EXPECT_FALSE(exists(directory + "/Library/Caches"));
}

// A user app's restored data gets the link to the app's bundle, made by the
// helper as the mobile user; restoring it again leaves the link as it is.
TEST_F(TNContainerRestorationTest, UserAppDataGetsItsLinkFromTheHelper) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  std::string bundle = installBundle("com.example.old", "Old.app");
  std::string directory = restored(kHDMAppDataClass, "com.example.old");
  prepareDataContainersForMobile();

  TNErrorRef error;
  ASSERT_TRUE(restore("com.example.old", 2, &error)) << error->description();
  std::string link = directory + "/Old.app";
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), bundle);
  struct stat first = lstatOf(link);
  EXPECT_EQ(first.st_uid, mobileUID());
  EXPECT_TRUE(exists(directory + "/Library/Caches"));

  ASSERT_TRUE(restore("com.example.old", 2, &error));
  EXPECT_EQ(lstatOf(link).st_ino, first.st_ino);
  EXPECT_EQ(linksIn(directory), std::vector<std::string>{"Old.app"});
}

// A helper that refuses the link does not fail the restoration; its error
// is logged.
TEST_F(TNContainerRestorationTest, HelperFailureIsOnlyLogged) {
  TN_REQUIRE_PLIST_CODECS();
  installBundle("com.example.old", "Old.app");
  std::string directory = restored(kHDMAppDataClass, "com.example.old");
  entitle(PlistValue());  // the helper serves only the entitled daemon
  ScopedLogCapture log;
  TNErrorRef error;
  EXPECT_TRUE(restore("com.example.old", 2, &error));
  EXPECT_FALSE(error);
  EXPECT_TRUE(linksIn(directory).empty());
  bool logged = false;
  for (const ScopedLogCapture::Line& line : log.lines())
    logged |= line.level == kSyslaneLevelError && line.message.rfind("Error from helper service creating symlink: ", 0) == 0 &&
              line.message.find("(null)") == std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
