// Staging through the real helper program (started on demand as its own
// process), then inspection, extraction and the bundles, for each of the
// three package formats; and what a failed staging gives.
#include "tests/ZipFixtures.h"
#include "tests/daemon/install/InstallTestSupport.h"
#include "tests/helper/HelperProcessSupport.h"

namespace installtest {
namespace {

using filetest::exists;
using filetest::lstatOf;
using filetest::makeDir;
using filetest::writeFile;

class InstallerStagingTest : public helpertest::HelperProcessTest {
 protected:
  void SetUp() override {
    HelperProcessTest::SetUp();
    chmod(root_.path().c_str(), 0755);  // the daemon's user reaches the staging root below it
    inbox_ = path("/private/var/mobile/Media/PublicStaging");
    std::filesystem::create_directories(inbox_);
    VitrelSetModeForTesting(VitrelTestMode::Grant);
  }

  std::shared_ptr<TNInstaller> installerFor(const std::string& item) {
    return TNInstaller::installerForURL(URL::fileURL(item), PlistDictionary(), pair_.connection);
  }

  ClientPair pair_;
  std::string inbox_;
};

// A zip archive, a bundle directory and a "Payload" directory are staged as
// the daemon's, inspected, unpacked or moved, and yield their bundle; the
// clean-up removes the per-install directory.
TEST_F(InstallerStagingTest, ThreeFormats) {
  TN_REQUIRE_ROOT();
  // The archive is made by zip from a real bundle.
  std::string tree = path("/tree");
  bundle_test::WriteBundle(App("Zipped.app", "com.x.zipped"), tree + "/Payload");
  ASSERT_EQ(system(("cd " + tree + " && zip -qry " + inbox_ + "/app.zip Payload").c_str()), 0);
  bundle_test::WriteBundle(App("Plain", "com.x.plain"), inbox_);
  bundle_test::WriteBundle(App("Inner.app", "com.x.inner"), inbox_ + "/Package/Payload");

  struct Case {
    std::string item;
    TNPackageFormat format;
    std::string bundles;  // relative to the per-install directory
    std::string identifier;
  };
  const std::vector<Case> cases = {
      {"app.zip", TNPackageFormatZipArchive, "extracted/Payload", "com.x.zipped"},
      {"Plain", TNPackageFormatBundleDirectory, "extracted", "com.x.plain"},
      {"Package", TNPackageFormatPayloadDirectory, "extracted/Payload", "com.x.inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    auto installer = installerFor(inbox_ + "/" + c.item);
    TNErrorRef error;
    ASSERT_TRUE(installer->_takeOwnershipOfInstallableWithError(&error)) << error->description();
    EXPECT_FALSE(exists(inbox_ + "/" + c.item));
    std::string staged = installer->installURL().path();
    std::string perInstall = installer->stagingRoot().path();
    EXPECT_EQ(staged, perInstall + "/" + c.item);
    EXPECT_EQ(std::filesystem::path(perInstall).parent_path().string(), stagingRoot());
    EXPECT_EQ(lstatOf(staged).st_uid, 33u);

    ASSERT_TRUE(installer->_setupPackageStateWithError(&error)) << error->description();
    EXPECT_EQ(installer->packageFormat(), c.format);
    ASSERT_TRUE(installer->_extractPackageWithError(&error)) << error->description();
    auto bundles = installer->_bundlesAtURL(URL::fileURL(perInstall + "/" + c.bundles, true), &error);
    ASSERT_TRUE(bundles) << error->description();
    ASSERT_EQ(bundles->size(), 1u);
    EXPECT_EQ((*bundles)[0]->identifier(), c.identifier);

    installer->_cleanUpAfterRun();
    EXPECT_FALSE(exists(perInstall));
  }
}

// An item that fails inspection right after staging still has its
// per-install directory removed by the clean-up.
TEST_F(InstallerStagingTest, InspectionFailureStillRemovesTheStagingDirectory) {
  TN_REQUIRE_ROOT();
  writeFile(inbox_ + "/empty.zip", "");
  auto installer = installerFor(inbox_ + "/empty.zip");
  TNErrorRef error;
  ASSERT_TRUE(installer->_takeOwnershipOfInstallableWithError(&error)) << error->description();
  std::string perInstall = installer->stagingRoot().path();
  ASSERT_TRUE(exists(perInstall + "/empty.zip"));
  EXPECT_FALSE(installer->_setupPackageStateWithError(&error));
  EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "PackageExtractionFailed"));
  installer->_cleanUpAfterRun();
  EXPECT_FALSE(exists(perInstall));
}

// The helper's own installer-domain error comes back unchanged; any other
// failure (a refused connection, no client connection) becomes code 103.
TEST_F(InstallerStagingTest, StagingFailures) {
  {
    ScopedLogCapture log;
    auto installer = installerFor(inbox_ + "/missing.zip");
    TNErrorRef error;
    EXPECT_FALSE(installer->_takeOwnershipOfInstallableWithError(&error));
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 3));
    EXPECT_THAT(error, HasDescription("Could not access item to be installed at " + inbox_ + "/missing.zip"));
    EXPECT_TRUE(filetest::logHas(log, "Helper returned error Error Domain=TNInstallerErrorDomain Code=3"));
    EXPECT_EQ(installer->installURL().path(), inbox_ + "/missing.zip");
    EXPECT_TRUE(installer->stagingRoot().empty());
  }
  {
    writeFile(inbox_ + "/app.zip", "PK\3\4");
    entitle(PlistValue(false));
    auto installer = installerFor(inbox_ + "/app.zip");
    TNErrorRef error;
    EXPECT_FALSE(installer->_takeOwnershipOfInstallableWithError(&error));
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 103));
    ASSERT_TRUE(error->underlyingError());
    EXPECT_EQ(error->underlyingError()->domain(), kGeneralErrorDomain);
    EXPECT_THAT(error, HasDescription(TNFormat("Failed to transfer ownership of path %s to tavrind : %@",
                                               (inbox_ + "/app.zip").c_str(), error->underlyingError())));
    EXPECT_TRUE(exists(inbox_ + "/app.zip"));
    entitle(PlistValue(true));
  }
  {
    // Without its client's connection the installer cannot name the client's
    // user to the helper, and does not ask.
    auto installer = TNInstaller::installerForURL(URL::fileURL(inbox_ + "/app.zip"), PlistDictionary(),
                                                  std::make_shared<TNClientConnection>());
    TNErrorRef error;
    EXPECT_FALSE(installer->_takeOwnershipOfInstallableWithError(&error));
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 103));
    EXPECT_THAT(error, HasDescription("Failed to transfer ownership of path " + inbox_ + "/app.zip to tavrind : (null)"));
    EXPECT_TRUE(exists(inbox_ + "/app.zip"));
  }
}

}  // namespace
}  // namespace installtest
