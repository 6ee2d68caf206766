// The daemon's start-up steps run in-process: clock conversion and its
// failure, the log file's place and level, the transaction log's handle, and
// the event queue's failure.
#include "daemon/service/TNDaemonStartup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "library/base/TNGlobalConfiguration.h"
#include "platform/installlog/InstallTransactionLog.h"
#include "platform/timebase/Timebase.h"
#include "tests/TestSupport.h"

namespace {

class TNDaemonStartupTest : public ::testing::Test {
 protected:
  void SetUp() override { TNGlobalConfiguration::resetSharedInstanceForTesting(); }
  void TearDown() override {
    gLogHandle = savedHandle_;
    TimebaseSetFailForTesting(false);
    WorkQueue::setFailCreationForTesting(false);
    InstallTransactionLog::setLogHandle(nullptr);
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }
  ScopedDeviceRoot root_;
  std::shared_ptr<SyslaneHandle> savedHandle_ = gLogHandle;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A working clock query gives a conversion that measures; a failed one is
// reported to the system log and makes every duration 0.
TEST_F(TNDaemonStartupTest, ClockConversionAndItsFailure) {
  TNReadClockConversion();
  EXPECT_NE(gTNClockConversion.numerator, 0u);
  EXPECT_EQ(TNNanosecondsFromTicks(1000000), 1000000u);

  ScopedLogCapture log;
  TimebaseSetFailForTesting(true);
  TNReadClockConversion();
  EXPECT_EQ(gTNClockConversion.numerator, 0u);
  EXPECT_EQ(gTNClockConversion.denominator, 1u);
  EXPECT_EQ(TNNanosecondsFromTicks(123456789), 0u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, kSyslaneLevelError);
  EXPECT_EQ(log.lines()[0].message, "Failed to get timebase info\n");
}

// The log goes to "tavrin.log" in the configured log directory, at notice
// level: errors and notices are written there, debug lines are not.
TEST_F(TNDaemonStartupTest, LogOpensInTheLogDirectoryAtNoticeLevel) {
  URL logFile = TNDaemonLogFileURL();
  EXPECT_EQ(logFile.path(), root_("/private/var/tavrind/Library/Logs/Tavrin/tavrin.log"));
  TNOpenDaemonLog(logFile);
  ASSERT_TRUE(gLogHandle);
  EXPECT_EQ(gLogHandle->name(), "com.corvane.mobile.tavrind");
  TNLog(kSyslaneLevelError, "test", "an error line");
  TNLog(kSyslaneLevelNotice, "test", "a notice line");
  TNLog(kSyslaneLevelDebug, "test", "a debug line");
  gLogHandle->flush();
  std::string text = readFile(logFile.path());
  EXPECT_NE(text.find("an error line"), std::string::npos) << text;
  EXPECT_NE(text.find("a notice line"), std::string::npos) << text;
  EXPECT_EQ(text.find("a debug line"), std::string::npos) << text;
}

// A log file that cannot be opened leaves the handle writing elsewhere; the
// step neither fails nor stops the start-up.
TEST_F(TNDaemonStartupTest, UnopenableLogFileStillLeavesAHandle) {
  std::string blocker = root_("/blocker");
  std::ofstream(blocker) << "a file where a folder should be";
  TNOpenDaemonLog(URL::fileURL(blocker + "/Logs/tavrin.log"));
  ASSERT_TRUE(gLogHandle);
  ScopedLogCapture log;
  TNLog(kSyslaneLevelNotice, "test", "still logged");
  EXPECT_TRUE(log.contains("still logged"));
}

// The installation transaction log gets a handle of its subsystem and category.
TEST_F(TNDaemonStartupTest, TransactionLogGetsItsHandle) {
  TNHandTransactionLogItsHandle();
  auto handle = InstallTransactionLog::logHandle();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->subsystem(), "com.corvane.appinstallation");
  EXPECT_EQ(handle->category(), "tavrin");
}

// An event queue that cannot be made is logged; start-up then ends.
TEST_F(TNDaemonStartupTest, EventQueueFailureIsLogged) {
  ScopedLogCapture log;
  WorkQueue::setFailCreationForTesting(true);
  EXPECT_EQ(TNCreatePlatformEventQueue(), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, kSyslaneLevelError);
  EXPECT_EQ(log.lines()[0].message, "Can't create dispatch queue.");
  WorkQueue::setFailCreationForTesting(false);
  auto queue = TNCreatePlatformEventQueue();
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->label(), "com.corvane.tavrind.piporaEventQueue");
}

}  // namespace
