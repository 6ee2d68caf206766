// The installable base: stages that succeed by default, the preflight's
// ownership walk before the patch step, and the description.
#include "daemon/install/TNInstallable.h"

#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/bundles/TNExecutableBundle.h"
#include "tests/BundleTestSupport.h"
#include "tests/FileTestSupport.h"

namespace {

using filetest::lstatOf;

class InstallableTest : public filetest::TempDirTest {
 protected:
  std::shared_ptr<TNBundle> bundle(const bundle_test::BundleSpec& description) {
    std::string dir = bundle_test::WriteBundle(description, path("staging"));
    TNErrorRef error;
    auto b = TNExecutableBundle::bundleForURL(URL::fileURL(dir, true), &error);
    EXPECT_TRUE(b) << (error ? error->description() : "");
    return b;
  }
};

// Records whether the patch step ran.
class PatchingInstallable : public TNInstallable {
 public:
  using TNInstallable::TNInstallable;
  bool applyPatchWithError(TNErrorRef* error) override {
    patched = true;
    return true;
  }
  bool patched = false;
};

// Every stage succeeds by default; the base's records are an empty array.
TEST_F(InstallableTest, DefaultsSucceed) {
  TNInstallable installable(bundle({"A.app", "com.x.a"}), URL::fileURL(path("staging"), true),
                            TNPackageFormatPayloadDirectory, PlistDictionary{{"PackageType", "Customer"}});
  TNErrorRef error;
  EXPECT_TRUE(installable.shouldModifyExistingContainers());
  EXPECT_TRUE(installable.applyPatchWithError(&error));
  EXPECT_TRUE(installable.performVerificationWithError(&error));
  EXPECT_TRUE(installable.performInstallationWithError(&error));
  EXPECT_TRUE(installable.postFlightInstallationWithError(&error));
  EXPECT_TRUE(installable.finalizeInstallationWithError(&error));
  std::optional<PlistArray> records = installable.lanvoraDictionariesWithError(&error);
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(installable.packageFormat(), TNPackageFormatPayloadDirectory);
  EXPECT_EQ(installable.stagingRootURL().path(), path("staging"));
}

// The daemon's user named by its settings for the scope, the configuration
// read afresh on entry and on exit.
struct ConfiguredDaemonUser {
  ScopedEnvironmentVariable uid{"TAVRIN_DAEMON_UID", "4242"};
  ScopedEnvironmentVariable gid{"TAVRIN_DAEMON_GID", "4243"};
  ConfiguredDaemonUser() { TNGlobalConfiguration::resetSharedInstanceForTesting(); }
  ~ConfiguredDaemonUser() { TNGlobalConfiguration::resetSharedInstanceForTesting(); }
};

// The preflight gives the bundle standard ownership and modes (the daemon's
// user's, as its settings name it), then patches.
TEST_F(InstallableTest, PreflightStandardizesOwnershipThenPatches) {
  if (!filetest::runningAsRoot()) GTEST_SKIP() << "needs root: the walk gives the bundle to the daemon's user";
  ConfiguredDaemonUser daemonUser;
  auto b = bundle({"A.app", "com.x.a"});
  chmod((b->bundleURL().path() + "/Info.plist").c_str(), 0600);
  PatchingInstallable installable(b, URL::fileURL(path("staging"), true), TNPackageFormatBundleDirectory, {});
  TNErrorRef error;
  ASSERT_TRUE(installable.performPreflightWithError(&error)) << error->description();
  EXPECT_TRUE(installable.patched);
  struct stat st = lstatOf(b->bundleURL().path() + "/Info.plist");
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4243u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A link that points outside the bundle fails preflight in the ownership
// walk, before the patch step.
TEST_F(InstallableTest, LinkOutOfTheBundleFailsPreflight) {
  auto b = bundle({"A.app", "com.x.a"});
  ASSERT_EQ(symlink("../../elsewhere", (b->bundleURL().path() + "/out").c_str()), 0);
  PatchingInstallable installable(b, URL::fileURL(path("staging"), true), TNPackageFormatBundleDirectory, {});
  TNErrorRef error;
  EXPECT_FALSE(installable.performPreflightWithError(&error));
  EXPECT_THAT(error, HasCode(70));
  EXPECT_FALSE(installable.patched);
}

// "<Class ID=...; Version=..., ShortVersion=...>", nil values as "(null)".
TEST_F(InstallableTest, Description) {
  TNInstallable full(bundle({"A.app", "com.x.a", "exe",
                             PlistDictionary{{"ZCBundleVersion", "12"}, {"ZCBundleShortVersionString", "1.2"}}}),
                     URL(), TNPackageFormatZipArchive, {});
  EXPECT_EQ(full.description(), "<TNInstallable ID=com.x.a; Version=12, ShortVersion=1.2>");
  TNInstallable bare(bundle({"B.app", "com.x.b"}), URL(), TNPackageFormatZipArchive, {});
  EXPECT_EQ(bare.description(), "<TNInstallable ID=com.x.b; Version=(null), ShortVersion=(null)>");
}

}  // namespace
