// The application-lifecycle stand-in: answers on its own queue, the record
// of what is held, assertions that never exclude each other, and the test
// switches.
#include "platform/vitrel/Vitrel.h"

#include <future>
#include <thread>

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

}  // namespace
