// The compatibility-link operation of the helper as its own process, run as
// the mobile user: which apps get a link, the identifiers it refuses, and a
// batch of links that answers each item as its own call.
#include <sys/stat.h>

#include <thread>

#include "helper/TNHThreadFunctionParams.h"
#include "helper/TNHUserFolders.h"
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

// A batch of links answers, for each identifier in order, exactly what its own
// call answers (the same codes and messages), makes the same links, and
// refuses as a whole only what is not an array of identifiers.
TEST_F(HelperCompatibilityLinkTest, BatchAnswersEachItemAsItsOwnCall) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  std::string user = install("com.example.old", "Old.app", 0x70100);
  std::string renamed = install("com.example.renamed", "New.app", 0x70100);
  install("com.example.modern", "Modern.app", 0x90000);
  std::string placeholder = install("com.example.placeholder", "Placeholder.app", 0x70100);
  TNErrorRef error;
  ASSERT_TRUE(TNFileManager::defaultManager()->markBundleAsPlaceholder(URL::fileURL(placeholder, true), &error));
  install("com.example.nodata", "NoData.app", 0x70100, false);
  ASSERT_TRUE(HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.nobundle", true, nullptr, nullptr));
  // A link left by an earlier bundle name, to be replaced.
  auto renamedData = HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.renamed", false, nullptr, nullptr);
  ASSERT_TRUE(renamedData);
  std::filesystem::create_symlink(std::filesystem::path(renamed).parent_path() / "Old.app",
                                  dataDir("com.example.renamed") + "/Old.app");
  ASSERT_TRUE(renamedData->setInfoValue(PlistValue("Old.app"), "com.corvane.Tavrin.WorkaroundBundleSymlinkName", nullptr));
  prepareDataContainersForMobile();

  const std::vector<std::string> identifiers = {"com.example.old",         "com.example.renamed", "com.example.modern",
                                                "com.example.placeholder", "com.example.nodata",  "com.example.nobundle",
                                                "",                        "com.example.old"};
  std::optional<std::vector<TNErrorRef>> batch =
      client()->makeSymlinksFromAppDataContainersToBundlesForIdentifiers(identifiers, &error);
  ASSERT_TRUE(batch) << (error ? error->description() : "");
  ASSERT_EQ(batch->size(), identifiers.size());
  EXPECT_EQ(std::filesystem::read_symlink(dataDir("com.example.old") + "/Old.app").string(), user);
  EXPECT_EQ(lstatOf(dataDir("com.example.old") + "/Old.app").st_uid, mobileUID());
  EXPECT_EQ(std::filesystem::read_symlink(dataDir("com.example.renamed") + "/New.app").string(), renamed);
  EXPECT_FALSE(exists(dataDir("com.example.renamed") + "/Old.app"));
  for (const char* none : {"com.example.modern", "com.example.placeholder"})
    for (const auto& entry : std::filesystem::directory_iterator(dataDir(none)))
      EXPECT_FALSE(entry.is_symlink()) << entry.path();
  for (size_t i = 0; i < identifiers.size(); ++i) {
    SCOPED_TRACE(identifiers[i]);
    TNErrorRef single;
    bool linked = client()->makeSymlinkFromAppDataContainerToBundleForIdentifier(identifiers[i], &single);
    const TNErrorRef& item = (*batch)[i];
    EXPECT_EQ(linked, !item);
    if (single && item) {
      EXPECT_EQ(item->code(), single->code());
      EXPECT_EQ(item->descriptionText(), single->descriptionText());
    }
  }
  EXPECT_THAT((*batch)[4], HasCode(26));
  EXPECT_THAT((*batch)[5], HasDescription("Failed to find app bundle container with identifier com.example.nobundle"));

  // Not an array, and an array holding a number: the request, and that item alone, are refused.
  auto connection = KEPiporaConnection::initWithServiceName(kTavrinHelperServiceName, &error);
  ASSERT_TRUE(connection);
  connection->setRemoteObjectInterface(TavrinHelperServiceProtocol::table().interface());
  connection->resume();
  auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler([](TNErrorRef) {});
  struct Odd {
    PlistValue argument;
    bool refused;
  };
  for (const Odd& odd : {Odd{PlistValue("com.example.old"), true},
                         Odd{PlistValue(PlistArray{PlistValue(7), PlistValue("com.example.old")}), false}}) {
    PlistValue results;
    TNErrorRef whole;
    PiporaCall<&TavrinHelperServiceProtocol::makeSymlinksFromAppDataContainersToBundlesForIdentifiers>(
        *proxy, odd.argument, [&](PlistValue r, TNErrorRef e) {
          results = std::move(r);
          whole = std::move(e);
        });
    if (odd.refused) {
      EXPECT_THAT(whole, HasCode(25));
      continue;
    }
    ASSERT_FALSE(whole);
    ASSERT_TRUE(results.array() && results.array()->size() == 2);
    EXPECT_THAT(TNError::fromPlist((*results.array())[0]), HasCode(25));
    EXPECT_FALSE(TNError::fromPlist((*results.array())[1]));
  }
  connection->invalidate();
}

// As deployed: the data container is made by the daemon's own user (not a
// member of the mobile user's group) in the data area the helper prepares,
// and nothing is handed to the mobile user; the link is still made, as the
// mobile user, and recorded on the container. The container is open to the
// mobile user's group only.
TEST_F(HelperCompatibilityLinkTest, LinksInADataContainerTheDaemonsUserMade) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  std::string bundle = install("com.example.old", "Old.app", 0x70100, false);
  chmod(root_.path().c_str(), 0755);
  ASSERT_TRUE(HDMContainerManager::defaultManager()->containersWithClass(kHDMAppDataClass, nullptr));
  TNHPrepareSharedDataAreas(TNHPrimaryGroupOf(mobileUID()));
  // Made on a thread of the daemon's user, as the daemon would make it.
  bool made = false;
  std::thread maker([&] {
    made = TNHTakeThreadIdentity(kTestDaemonUser, kTestDaemonUser, {}) &&
           HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.old", true, nullptr, nullptr) != nullptr;
  });
  maker.join();
  ASSERT_TRUE(made);
  std::string data = dataDir("com.example.old");
  ASSERT_FALSE(data.empty());
  const gid_t mobileGroup = TNHPrimaryGroupOf(mobileUID());
  for (const std::string& dir : {data, data + "/Library", data + "/Library/Caches"}) {
    SCOPED_TRACE(dir);
    struct stat st = lstatOf(dir);
    EXPECT_EQ(st.st_uid, kTestDaemonUser);
    EXPECT_EQ(st.st_gid, mobileGroup);
    EXPECT_EQ(st.st_mode & 0777, 0775u);
  }

  TNErrorRef error;
  ASSERT_TRUE(client()->makeSymlinkFromAppDataContainerToBundleForIdentifier("com.example.old", &error))
      << error->description();
  std::string link = data + "/Old.app";
  ASSERT_TRUE(std::filesystem::is_symlink(link)) << helperLog();
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), bundle);
  EXPECT_EQ(lstatOf(link).st_uid, mobileUID());
  auto container = HDMContainerWithIdentifier(kHDMAppDataClass, "com.example.old", false, nullptr, nullptr);
  ASSERT_TRUE(container);
  std::optional<PlistValue> name = container->infoValueForKey("com.corvane.Tavrin.WorkaroundBundleSymlinkName", &error);
  ASSERT_TRUE(name && name->string()) << helperLog();
  EXPECT_EQ(*name->string(), "Old.app");
}

}  // namespace
}  // namespace helpertest
