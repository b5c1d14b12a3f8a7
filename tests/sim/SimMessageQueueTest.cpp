/*
 * Tests the message calls that sit on top of the simulated kernel. A thread can be posted to once
 * it has a queue, which it gets from its own first peek or wait, or from EnsureQueue. Registered
 * message ids are shared by the whole process, so two platforms agree on them.
 */
#include "platform/sim/SimMessageQueue.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(SimMessageQueue, PostingBeforeTheFirstMessageCallFails) {
    SimPlatform sim;
    const ThreadId self = sim.threads.GetCurrentThreadId();
    EXPECT_FALSE(sim.queue.PostThreadMessage(self, 0xC001, 0, 0));
    // The failed post is recorded as well.
    EXPECT_EQ(sim.kernel.CountCalls("Queue.PostThreadMessage"), 1u);
    Message msg;
    // Finds no message, but gives this thread its queue as a side effect; without it the next post
    // would fail too.
    EXPECT_FALSE(sim.queue.PeekMessage(msg, kPmNoRemove));
    EXPECT_TRUE(sim.queue.PostThreadMessage(self, 0xC001, 3, 4));
    EXPECT_TRUE(sim.queue.PeekMessage(msg, kPmNoRemove));
    EXPECT_TRUE(sim.queue.PeekMessage(msg, kPmRemove));
    EXPECT_EQ(msg.message, 0xC001u);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_EQ(msg.lParam, 4);
    EXPECT_FALSE(sim.queue.PeekMessage(msg, kPmRemove));
}

TEST(SimMessageQueue, GetMessageBlocksUntilAPostAndReturnsZeroForQuit) {
    SimPlatform sim;
    const ThreadId reader = sim.kernel.NewThreadId();
    // Made here because the posts below may run before the reader's first GetMessage, and would
    // then fail for lack of a queue.
    sim.kernel.EnsureQueue(reader);
    std::vector<std::pair<int, Message>> got;
    std::thread thread([&] {
        sim.kernel.BindCurrentThread(reader);
        Message msg;
        for (;;) {
            const int result = sim.queue.GetMessage(msg);
            // Stored before the quit check, since a 0 result still fills msg: the test reads
            // wParam 9 from the quit message.
            got.emplace_back(result, msg);
            if (result == 0) break;
        }
    });
    ASSERT_TRUE(sim.queue.PostThreadMessage(reader, 0xC002, 1, 0));
    ASSERT_TRUE(sim.queue.PostThreadMessage(reader, kWmQuit, 9, 0));
    // The reader alone writes to got, so after the join it can be read without a lock.
    thread.join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 1);
    EXPECT_EQ(got[0].second.message, 0xC002u);
    EXPECT_EQ(got[1].first, 0);
    EXPECT_EQ(got[1].second.wParam, 9u);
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
