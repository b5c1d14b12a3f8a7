#include "platform/sim/SimMessageQueue.h"

#include <gtest/gtest.h>

#include "platform/sim/SimPlatform.h"

namespace zel::sim {
namespace {

TEST(SimMessageQueue, RegisteredIdsArePerNameProcessWideAndInRange) {
    SimPlatform first;
    SimPlatform second;
    const MessageId a = first.queue.RegisterWindowMessage("SimQueueTest_A");
    const MessageId b = first.queue.RegisterWindowMessage("SimQueueTest_B");
    EXPECT_NE(a, b);
    EXPECT_EQ(first.queue.RegisterWindowMessage("SimQueueTest_A"), a);
    EXPECT_EQ(second.queue.RegisterWindowMessage("SimQueueTest_A"), a) << "ids outlive one platform";
    for (MessageId id : {a, b}) {
        EXPECT_GE(id, kFirstRegisteredMessage);
        EXPECT_LE(id, kLastRegisteredMessage);
    }
    EXPECT_EQ(SimMessageQueue::RegisteredId("SimQueueTest_B"), b);
    EXPECT_EQ(first.queue.RegisterWindowMessage(nullptr), 0u);
    EXPECT_EQ(first.queue.RegisterWindowMessage(""), 0u);
}

TEST(SimMessageQueue, WaitCreatesTheQueueAndPassesAlertableFlag) {
    SimPlatform sim;
    const ThreadId self = sim.threads.GetCurrentThreadId();
    bool ran = false;
    sim.kernel.QueueApc(self, [&] { ran = true; });
    // Flags of 0 mean not alertable, so the routine stays queued, yet the call still creates the
    // thread's queue.
    EXPECT_EQ(sim.queue.MsgWaitForMultipleObjectsEx(0, nullptr, 0, kQsAllInput, 0), kWaitTimeout);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(sim.kernel.HasQueue(self));
    EXPECT_EQ(sim.queue.MsgWaitForMultipleObjectsEx(0, nullptr, 0, kQsAllInput, kMwmoAlertable), kWaitIoCompletion);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zel::sim
