// The application-lifecycle stand-in: answers on its own queue, the record
// of what is held, assertions that never exclude each other, and the test
// switches.
#include "platform/vitrel/Vitrel.h"

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/plist/PlistSerialization.h"

#include "tests/TestSupport.h"

namespace {

class VitrelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    VitrelHoldAnswersForTesting(false);
    VitrelDrainForTesting();
    VitrelSetModeForTesting(VitrelTestMode::Grant);
  }
  // Asks and waits for the answer; the thread the answer came on in *thread.
  static std::shared_ptr<VitrelTerminationAssertion> ask(const std::string& id, TNErrorRef* error,
                                                        std::thread::id* thread = nullptr) {
    std::promise<std::pair<TNErrorRef, std::thread::id>> answered;
    auto assertion = VitrelCreateTerminationAssertion(id, VitrelTerminationReason::Critical, [&](TNErrorRef e) {
      answered.set_value({e, std::this_thread::get_id()});
    });
    auto [e, on] = answered.get_future().get();
    *error = e;
    if (thread) *thread = on;
    return assertion;
  }
};

// Granted on the service's queue, held until invalidated, and never
// exclusive: a second assertion for the same app is granted alongside.
TEST_F(VitrelTest, GrantedAssertionsAreHeldUntilInvalidated) {
  TNErrorRef error;
  std::thread::id answeredOn;
  auto first = ask("com.x.a", &error, &answeredOn);
  ASSERT_TRUE(first);
  EXPECT_EQ(error, nullptr);
  EXPECT_NE(answeredOn, std::this_thread::get_id());
  auto second = ask("com.x.a", &error);
  ASSERT_TRUE(second);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(VitrelHeldAssertionsForTesting().size(), 2u);
  first->invalidate();
  first->invalidate();
  ASSERT_EQ(VitrelHeldAssertionsForTesting().size(), 1u);
  second.reset();  // dropped without invalidate: given back all the same
  EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
}

// The refusal switch: the handler gets the refusal and nothing is held; with
// no object made the handler is still answered.
TEST_F(VitrelTest, RefusedAndNoAssertion) {
  VitrelSetModeForTesting(VitrelTestMode::Refuse);
  TNErrorRef error;
  auto refused = ask("com.x.a", &error);
  EXPECT_TRUE(refused);
  EXPECT_THAT(error, HasDomainAndCode(VitrelErrorDomain, kVitrelErrorRefused));
  EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
  VitrelSetModeForTesting(VitrelTestMode::NoAssertion);
  EXPECT_FALSE(ask("com.x.b", &error));
  EXPECT_THAT(error, HasDomainAndCode(VitrelErrorDomain, kVitrelErrorRefused));
}

// An assertion invalidated before its answer is not granted afterwards.
TEST_F(VitrelTest, InvalidatedBeforeTheAnswer) {
  VitrelHoldAnswersForTesting(true);
  std::promise<TNErrorRef> answered;
  auto assertion = VitrelCreateTerminationAssertion("com.x.a", VitrelTerminationReason::Installation,
                                                    [&](TNErrorRef e) { answered.set_value(e); });
  ASSERT_TRUE(assertion);
  assertion->invalidate();
  VitrelHoldAnswersForTesting(false);
  EXPECT_THAT(answered.get_future().get(), HasDomainAndCode(VitrelErrorDomain, kVitrelErrorInvalidated));
  EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
}

// A child that runs until it is ended; reaped by the test.
pid_t StartApp() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// A process registered as running an app is ended before an assertion for
// that app is granted (and only for that app); a refused request ends nothing.
TEST_F(VitrelTest, GrantEndsTheAppsProcesses) {
  ScopedDeviceRoot root;
  pid_t app = StartApp();
  pid_t other = StartApp();
  ASSERT_GT(app, 0);
  ASSERT_GT(other, 0);
  TNErrorRef error;
  ASSERT_TRUE(VitrelRegisterRunningApplication("com.x.a", app, &error));
  ASSERT_TRUE(VitrelRegisterRunningApplication("com.x.b", other, &error));
  EXPECT_EQ(VitrelRunningApplicationProcesses("com.x.a"), std::vector<pid_t>{app});

  VitrelSetModeForTesting(VitrelTestMode::Refuse);
  auto refused = ask("com.x.a", &error);
  EXPECT_EQ(VitrelRunningApplicationProcesses("com.x.a"), std::vector<pid_t>{app});
  VitrelSetModeForTesting(VitrelTestMode::Grant);

  auto granted = ask("com.x.a", &error);
  EXPECT_EQ(error, nullptr);
  int status = 0;
  ASSERT_EQ(waitpid(app, &status, 0), app);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(VitrelRunningApplicationProcesses("com.x.a").empty());
  EXPECT_EQ(VitrelRunningApplicationProcesses("com.x.b"), std::vector<pid_t>{other});
  granted->invalidate();
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// A record whose start time is not the running process's (the process id
// was given to another process) never ends that process; registering a
// process that does not exist fails.
TEST_F(VitrelTest, ReusedProcessIdIsNotEnded) {
  ScopedDeviceRoot root;
  pid_t bystander = StartApp();
  ASSERT_GT(bystander, 0);
  TNErrorRef error;
  ASSERT_TRUE(VitrelRegisterRunningApplication("com.x.a", bystander, &error));
  // The same process id, recorded for a process that started at another time.
  std::optional<PlistValue> store = PlistReadFile(VitrelRunningApplicationsPath(), nullptr, nullptr);
  ASSERT_TRUE(store && store->dictionary());
  PlistDictionary entry = *(*store->dictionary()->array("com.x.a"))[0].dictionary();
  entry.set("StartTime", PlistValue(entry.find("StartTime")->uint64Value() + 1));
  ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"com.x.a", PlistArray{PlistValue(entry)}}}),
                             VitrelRunningApplicationsPath(), PlistFormat::XML, nullptr));
  auto granted = ask("com.x.a", &error);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << "a process that merely shares the id was ended";
  granted->invalidate();
  kill(bystander, SIGKILL);
  waitpid(bystander, nullptr, 0);

  EXPECT_FALSE(VitrelRegisterRunningApplication("com.x.a", bystander, &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ESRCH));
}

}  // namespace
