// Termination assertions over the lifecycle service: granted, refused, none
// made, and the holder's duty to invalidate before letting go.
#include "daemon/install/TNApplicationTerminationAssertion.h"

#include "tests/TestSupport.h"

namespace {

class TerminationAssertionTest : public ::testing::Test {
 protected:
  void SetUp() override { VitrelSetModeForTesting(VitrelTestMode::Grant); }
  void TearDown() override {
    VitrelHoldAnswersForTesting(false);
    VitrelDrainForTesting();
    VitrelSetModeForTesting(VitrelTestMode::Grant);
  }
};

// A granted assertion is held until invalidate; a second invalidate does
// nothing, and the object can then go.
TEST_F(TerminationAssertionTest, GrantedUntilInvalidated) {
  auto assertion = TNApplicationTerminationAssertion::initWithBundleIdentifier("com.x.a",
                                                                               TNTerminationAssertionReasonCritical);
  ASSERT_TRUE(assertion);
  ASSERT_TRUE(assertion->termAssertion());
  std::vector<VitrelHeldAssertion> held = VitrelHeldAssertionsForTesting();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].bundleIdentifier, "com.x.a");
  EXPECT_EQ(held[0].reason, VitrelTerminationReason::Critical);
  // Assertions never exclude each other: a second one for the same app is granted too.
  auto second = TNApplicationTerminationAssertion::initWithBundleIdentifier("com.x.a",
                                                                            TNTerminationAssertionReasonInstallation);
  ASSERT_TRUE(second);
  EXPECT_EQ(VitrelHeldAssertionsForTesting().size(), 2u);
  second->invalidate();
  assertion->invalidate();
  EXPECT_FALSE(assertion->termAssertion());
  EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
  assertion->invalidate();
}

// A refused assertion gives nil once the service has answered, logged, and
// leaves nothing held.
TEST_F(TerminationAssertionTest, RefusedGivesNil) {
  VitrelSetModeForTesting(VitrelTestMode::Refuse);
  ScopedLogCapture log;
  EXPECT_FALSE(TNApplicationTerminationAssertion::initWithBundleIdentifier("com.x.a",
                                                                           TNTerminationAssertionReasonCritical));
  EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
  EXPECT_TRUE(log.contains(
      "Failed to acquire termination assertion for com.x.a : Error Domain=VitrelErrorDomain Code=1 "
      "\"Termination assertion for com.x.a was refused\" UserInfo={LocalizedDescription=Termination assertion for "
      "com.x.a was refused}"))
      << ::testing::PrintToString(log.messages());
}

// When the service makes no assertion object the initialiser returns nil at
// once; the service's answer that comes afterwards finds its state alive.
TEST_F(TerminationAssertionTest, NoAssertionObjectReturnsBeforeTheAnswer) {
  VitrelSetModeForTesting(VitrelTestMode::NoAssertion);
  VitrelHoldAnswersForTesting(true);
  ScopedLogCapture log;
  EXPECT_FALSE(TNApplicationTerminationAssertion::initWithBundleIdentifier("com.x.late",
                                                                           TNTerminationAssertionReasonCritical));
  EXPECT_TRUE(log.contains("Could not get a termination assertion object for com.x.late"));
  VitrelHoldAnswersForTesting(false);
  VitrelDrainForTesting();
  EXPECT_TRUE(log.contains("Failed to acquire termination assertion for com.x.late : Error Domain=VitrelErrorDomain "
                           "Code=1 \"Termination assertion for com.x.late was refused\" UserInfo={LocalizedDescription="
                           "Termination assertion for com.x.late was refused}"));
  EXPECT_TRUE(VitrelHeldAssertionsForTesting().empty());
}

using TerminationAssertionDeathTest = TerminationAssertionTest;

// Dropping an assertion that is still held stops the process; so does an
// unknown reason.
TEST_F(TerminationAssertionDeathTest, HolderFaultsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto assertion = TNApplicationTerminationAssertion::initWithBundleIdentifier(
            "com.x.a", TNTerminationAssertionReasonCritical);
        assertion.reset();
      },
      "nil == self.termAssertion");
  EXPECT_DEATH((void)TNApplicationTerminationAssertion::initWithBundleIdentifier(
                   "com.x.a", static_cast<TNTerminationAssertionReason>(7)),
               "Unknown reason: 7");
}

}  // namespace
