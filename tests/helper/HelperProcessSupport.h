// The real TavrinHelperService program, registered in a temporary device root
// and started on demand by the service layer on the first connection; the
// fixture stops it again at the end of the test.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/helperclient/TNHelperServiceClient.h"
#include "platform/holdara/Holdara.h"
#include "tests/FileTestSupport.h"
#include "tests/ProcessSupport.h"
#include "tests/platform/PiporaTestSupport.h"

namespace helpertest {

inline const std::string kHelperProgram = std::string(TN_BINARY_DIR) + "/helper/TavrinHelperService";
// The daemon's user and group when the tests run as root: any id will do (the
// kernel needs no account for it); the helper learns it from its settings.
inline constexpr uid_t kTestDaemonUser = 33;

class HelperProcessTest : public ::testing::Test {
 protected:
  // The mobile user's name as the helper will look it up.
  virtual std::string mobileUserName() const { return "nobody"; }

  void SetUp() override {
    ASSERT_EQ(access(kHelperProgram.c_str(), X_OK), 0) << kHelperProgram;
    // Passed on to the helper, which the service layer starts from this process.
    mobileUser_.emplace("TAVRIN_MOBILE_USER", mobileUserName());
    // The helper serves only the daemon's user (or root) and hands what it
    // stages to that user: unprivileged, this test program stands in for the
    // daemon under its own user; as root the daemon's user is kTestDaemonUser,
    // unless the test has named one itself.
    if (!getenv("TAVRIN_DAEMON_UID")) {
      daemonUser_.emplace("TAVRIN_DAEMON_UID", std::to_string(geteuid() != 0 ? geteuid() : kTestDaemonUser));
      daemonGroup_.emplace("TAVRIN_DAEMON_GID", std::to_string(geteuid() != 0 ? getegid() : kTestDaemonUser));
    }
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    WriteRegistryFile(PiporaServiceRegistryDirectory(), std::string(kTavrinHelperServiceName) + ".plist",
                      PlistValue(PlistDictionary{{"Program", kHelperProgram}}));
    entitle(PlistValue(true));
  }

  void TearDown() override {
    StopRunningService(kTavrinHelperServiceName);
    mobileUser_.reset();
    daemonUser_.reset();
    daemonGroup_.reset();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  // Gives this test program the helper's entitlement with that value (nil: none).
  void entitle(const PlistValue& value) {
    PlistDictionary entitlements;
    if (!value.isNull()) entitlements.set(kTavrinHelperServiceEntitlement, value);
    RegisterEntitlements(SelfExecutablePath(), entitlements);
  }

  static std::shared_ptr<TNHelperServiceClient> client() {
    auto c = TNHelperServiceClient::init();
    EXPECT_TRUE(c);
    return c;
  }

  std::string helperLog() const {
    std::ifstream in(root_("/private/var/tavrind/Library/Logs/Tavrin/tavrin_helper.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string path(const std::string& devicePath) const { return root_(devicePath); }

  // The id of the user the helper runs its mobile-user work as.
  uid_t mobileUID() const {
    struct passwd* entry = getpwnam(mobileUserName().c_str());
    return entry ? entry->pw_uid : static_cast<uid_t>(-1);
  }
  // Gives the tree at path, everything in it included, to the mobile user.
  void giveToMobile(const std::string& tree) const {
    uid_t uid = mobileUID();
    ASSERT_EQ(lchown(tree.c_str(), uid, uid), 0) << tree;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(tree))) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
      ASSERT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
  // A device as the mobile user finds it: the device root open to it, the
  // container manager's records readable, and the data containers (with the
  // manager's places for them) the mobile user's.
  void prepareDataContainersForMobile() {
    chmod(root_.path().c_str(), 0755);
    TNErrorRef error;
    ASSERT_TRUE(HDMContainerManager::defaultManager()->containersWithClass(kHDMAppDataClass, &error));
    for (const char* kind : {"Application", "ExtaraPlugin", "VPNPlugin"}) {
      std::string dir = path(std::string("/private/var/containers/Data/") + kind);
      for (const char* sub : {"/.temporary", "/.live", "/.trash"}) std::filesystem::create_directories(dir + sub);
      giveToMobile(dir);
    }
    std::string groups = path("/private/var/containers/Shared/AppGroup");
    for (const char* sub : {"/.temporary", "/.live", "/.trash"}) std::filesystem::create_directories(groups + sub);
    giveToMobile(groups);
  }
  std::string stagingRoot() const {
    return path("/private/var/tavrind/Library/Caches/com.corvane.mobile.tavrind.staging");
  }

  ScopedDeviceRoot root_;
  std::optional<ScopedEnvironmentVariable> mobileUser_;
  std::optional<ScopedEnvironmentVariable> daemonUser_;
  std::optional<ScopedEnvironmentVariable> daemonGroup_;
};

#define TN_REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the helper changes owners and user ids"

}  // namespace helpertest
