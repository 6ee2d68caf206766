// The installation transaction log stand-in: what it stores per record, with
// and without a handle, and that a hostile identifier stays inside its field.
#include "platform/installlog/InstallTransactionLog.h"

#include <gtest/gtest.h>

#include "tests/TestSupport.h"

namespace {

class InstallTransactionLogTest : public ::testing::Test {
 protected:
  void TearDown() override { InstallTransactionLog::setLogHandle(nullptr); }
  ScopedDeviceRoot root_;
};

// Records are stored in order under the device root, with "-" for what is
// absent and the handed-over handle's name once there is one.
TEST_F(InstallTransactionLogTest, StoresRecordsInOrder) {
  EXPECT_EQ(InstallTransactionLogPath(),
            root_.path() + "/private/var/db/installtransactions/transactions.log");
  InstallTransactionLog::recordStep(std::string("CreateContainer"), 0, false, "com.example.a", std::nullopt);
  InstallTransactionLog::setLogHandle(
      std::make_shared<SyslaneSystemLogHandle>("com.corvane.appinstallation", "tavrin"));
  ScopedLogCapture log;
  InstallTransactionLog::recordStep(std::string("Install (New)"), 0, true, "com.example.b", std::string("Begin"));
  InstallTransactionLog::recordStep(std::nullopt, 0, true, "com.example.b", std::string("End"));

  std::vector<InstallTransactionLogEntry> entries = InstallTransactionLogReadEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].handle, "-");
  EXPECT_EQ(entries[0].scenario, "CreateContainer");
  EXPECT_FALSE(entries[0].success);
  EXPECT_EQ(entries[0].bundleIdentifier, "com.example.a");
  EXPECT_EQ(entries[0].description, "-");
  EXPECT_EQ(entries[1].handle, "com.corvane.appinstallation:tavrin");
  EXPECT_EQ(entries[1].scenario, "Install (New)");
  EXPECT_TRUE(entries[1].success);
  EXPECT_EQ(entries[1].description, "Begin");
  EXPECT_EQ(entries[2].scenario, "-");
  EXPECT_EQ(entries[2].description, "End");
  // Written through the handle too, once named and without tabs.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].function, "com.corvane.appinstallation:tavrin");
  EXPECT_EQ(log.lines()[0].message, "Install (New) 0 YES com.example.b Begin");
  EXPECT_EQ(log.lines()[1].message, "- 0 YES com.example.b End");
}

// Tabs and line breaks in a client-given identifier cannot add fields or records.
TEST_F(InstallTransactionLogTest, HostileIdentifierStaysInItsField) {
  InstallTransactionLog::recordStep(std::string("Uninstall (Application)"), 0, true,
                                    "com.evil\tYES\tfake\nforged\t-\t0\tYES\tx\t-", std::string("End"));
  std::vector<InstallTransactionLogEntry> entries = InstallTransactionLogReadEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].bundleIdentifier, "com.evil\\tYES\\tfake\\nforged\\t-\\t0\\tYES\\tx\\t-");
  EXPECT_EQ(entries[0].description, "End");
}

}  // namespace
