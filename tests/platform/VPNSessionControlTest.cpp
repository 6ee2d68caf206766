// The VPN session-control stand-in: a stop ends every session of its type
// and answers once on the caller's queue; held answers wait; every call is
// recorded.
#include "platform/vpn/VPNSessionControl.h"

#include <future>
#include <thread>

#include "platform/queue/WorkQueue.h"
#include "tests/TestSupport.h"

namespace {

class VPNSessionControlTest : public ::testing::Test {
 protected:
  void SetUp() override { VPNSessionResetForTesting(); }
  void TearDown() override { VPNSessionResetForTesting(); }
};

// Only the type's sessions stop; the answer comes once, on the given queue,
// and the record says what was stopped and that it was answered.
TEST_F(VPNSessionControlTest, StopEndsTheTypesSessionsAndAnswersOnTheQueue) {
  VPNSessionStartForTesting("com.x.tunnel");
  VPNSessionStartForTesting("com.x.tunnel");
  VPNSessionStartForTesting("com.y.tunnel");
  auto queue = WorkQueue::createSerial("test.vpn.answers");
  std::promise<bool> answered;
  VPNSessionStopAllWithPluginType("com.x.tunnel", queue, [&] { answered.set_value(queue->isCurrent()); });
  EXPECT_TRUE(answered.get_future().get());
  EXPECT_EQ(VPNSessionCountForTesting("com.x.tunnel"), 0u);
  EXPECT_EQ(VPNSessionCountForTesting("com.y.tunnel"), 1u);
  auto calls = VPNSessionStopCallsForTesting();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].pluginType, "com.x.tunnel");
  EXPECT_EQ(calls[0].sessionsStopped, 2u);
  EXPECT_TRUE(calls[0].answered);
}

// A type without sessions and a null type are answered all the same.
TEST_F(VPNSessionControlTest, NothingToStopIsAnswered) {
  for (const char* type : {"com.none.tunnel", static_cast<const char*>(nullptr)}) {
    std::promise<void> answered;
    VPNSessionStopAllWithPluginType(type, nullptr, [&] { answered.set_value(); });
    answered.get_future().wait();
  }
  auto calls = VPNSessionStopCallsForTesting();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].pluginType, "(null)");
  EXPECT_EQ(calls[0].sessionsStopped + calls[1].sessionsStopped, 0u);
}

// While answers are held the sessions are already gone but no answer comes;
// releasing sends the held answers in the order asked.
TEST_F(VPNSessionControlTest, HeldAnswersWaitUntilReleased) {
  VPNSessionStartForTesting("com.x.tunnel");
  VPNSessionHoldAnswersForTesting(true);
  auto queue = WorkQueue::createSerial("test.vpn.held");
  std::vector<int> order;
  std::promise<void> both;
  VPNSessionStopAllWithPluginType("com.x.tunnel", queue, [&] { order.push_back(1); });
  VPNSessionStopAllWithPluginType("com.y.tunnel", queue, [&] {
    order.push_back(2);
    both.set_value();
  });
  EXPECT_EQ(VPNSessionCountForTesting("com.x.tunnel"), 0u);
  for (const VPNSessionStopCall& call : VPNSessionStopCallsForTesting()) EXPECT_FALSE(call.answered);
  VPNSessionHoldAnswersForTesting(false);
  both.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
