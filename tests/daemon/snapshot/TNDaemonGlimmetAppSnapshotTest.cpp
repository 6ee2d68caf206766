// The daemon's snapshot record over an in-process stand-in of the helper: the
// request goes to the helper with the companion app read-locked, waits for a
// writer of that app, keeps the result, and never fails without an error.
#include "daemon/snapshot/TNDaemonGlimmetAppSnapshot.h"

#include <future>
#include <thread>

#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/installation_locks.h"
#include "library/helperclient/TNHelperServiceClient.h"
#include "tests/TestSupport.h"
#include "tests/library/helperclient/HelperStandIn.h"

namespace {

// What the stand-in helper was asked, and the identifier locks held meanwhile.
struct SnapshotCall {
  std::atomic<int> calls{0};
  std::string bundleID;
  URL destination;
  bool onlyV1 = false;
  bool placeholderOnly = false;
  TNInstallationLocksSnapshot locksDuringCall;
};

class TNDaemonGlimmetAppSnapshotTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (listener_) listener_->invalidate();
    TNSetLockWaitHookForTesting(nullptr);
  }
  void SetUp() override {
    // The helper answers with the reply the test set and notes the call.
    helper_->snapshot = [this](const PlistValue& id, const URL& to, bool v1, bool placeholder) {
      call_.bundleID = id.string() ? *id.string() : "";
      call_.destination = to;
      call_.onlyV1 = v1;
      call_.placeholderOnly = placeholder;
      call_.locksDuringCall = TNInstallationLocksSnapshotForTesting();
      ++call_.calls;
      return std::make_pair(result_, error_);
    };
  }
  void serveHelper() {
    listener_ = ServeHelperStandIn(helper_);
    ASSERT_TRUE(listener_);
  }
  static TNInstallationLocksSnapshot locks() { return TNInstallationLocksSnapshotForTesting(); }

  ScopedDeviceRoot root_;
  std::shared_ptr<HelperStandIn> helper_ = std::make_shared<HelperStandIn>();
  SnapshotCall call_;
  PlistValue result_;
  TNErrorRef error_;
  std::shared_ptr<KEPiporaListener> listener_;
  const URL destination_ = URL::fileURL("/var/tmp/snapshot", true);
};

// The helper gets the record's four values with the companion read-locked;
// its result is kept and the lock is free again.
TEST_F(TNDaemonGlimmetAppSnapshotTest, ForwardsUnderTheReadingLockAndKeepsTheResult) {
  serveHelper();
  PlistDictionary answer{{"DiskUsageBytes", uint64_t{123456}}, {"ZCBundleIdentifier", "com.example.app.watch"}};
  result_ = PlistValue(answer);
  for (bool flags : {false, true}) {
    SCOPED_TRACE(flags);
    TNDaemonGlimmetAppSnapshot record("com.example.app", destination_, flags, !flags);
    TNErrorRef error;
    ASSERT_TRUE(record.createSnapshotWithError(&error)) << error->description();
    EXPECT_EQ(call_.bundleID, "com.example.app");
    EXPECT_EQ(call_.destination, destination_);
    EXPECT_EQ(call_.onlyV1, flags);
    EXPECT_EQ(call_.placeholderOnly, !flags);
    EXPECT_EQ(call_.locksDuringCall.identifierReaderCount, 1);
    EXPECT_EQ(call_.locksDuringCall.identifierWriterCount, 0);
    EXPECT_FALSE(record.identifierLocked());
    ASSERT_TRUE(record.resultDict());
    EXPECT_EQ(PlistValue(*record.resultDict()), PlistValue(answer));
    EXPECT_EQ(locks().identifierReaderCount, 0);
  }
}

// Failures: the helper's own error passes through, a reply with neither a
// result nor an error and a missing helper become code 4; each is logged,
// leaves no result and frees the lock.
TEST_F(TNDaemonGlimmetAppSnapshotTest, FailuresAlwaysComeWithAnError) {
  struct Case {
    const char* name;
    bool serve;
    TNErrorRef helperError;
    int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the helper's error", true, TNError::make(TNInstallerErrorDomain, 84), 84, ""},
      {"neither result nor error", true, nullptr, 4, "The helper service gave no answer"},
      {"no helper", false, nullptr, 4, "Failed to connect to the helper service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.serve && !listener_) serveHelper();
    if (!c.serve && listener_) {
      listener_->invalidate();
      listener_.reset();
    }
    result_ = PlistValue();
    error_ = c.helperError;
    ScopedLogCapture logs;
    TNDaemonGlimmetAppSnapshot record("com.example.app", destination_, false, false);
    TNErrorRef error;
    EXPECT_FALSE(record.createSnapshotWithError(&error));
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, c.code));
    if (!c.message.empty()) {
      EXPECT_THAT(error, HasDescription(c.message));
    }
    EXPECT_FALSE(record.resultDict());
    EXPECT_FALSE(record.identifierLocked());
    bool logged = false;
    for (const std::string& m : logs.messages())
      logged |= m.rfind("Error from helper service creating app snapshot: ", 0) == 0;
    EXPECT_TRUE(logged);
    TNInstallationLocksSnapshot after = locks();
    EXPECT_EQ(after.identifierReaderCount + after.identifierWriterCount, 0);
  }
}

// While an install holds the companion's write lock the helper is not asked;
// it is once the install lets go.
TEST_F(TNDaemonGlimmetAppSnapshotTest, WaitsForAWriterOfTheCompanion) {
  serveHelper();
  result_ = PlistValue(PlistDictionary{{"DiskUsageBytes", uint64_t{1}}, {"ZCBundleIdentifier", "w"}});
  std::promise<void> waiting;
  std::atomic<bool> told{false};
  TNSetLockWaitHookForTesting([&](TNLockWait wait, const std::string& identifier) {
    if (wait == TNLockWait::IdentifierForReading && identifier == "com.example.app" && !told.exchange(true))
      waiting.set_value();
  });
  lock_identifier_for_writing("com.example.app");
  bool created = false;
  std::thread requester([&] {
    TNDaemonGlimmetAppSnapshot record("com.example.app", destination_, false, false);
    created = record.createSnapshotWithError(nullptr);
  });
  waiting.get_future().wait();
  EXPECT_EQ(call_.calls, 0);
  unlock_identifier("com.example.app");
  requester.join();
  EXPECT_TRUE(created);
  EXPECT_EQ(call_.calls, 1);
}

// A record let go while still marked locked (an exception between lock and
// unlock) releases the reading lock; one not marked releases nothing.
TEST_F(TNDaemonGlimmetAppSnapshotTest, TeardownReleasesAHeldLock) {
  {
    TNDaemonGlimmetAppSnapshot record("com.example.app", destination_, false, false);
    lock_identifier_for_reading("com.example.app");
    record.setIdentifierLocked(true);
    EXPECT_EQ(locks().identifierReaderCount, 1);
  }
  EXPECT_EQ(locks().identifierReaderCount, 0);
  { TNDaemonGlimmetAppSnapshot unlocked("com.example.app", destination_, false, false); }
  EXPECT_EQ(locks().identifierReaderCount, 0);
}

}  // namespace
