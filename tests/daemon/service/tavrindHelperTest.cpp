// The tavrind program with the real helper, which the service layer starts on
// the daemon's first call to it: a helper serves one daemon, so that a daemon
// restarted with other settings is served by a helper that has them.
#include <sys/stat.h>

#include <filesystem>

#include "library/base/TNGlobalConfiguration.h"
#include "tests/TestSupport.h"
#include "tests/daemon/install/DaemonInstallSupport.h"

namespace {

using daemoninstall::InstallDevice;

class TavrindHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(daemoninstall::kTavrind.c_str(), X_OK), 0) << daemoninstall::kTavrind;
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    device_ = std::make_unique<InstallDevice>(root_.path());
    ASSERT_TRUE(device_->prepare());
  }
  void TearDown() override {
    device_.reset();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  // The owner of the daemon's caches folder, which the helper makes for the
  // daemon's user at each start of the daemon when it is missing; -1 when absent.
  long cachesOwner() const {
    struct stat st {};
    if (stat(TNGlobalConfiguration::sharedInstance()->cachesDirectoryPath().path().c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_uid);
  }

  ScopedDeviceRoot root_;
  std::unique_ptr<InstallDevice> device_;
};

// The daemon's user is a setting of both programs. The daemon, started with
// one, stopped and started with another, is served each time by a helper that
// hands the daemon's folders to the user the daemon was started with.
TEST_F(TavrindHelperTest, DaemonRestartedWithOtherSettingsGetsAHelperWithThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the helper hands folders to another user";
  for (uid_t user : {4101u, 4102u}) {
    std::filesystem::remove_all(TNGlobalConfiguration::sharedInstance()->cachesDirectoryPath().path());
    ASSERT_TRUE(device_->startDaemon({"TAVRIN_DAEMON_UID=" + std::to_string(user),
                                      "TAVRIN_DAEMON_GID=" + std::to_string(user)}));
    EXPECT_EQ(cachesOwner(), static_cast<long>(user));
    EXPECT_EQ(device_->stopDaemon(), 0);
  }
}

}  // namespace
