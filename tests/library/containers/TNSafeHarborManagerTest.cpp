// The safe-harbor manager over the container-manager stand-in and an
// in-process stand-in of the helper: the type check that takes no lock,
// registering under the identifier's write lock, removal by what the
// container is, the bounded wait for its destruction, and the listing.
#include "library/containers/TNSafeHarborManager.h"

#include <future>
#include <thread>

#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/installation_locks.h"
#include "library/containers/TNDataContainer.h"
#include "library/helperclient/TNHelperServiceClient.h"
#include "tests/PlistLookupSupport.h"
#include "tests/TestSupport.h"
#include "tests/library/helperclient/HelperStandIn.h"

using namespace plist_lookup;

namespace {

// What the stand-in helper was asked to create, and whether the identifier
// was write-locked meanwhile.
struct HarborCall {
  std::string identifier;
  int32_t type = 0;
  URL staged;
  int32_t writersDuringCall = -1;
};

class TNSafeHarborManagerTest : public ::testing::Test {
 protected:
  ScopedEnvironmentVariable daemonUID_{"TAVRIN_DAEMON_UID", std::to_string(geteuid())};
  void SetUp() override {
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    hdm_ = HDMContainerManager::defaultManager();
  }
  void TearDown() override {
    hdm_->setTestHook(nullptr);
    hdm_->waitForPendingWorkForTesting();
    TNSafeHarborManager::setDestructionWaitForTesting(TNSafeHarborManager::kDefaultDestructionWait);
    if (listener_) listener_->invalidate();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  void serveHelper() {
    helper_->safeHarbor = [this](const PlistValue& id, int32_t containerType, const URL& from) {
      call_.identifier = id.string() ? *id.string() : "";
      call_.type = containerType;
      call_.staged = from;
      call_.writersDuringCall = TNInstallationLocksSnapshotForTesting().identifierWriterCount;
      return helperError_;
    };
    listener_ = ServeHelperStandIn(helper_);
    ASSERT_TRUE(listener_);
  }

  // A live data container; with info, a safe harbor carrying it.
  std::shared_ptr<TNDataContainer> liveContainer(const std::string& identifier, TNContainerContentClass type,
                                                 const PlistValue& info = PlistValue()) {
    TNErrorRef error;
    auto c = TNDataContainer::tempContainerWithIdentifier(identifier, type, &error);
    EXPECT_TRUE(c) << error->description();
    if (!c) return nullptr;
    if (!info.isNull()) {
      EXPECT_TRUE(c->container()->setInfoValue(info, kTNSafeHarborInfoKey, &error));
    }
    EXPECT_TRUE(c->makeContainerLiveWithError(&error)) << error->description();
    return c;
  }
  static bool isLive(const std::string& identifier, TNContainerContentClass type) {
    return HDMContainerWithIdentifier(type, identifier, false, nullptr, nullptr) != nullptr;
  }

  static std::shared_ptr<TNSafeHarborManager> manager() { return TNSafeHarborManager::defaultManager(); }
  // A staged directory where registering takes one from.
  static URL stagedURL(const std::string& name) {
    return TNGlobalConfiguration::sharedInstance()->safeHarborStagingDirectory().URLByAppendingPathComponent(name,
                                                                                                             true);
  }

  ScopedDeviceRoot root_;
  std::shared_ptr<HDMContainerManager> hdm_;
  std::shared_ptr<HelperStandIn> helper_ = std::make_shared<HelperStandIn>();
  HarborCall call_;
  TNErrorRef helperError_;
  std::shared_ptr<KEPiporaListener> listener_;
};

// Classes that cannot be safe harbors are refused with 25 by all three
// operations before any lock: with every identifier held exclusively here,
// each still answers, and none of them ever waits for a lock.
TEST_F(TNSafeHarborManagerTest, UnsupportedTypeIsRefusedWithoutTakingALock) {
  serveHelper();
  // Settled once, by whichever comes first: the answers, or a wait for the held lock.
  std::promise<bool> answeredFirst;
  std::atomic<bool> settled{false};
  auto settle = [&](bool answered) {
    if (!settled.exchange(true)) answeredFirst.set_value(answered);
  };
  TNSetLockWaitHookForTesting([&](TNLockWait, const std::string&) { settle(false); });
  lock_all_identifiers_for_writing();
  std::vector<TNErrorRef> errors;
  std::thread worker([&] {
    for (TNContainerContentClass type : {0, 1, 3, 5, 8, 9, -2}) {
      TNErrorRef e1, e2, e3;
      EXPECT_FALSE(manager()->registerSafeHarborAtURL(URL::fileURL("/tmp/h", true), {}, "com.example.a", type, &e1));
      EXPECT_FALSE(manager()->removeSafeHarborWithIdentifier("com.example.a", type, {}, &e2));
      EXPECT_FALSE(manager()->safeHarborListForType(type, &e3));
      errors.insert(errors.end(), {e1, e2, e3});
    }
    settle(true);
  });
  EXPECT_TRUE(answeredFirst.get_future().get()) << "an operation waited for an identifier lock";
  unlock_all_identifiers();
  worker.join();
  TNSetLockWaitHookForTesting(nullptr);
  for (const TNErrorRef& e : errors) EXPECT_THAT(e, HasCode(25));
  EXPECT_THAT(errors[3], HasDescription("Safe harbors are not supported for container type 1"));
  EXPECT_TRUE(call_.identifier.empty());
}

// Registering hands identifier, type and staged directory to the helper with
// the identifier write-locked; the helper's error comes back unchanged, and
// the lock is free again afterwards.
TEST_F(TNSafeHarborManagerTest, RegisterCallsTheHelperUnderTheWriteLock) {
  serveHelper();
  const URL staged = stagedURL("h1");
  TNErrorRef error;
  ASSERT_TRUE(manager()->registerSafeHarborAtURL(staged, {}, "com.example.kept", 4, &error));
  EXPECT_EQ(call_.identifier, "com.example.kept");
  EXPECT_EQ(call_.type, 4);
  EXPECT_EQ(call_.staged, staged);
  EXPECT_EQ(call_.writersDuringCall, 1);

  helperError_ = TNError::make(TNInstallerErrorDomain, 32);
  ScopedLogCapture log;
  EXPECT_FALSE(manager()->registerSafeHarborAtURL(staged, {}, "com.example.kept", 2, &error));
  EXPECT_THAT(error, HasCode(32));
  EXPECT_EQ(TNInstallationLocksSnapshotForTesting().identifierWriterCount, 0);
  bool logged = false;
  for (const std::string& m : log.messages())
    logged |= m.rfind("Failure from helper service when trying to create and migrate safe harbor content: ", 0) == 0;
  EXPECT_TRUE(logged);
}

// A staged directory that is not written as a path strictly inside the
// safe-harbor staging directory is refused with 25 before the helper is asked
// or the identifier locked.
TEST_F(TNSafeHarborManagerTest, StagedDirectoryOutsideTheStagingDirectoryIsRefusedFirst) {
  serveHelper();
  const std::string staging = stagedURL("x").URLByDeletingLastPathComponent().path();
  const std::vector<std::string> refused = {
      "/tmp/h",           staging,          staging + "/../Elsewhere/h", staging + "/./h",
      staging + "/h/..",  "relative/h",     staging + "Sibling/h",       root_("/private/var/mobile/h"),
  };
  // Settled once, by whichever comes first: the answers, or a wait for the held lock.
  std::promise<bool> answeredFirst;
  std::atomic<bool> settled{false};
  auto settle = [&](bool answered) {
    if (!settled.exchange(true)) answeredFirst.set_value(answered);
  };
  TNSetLockWaitHookForTesting([&](TNLockWait, const std::string&) { settle(false); });
  lock_identifier_for_writing("com.example.a");
  std::vector<TNErrorRef> errors(refused.size());
  std::thread worker([&] {
    for (size_t i = 0; i < refused.size(); ++i)
      EXPECT_FALSE(manager()->registerSafeHarborAtURL(URL::fileURL(refused[i], true), {}, "com.example.a", 2,
                                                      &errors[i]));
    settle(true);
  });
  EXPECT_TRUE(answeredFirst.get_future().get()) << "a refused registration waited for the identifier's lock";
  unlock_identifier("com.example.a");
  worker.join();
  TNSetLockWaitHookForTesting(nullptr);
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i]);
    EXPECT_THAT(errors[i], HasCode(25));
    EXPECT_THAT(errors[i], HasDescription("Safe harbor directory " + URL::fileURL(refused[i]).path() +
                                          " is not inside " + staging));
  }
  EXPECT_TRUE(call_.identifier.empty());
  ASSERT_TRUE(manager()->registerSafeHarborAtURL(stagedURL("deeper/h"), {}, "com.example.a", 2, nullptr));
  EXPECT_EQ(call_.identifier, "com.example.a");
}

// Without a helper to reach, registering fails with an error value.
TEST_F(TNSafeHarborManagerTest, RegisterWithoutAHelperFailsWithAnError) {
  TNErrorRef error;
  EXPECT_FALSE(manager()->registerSafeHarborAtURL(stagedURL("h"), {}, "com.example.a", 2, &error));
  EXPECT_THAT(error, HasCode(4));
  EXPECT_EQ(TNInstallationLocksSnapshotForTesting().identifierWriterCount, 0);
}

// Removal by what the container is: a safe harbor goes, a live app container
// stays (26, "already installed"), no container is 26 "not found" over the
// container manager's 21; each leaves the lock free.
TEST_F(TNSafeHarborManagerTest, RemoveDestroysOnlySafeHarbors) {
  liveContainer("com.example.harbor", 2, PlistValue(PlistDictionary{{"Origin", "restore"}}));
  liveContainer("com.example.installed", 2);
  struct Case {
    std::string identifier;
    bool removed;
    int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"com.example.harbor", true, 0, ""},
      {"com.example.installed", false, 26, "Safe harbor with identifier com.example.installed of type 2 was already installed."},
      {"com.example.none", false, 26, "Safe harbor with identifier com.example.none of type 2 not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    TNErrorRef error;
    EXPECT_EQ(manager()->removeSafeHarborWithIdentifier(c.identifier, 2, {}, &error), c.removed);
    if (c.removed) {
      EXPECT_FALSE(error);
      EXPECT_FALSE(isLive(c.identifier, 2));
    } else {
      EXPECT_THAT(error, HasCode(c.code));
      EXPECT_THAT(error, HasDescription(c.message));
    }
    EXPECT_EQ(TNInstallationLocksSnapshotForTesting().identifierWriterCount, 0);
  }
  EXPECT_TRUE(isLive("com.example.installed", 2));
  TNErrorRef error;
  EXPECT_FALSE(manager()->removeSafeHarborWithIdentifier("com.example.none", 2, {}, &error));
  ASSERT_TRUE(error && error->underlyingError());
  EXPECT_THAT(error->underlyingError(), HasDomainAndCode(HDMErrorDomain, 21));
}

// A destruction the container manager reports as failed fails the removal
// with code 4 and that error underneath; the lock is released all the same.
TEST_F(TNSafeHarborManagerTest, FailedDestructionIsCode4OverTheManagersError) {
  liveContainer("com.example.harbor", 7, PlistValue(PlistDictionary{}));
  TNErrorRef injected = TNError::make(HDMErrorDomain, 14);
  hdm_->failStepForTesting(HDMStep::RemoveFiles, injected);
  TNErrorRef error;
  EXPECT_FALSE(manager()->removeSafeHarborWithIdentifier("com.example.harbor", 7, {}, &error));
  EXPECT_THAT(error, HasCode(4));
  ASSERT_TRUE(error && error->underlyingError());
  EXPECT_THAT(error->underlyingError(), HasDomainAndCode(HDMErrorDomain, 14));
  EXPECT_EQ(TNInstallationLocksSnapshotForTesting().identifierWriterCount, 0);
}

// A destruction that does not finish within the bound fails with code 4 and
// frees the identifier, instead of holding its write lock for good.
TEST_F(TNSafeHarborManagerTest, DestructionWaitIsBounded) {
  liveContainer("com.example.harbor", 2, PlistValue(PlistDictionary{}));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  hdm_->setTestHook([released](HDMStep step) -> TNErrorRef {
    if (step == HDMStep::RemoveFiles) released.wait();
    return nullptr;
  });
  TNSafeHarborManager::setDestructionWaitForTesting(std::chrono::milliseconds(0));
  TNErrorRef error;
  EXPECT_FALSE(manager()->removeSafeHarborWithIdentifier("com.example.harbor", 2, {}, &error));
  EXPECT_THAT(error, HasCode(4));
  ASSERT_TRUE(error && error->localizedDescription());
  EXPECT_NE(error->localizedDescription()->find("waiting for safe harbor container"), std::string::npos);
  EXPECT_EQ(TNInstallationLocksSnapshotForTesting().identifierWriterCount, 0);
  release.set_value();
}

// The listing holds each safe harbor of the class once, its dictionary plus
// "HarborPathKey"; live containers are passed over without a log line, a
// value that is not a dictionary with one; a class without containers gives
// an empty listing.
TEST_F(TNSafeHarborManagerTest, ListingHoldsEachSafeHarborOnce) {
  auto first = liveContainer("com.example.first", 4, PlistValue(PlistDictionary{{"Origin", "backup"}}));
  auto second = liveContainer("com.example.second", 4, PlistValue(PlistDictionary{}));
  liveContainer("com.example.installed", 4);
  liveContainer("com.example.odd", 4, PlistValue("not a dictionary"));
  liveContainer("com.example.other-class", 2, PlistValue(PlistDictionary{}));

  ScopedLogCapture log;
  TNErrorRef error;
  std::optional<PlistDictionary> list = manager()->safeHarborListForType(4, &error);
  ASSERT_TRUE(list) << error->description();
  EXPECT_EQ(list->keys(), (std::vector<std::string>{"com.example.first", "com.example.second"}));
  PlistDictionary expectedFirst{{"Origin", "backup"}, {kTNHarborPathKey, first->containerURL().path()}};
  EXPECT_EQ(At(list, {"com.example.first"}), PlistValue(expectedFirst));
  EXPECT_EQ(StringAt(list, {"com.example.second", kTNHarborPathKey}), second->containerURL().path());
  std::vector<std::string> messages;
  for (const auto& line : log.lines())
    if (line.level <= kSyslaneLevelWarning) messages.push_back(line.message);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Harbor info for container ", 0), 0u);
  EXPECT_NE(messages[0].find("com.example.odd"), std::string::npos);

  list = manager()->safeHarborListForType(6, &error);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(TNInstallationLocksSnapshotForTesting().allReaderWriterState, 0);
}

// The listing reads the containers under the all-identifiers lock, shared:
// while an install or a walk holds it exclusively the listing waits, and it
// answers once the lock is free.
TEST_F(TNSafeHarborManagerTest, ListingWaitsForTheAllIdentifiersLock) {
  liveContainer("com.example.kept", 4, PlistValue(PlistDictionary{}));
  // Settled once, by whichever comes first: a wait for the held lock, or the answer.
  std::promise<bool> waitedFirst;
  std::atomic<bool> settled{false};
  auto settle = [&](bool waited) {
    if (!settled.exchange(true)) waitedFirst.set_value(waited);
  };
  TNSetLockWaitHookForTesting([&](TNLockWait wait, const std::string&) {
    if (wait == TNLockWait::AllIdentifiersShared) settle(true);
  });
  lock_all_identifiers_for_writing();
  std::optional<PlistDictionary> list;
  std::thread worker([&] {
    list = manager()->safeHarborListForType(4, nullptr);
    settle(false);
  });
  EXPECT_TRUE(waitedFirst.get_future().get()) << "the listing did not wait for the all-identifiers lock";
  unlock_all_identifiers();
  worker.join();
  TNSetLockWaitHookForTesting(nullptr);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->keys(), std::vector<std::string>{"com.example.kept"});
}

}  // namespace
