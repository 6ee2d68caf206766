// The compatibility-link operation of the helper as its own process, run as
// the mobile user: which apps get a link, and the identifiers it refuses.
#include <sys/stat.h>

#include "library/base/TNFileManager.h"
#include "tests/BundleTestSupport.h"
#include "tests/helper/HelperProcessSupport.h"

namespace helpertest {
namespace {

using filetest::exists;
using filetest::lstatOf;

class HelperCompatibilityLinkTest : public HelperProcessTest {
 protected:
  // A live bundle container holding bundleName, linked against sdk, and
  // (unless not wanted) a live data container; answers the bundle's path.
  std::string install(const std::string& identifier, const std::string& bundleName, uint32_t sdk,
                      bool withData = true) {
    auto bundle = HDMContainerWithIdentifier(kHDMAppBundleClass, identifier, true, nullptr, nullptr);
    EXPECT_TRUE(bundle);
    if (!bundle) return "";
    std::string path = bundle_test::WriteBundle({bundleName, identifier}, bundle->url().path());
    EXPECT_TRUE(bundle->setInfoValue(PlistValue(sdk), "com.corvane.Tavrin.BundleMaxLinkedSDKVersion", nullptr));
    if (withData) {
      EXPECT_TRUE(HDMContainerWithIdentifier(kHDMAppDataClass, identifier, true, nullptr, nullptr));
    }
    return path;
  }
  std::string dataDir(const std::string& identifier) {
    auto c = HDMContainerWithIdentifier(kHDMAppDataClass, identifier, false, nullptr, nullptr);
    return c ? c->url().path() : "";
  }
};

// A user app linked against an old SDK gets its link, made as the mobile
// user; a placeholder and a built-in app get none; an identifier without a
// data or bundle container is refused with 26.
TEST_F(HelperCompatibilityLinkTest, LinksOnlyUserAppsAndRefusesMissingContainers) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  std::string user = install("com.example.old", "Old.app", 0x70100);
  std::string placeholder = install("com.example.placeholder", "Placeholder.app", 0x70100);
  TNErrorRef error;
  ASSERT_TRUE(TNFileManager::defaultManager()->markBundleAsPlaceholder(URL::fileURL(placeholder, true), &error));
  install("com.example.builtin", "Builtin.app", 0x70100);
  bundle_test::WriteBundle({"Builtin.app", "com.example.builtin"}, path("/Applications"));
  install("com.example.nodata", "NoData.app", 0x70100, false);
  ASSERT_TRUE(HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.nobundle", true, nullptr, nullptr));
  prepareDataContainersForMobile();

  ASSERT_TRUE(client()->makeSymlinkFromAppDataContainerToBundleForIdentifier("com.example.old", &error))
      << error->description();
  std::string link = dataDir("com.example.old") + "/Old.app";
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), user);
  EXPECT_EQ(lstatOf(link).st_uid, mobileUID());

  for (const char* identifier : {"com.example.placeholder", "com.example.builtin"}) {
    SCOPED_TRACE(identifier);
    ASSERT_TRUE(client()->makeSymlinkFromAppDataContainerToBundleForIdentifier(identifier, &error));
    std::string dir = dataDir(identifier);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) EXPECT_FALSE(entry.is_symlink()) << entry.path();
  }

  const std::vector<std::pair<const char*, const char*>> refused = {
      {"com.example.nodata", "Failed to get app data container with identifier com.example.nodata"},
      {"com.example.nobundle", "Failed to find app bundle container with identifier com.example.nobundle"},
      {"", "Failed to get app data container with identifier "},
  };
  for (const auto& [identifier, message] : refused) {
    SCOPED_TRACE(identifier);
    EXPECT_FALSE(client()->makeSymlinkFromAppDataContainerToBundleForIdentifier(identifier, &error));
    EXPECT_THAT(error, HasCode(26));
    EXPECT_THAT(error, HasDescription(message));
  }
}

}  // namespace
}  // namespace helpertest
