// The uninstaller around its decisions: option values and combinations, the
// locks of a whole request, one termination assertion per removed app,
// progress, several identifiers, the deletion waited for and checked, the
// bounded waits, and an exception passing through.
#include <sys/wait.h>

#include <future>
#include <thread>

#include "library/base/installation_locks.h"
#include "platform/ipc/Transaction.h"
#include "platform/tallix/Tallix.h"
#include "tests/daemon/install/InstallTestSupport.h"
#include "tests/daemon/uninstall/UninstallTestSupport.h"

using namespace installed_app;
using namespace uninstalltest;

namespace {

constexpr const char* kApp = "com.example.app";
constexpr const char* kOther = "com.example.other";

// A hook of the container manager that stops its thread at one step until
// released, so that a test can hold an answer back.
class HeldStep {
 public:
  explicit HeldStep(HDMStep step) {
    HDMContainerManager::defaultManager()->setTestHook([this, step](HDMStep now) -> TNErrorRef {
      if (now != step) return nullptr;
      std::unique_lock<std::mutex> lock(mutex_);
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return nullptr;
    });
  }
  ~HeldStep() { release(); }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  void waitUntilReached() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return reached_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

using TNUninstallerTest = UninstallerTest;

// Only the boolean true (or the number 1) sets an option: "YES", 2 and false
// leave the plain uninstall, which removes the app.
TEST_F(TNUninstallerTest, OnlyTrueSetsAnOption) {
  const std::vector<PlistValue> notSet = {PlistValue("YES"), PlistValue(2), PlistValue(false), PlistValue(0.5)};
  for (const PlistValue& value : notSet) {
    SCOPED_TRACE(value.description());
    Install(AppSpec{kApp});
    auto uninstaller = Uninstall({kApp}, PlistDictionary{{kTNUninstallUserDataOnlyKey, value}});
    EXPECT_EQ(ReceiptIdentifiers(*uninstaller), std::vector<std::string>{kApp});
    EXPECT_FALSE(HasContainer(kHDMAppDataClass, kApp));
  }
  Install(AppSpec{kApp});
  auto numberOne = Uninstall({kApp}, PlistDictionary{{kTNUninstallUserDataOnlyKey, PlistValue(1)}});
  EXPECT_TRUE(ReceiptIdentifiers(*numberOne).empty());
  EXPECT_TRUE(HasContainer(kHDMAppBundleClass, kApp));
  EXPECT_FALSE(HasUserData(kHDMAppDataClass, kApp));
}

// User data only together with any placeholder option fails with code 25
// before anything is locked: a lock held elsewhere does not hold it up, and
// nothing is removed or recorded.
TEST_F(TNUninstallerTest, UserDataOnlyWithPlaceholderOptionIsRefused) {
  Install(AppSpec{kApp});
  lock_identifier_for_writing(kApp);
  for (const char* key : {kTNUninstallPlaceholderKey, kTNUninstallParallelPlaceholderOnlyIfExistsKey,
                          kTNUninstallParallelPlaceholderKey, kTNUninstallPlaceholdersOnlyKey}) {
    SCOPED_TRACE(key);
    auto uninstaller = TNUninstaller::uninstallerForIdentifiers(
        {kApp}, PlistDictionary{{kTNUninstallUserDataOnlyKey, true}, {key, true}}, nullptr);
    TNErrorRef error;
    auto run = std::async(std::launch::async, [&] { return uninstaller->performUninstallationWithError(&error); });
    if (run.wait_for(kTestFailureDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the refused request waits for the identifier's lock";
      unlock_identifier(kApp);  // lets it end, so that the test can
      (void)run.get();
      return;
    }
    EXPECT_FALSE(run.get());
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 25));
    EXPECT_THAT(error, HasDescription("Illegal option combination passed to TavrinUninstall. Can't uninstall user "
                                      "stuff only and uninstall placeholders."));
    EXPECT_FALSE(uninstaller->receipt());
  }
  unlock_identifier(kApp);
  EXPECT_TRUE(HasUserData(kHDMAppDataClass, kApp));
  EXPECT_TRUE(LogSteps(kApp).empty());
}

// Progress goes 50 then 90, and never below what the uninstaller reported
// before; the client connection's own install percent plays no part.
TEST_F(TNUninstallerTest, ProgressReports) {
  installtest::ClientPair pair;
  pair.connection->sendProgressWithStatus("InstallingApplication", 60);
  Install(AppSpec{kApp});
  Uninstall({kApp}, {}, pair.connection);
  auto reports = pair.recorder->waitFor(3);
  EXPECT_EQ(reports[1], std::make_pair(std::string("RemovingApplication"), uint64_t{50}));
  EXPECT_EQ(reports[2], std::make_pair(std::string("GeneratingApplicationMap"), uint64_t{90}));

  installtest::ClientPair second;
  Install(AppSpec{kApp});
  auto uninstaller = TNUninstaller::uninstallerForIdentifiers({kApp}, {}, second.connection);
  uninstaller->setPercentComplete(95);
  TNErrorRef error;
  ASSERT_TRUE(uninstaller->performUninstallationWithError(&error));
  auto raised = second.recorder->waitFor(2);
  EXPECT_EQ(raised[0].second, 95u);
  EXPECT_EQ(raised[1].second, 95u);
}

// Every identifier of a request is locked before the first is removed, the
// second is removed even when the first fails, and a duplicate is handled
// again (finding nothing the second time).
TEST_F(TNUninstallerTest, SeveralIdentifiers) {
  Install(AppSpec{kApp});
  Install(AppSpec{kOther});
  lock_identifier_for_writing(kOther);
  std::promise<void> waiting;
  bool told = false;
  TNSetLockWaitHookForTesting([&](TNLockWait wait, const std::string& identifier) {
    if (wait != TNLockWait::IdentifierForWriting || identifier != kOther || told) return;
    told = true;
    waiting.set_value();
  });
  auto run = std::async(std::launch::async, [] { return Uninstall({"com.example.missing", kApp, kOther, kApp}); });
  if (waiting.get_future().wait_for(kTestFailureDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the request never waited for the lock of " << kOther;
    TNSetLockWaitHookForTesting(nullptr);
    unlock_identifier(kOther);
    (void)run.get();
    return;
  }
  TNSetLockWaitHookForTesting(nullptr);
  EXPECT_TRUE(HasContainer(kHDMAppBundleClass, kApp)) << "removed before all identifiers were locked";
  unlock_identifier(kOther);
  auto uninstaller = run.get();

  EXPECT_EQ(ReceiptIdentifiers(*uninstaller), (std::vector<std::string>{kApp, kOther}));
  EXPECT_EQ(LogSteps("com.example.missing"), (std::vector<std::string>{kTNUninstallApplicationScenario + std::string("/Begin/YES"),
                                                                       kTNUninstallApplicationScenario + std::string("/End/NO")}));
  EXPECT_EQ(LogSteps(kApp), (std::vector<std::string>{
                                kTNUninstallApplicationScenario + std::string("/Begin/YES"),
                                kTNUninstallApplicationScenario + std::string("/End/YES"),
                                kTNUninstallApplicationScenario + std::string("/Begin/YES"),
                                kTNUninstallApplicationScenario + std::string("/End/NO")}));
  EXPECT_FALSE(HasContainer(kHDMAppBundleClass, kOther));
  EXPECT_EQ(TallixCopyValueForScalarKey(std::string("UninstallCount.") + kApp), 1);
  EXPECT_EQ(TNInstallationLocksSnapshotForTesting().identifierWriterCount, 0);
}

// An empty request is a run like any other: no entries, the reports sent.
TEST_F(TNUninstallerTest, EmptyRequest) {
  auto uninstaller = Uninstall({});
  ASSERT_TRUE(uninstaller->receipt());
  EXPECT_EQ(*uninstaller->receipt(),
            (PlistDictionary{{kTNUninstallResultRemovedAppInfoArrayKey, PlistValue(PlistArray{})}}));
}

// A removed app is held by one critical termination assertion while its
// containers go, and by none afterwards; a refused assertion does not stop
// the removal.
TEST_F(TNUninstallerTest, TerminationAssertionPerRemovedApp) {
  Install(AppSpec{kApp});
  std::vector<VitrelHeldAssertion> heldAtDeletion;
  HDMContainerManager::defaultManager()->setTestHook([&](HDMStep step) -> TNErrorRef {
    if (step == HDMStep::Detach && heldAtDeletion.empty()) heldAtDeletion = VitrelHeldAssertionsForTesting();
    return nullptr;
  });
  Uninstall({kApp});
  ASSERT_EQ(heldAtDeletion.size(), 1u);
  EXPECT_EQ(heldAtDeletion[0].bundleIdentifier, kApp);
  EXPECT_EQ(heldAtDeletion[0].reason, VitrelTerminationReason::Critical);
  EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());

  VitrelSetModeForTesting(VitrelTestMode::Refuse);
  Install(AppSpec{kOther});
  auto refused = Uninstall({kOther});
  EXPECT_EQ(ReceiptIdentifiers(*refused), std::vector<std::string>{kOther});
}

// A running app is ended by its assertion before its containers go.
TEST_F(TNUninstallerTest, RunningAppIsEndedFirst) {
  Install(AppSpec{kApp});
  pid_t app = fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    for (;;) pause();
  }
  TNErrorRef error;
  ASSERT_TRUE(VitrelRegisterRunningApplication(kApp, app, &error)) << error->description();
  bool runningAtDeletion = true;
  HDMContainerManager::defaultManager()->setTestHook([&](HDMStep step) -> TNErrorRef {
    if (step == HDMStep::Detach) runningAtDeletion = !VitrelRunningApplicationProcesses(kApp).empty();
    return nullptr;
  });
  auto uninstaller = Uninstall({kApp});
  int status = 0;
  ASSERT_EQ(waitpid(app, &status, 0), app);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(runningAtDeletion);
  EXPECT_EQ(ReceiptIdentifiers(*uninstaller), std::vector<std::string>{kApp});
}

// A deletion that fails is not reported as a removal: no receipt entry, "End"
// NO, not on the uninstalled list, the containers still there; the
// notification is posted all the same and the keep-alive transaction ends.
TEST_F(TNUninstallerTest, FailedDeletionIsNotARemoval) {
  Install(AppSpec{kApp});
  HDMContainerManager::defaultManager()->failStepForTesting(HDMStep::Detach);
  long transactions = KEPiporaTransaction::openTransactionCount();
  auto uninstaller = Uninstall({kApp});
  EXPECT_TRUE(ReceiptIdentifiers(*uninstaller).empty());
  EXPECT_EQ(LogSteps(kApp).back(), kTNUninstallApplicationScenario + std::string("/End/NO"));
  EXPECT_FALSE(Listed(kApp));
  EXPECT_TRUE(HasContainer(kHDMAppBundleClass, kApp));
  EXPECT_TRUE(HasUserData(kHDMAppDataClass, kApp));
  EXPECT_EQ(DeletionNotificationCount(), 1u);
  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  EXPECT_EQ(KEPiporaTransaction::openTransactionCount(), transactions);
}

// A parallel placeholder whose removal was tried and failed is no success,
// whichever placeholder option asked: the built-in app's placeholder
// container the container manager could not destroy stays, unlisted, and its
// "End" step says NO.
TEST_F(TNUninstallerTest, FailedParallelPlaceholderRemovalIsNotASuccess) {
  for (const char* key : {kTNUninstallParallelPlaceholderKey, kTNUninstallParallelPlaceholderOnlyIfExistsKey,
                          kTNUninstallPlaceholdersOnlyKey}) {
    SCOPED_TRACE(key);
    ScopedDeviceRoot root;
    PrepareDeviceRoot();
    AppSpec builtInPlaceholder{kApp};
    builtInPlaceholder.builtIn = true;
    builtInPlaceholder.placeholder = true;
    Install(builtInPlaceholder);
    HDMContainerManager::defaultManager()->failStepForTesting(HDMStep::Detach);
    auto uninstaller = Uninstall({kApp}, PlistDictionary{{key, true}});
    EXPECT_TRUE(ReceiptIdentifiers(*uninstaller).empty());
    EXPECT_EQ(LogSteps(kApp).back(), kTNUninstallParallelPlaceholderScenario + std::string("/End/NO"));
    EXPECT_TRUE(HasContainer(kHDMAppBundleClass, kApp));
    HDMContainerManager::defaultManager()->setTestHook(nullptr);
  }
}

// While the deletion runs the daemon is kept alive; the reply waits for it.
TEST_F(TNUninstallerTest, DeletionRunsInsideATransaction) {
  Install(AppSpec{kApp});
  long before = KEPiporaTransaction::openTransactionCount();
  long during = 0;
  HDMContainerManager::defaultManager()->setTestHook([&](HDMStep step) -> TNErrorRef {
    if (step == HDMStep::RemoveFiles) during = KEPiporaTransaction::openTransactionCount();
    return nullptr;
  });
  auto uninstaller = Uninstall({kApp});
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(DeletionNotificationCount(), 1u) << "the reply came before the deletion ended";
  EXPECT_TRUE(Listed(kApp));
  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  EXPECT_EQ(KEPiporaTransaction::openTransactionCount(), before);
}

// The waits on the container manager are bounded: a deletion or a built-in
// placeholder's destroy that does not answer in time makes the removal "not
// done" instead of holding the request for ever, and the late answer harms
// nothing.
TEST_F(TNUninstallerTest, ContainerManagerWaitsAreBounded) {
  TNUninstaller::setWaitLimitForTesting(std::chrono::nanoseconds(0));
  struct Case {
    const char* name;
    AppSpec app;
    PlistDictionary options;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"deletion", AppSpec{kApp}, {}, "Timed out after 0 seconds waiting for the containers of com.example.app to be deleted"},
      {"built-in placeholder", AppSpec{kApp, true, true, true},
       {{kTNUninstallParallelPlaceholderKey, true}},
       "Timed out after 0 seconds waiting for the placeholder bundle container of com.example.app to be destroyed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDeviceRoot root;
    PrepareDeviceRoot();
    Install(c.app);
    ScopedLogCapture log;
    auto held = std::make_unique<HeldStep>(HDMStep::RemoveFiles);
    auto uninstaller = Uninstall({kApp}, c.options);
    EXPECT_TRUE(ReceiptIdentifiers(*uninstaller).empty());
    EXPECT_EQ(LogSteps(kApp).back().substr(LogSteps(kApp).back().rfind('/')), "/NO");
    EXPECT_FALSE(Listed(kApp));
    EXPECT_TRUE(Logged(log, c.message));
    held->release();
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
    HDMContainerManager::defaultManager()->setTestHook(nullptr);
  }
}

// An exception thrown while an app is being removed leaves with its
// assertion invalidated, the locks released and no receipt.
TEST_F(TNUninstallerTest, ExceptionReleasesAssertionAndLocks) {
  Install(AppSpec{kApp});
  long transactions = KEPiporaTransaction::openTransactionCount();
  for (HDMStep step : {HDMStep::Wipe, HDMStep::Detach}) {
    SCOPED_TRACE(HDMStepName(step));
    HDMContainerManager::defaultManager()->setTestHook([step](HDMStep now) -> TNErrorRef {
      if (now == step) throw TNException("TestException", "thrown by the container manager");
      return nullptr;
    });
    PlistDictionary options;
    if (step == HDMStep::Wipe) options.set(kTNUninstallUserDataOnlyKey, true);
    auto uninstaller = TNUninstaller::uninstallerForIdentifiers({kApp}, options, nullptr);
    TNErrorRef error;
    EXPECT_THROW((void)uninstaller->performUninstallationWithError(&error), TNException);
    EXPECT_FALSE(uninstaller->receipt());
    EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
    EXPECT_EQ(TNInstallationLocksSnapshotForTesting().identifierWriterCount, 0);
    EXPECT_EQ(KEPiporaTransaction::openTransactionCount(), transactions);
  }
}

}  // namespace
