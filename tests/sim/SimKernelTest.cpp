/*
 * Pins down the rules of a simulated kernel that holds thread ids, message queues, windows,
 * timers, completion routines, a virtual clock and a call log. With auto-advance on, which is how
 * a kernel starts, a wait with nothing ready moves the clock to the next due time or to its own
 * time-out, so no real time needs to pass. The manual-clock tests switch that off and block a
 * second thread, which then depends on the test thread to advance the clock, post a message or
 * queue a routine.
 */
#include "platform/sim/SimKernel.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/Threads.h"

namespace zel::sim {
namespace {

constexpr MessageId kSomeMessage = 0xC123;

class SimKernelTest : public ::testing::Test {
protected:
    SimKernel kernel;
};

TEST_F(SimKernelTest, PostingNeedsAQueueANonZeroIdAndRoom) {
    const ThreadId self = kernel.CurrentThreadId();
    const Message msg{WindowHandle::Null(), kSomeMessage, 1, 2};
    EXPECT_FALSE(kernel.PostMessage(0, msg));
    EXPECT_FALSE(kernel.PostMessage(self, msg)) << "no queue before the first message call";
    kernel.EnsureQueue(self);
    kernel.SetQueueLimit(2);
    EXPECT_TRUE(kernel.PostMessage(self, msg));
    EXPECT_TRUE(kernel.PostMessage(self, msg));
    EXPECT_FALSE(kernel.PostMessage(self, msg)) << "queue full";
    // The limit of 2 makes the third post fail, and a refused post doesn't count towards the
    // length.
    EXPECT_EQ(kernel.QueueLength(self), 2u);
}

TEST_F(SimKernelTest, MessagesArriveInPostingOrderAndPeekWithoutRemoveKeepsThem) {
    const ThreadId self = kernel.CurrentThreadId();
    kernel.EnsureQueue(self);
    for (WParam w = 1; w <= 3; ++w) ASSERT_TRUE(kernel.PostMessage(self, Message{{}, kSomeMessage, w, 0}));
    Message msg;
    // Passing false copies out message 1 but leaves it queued, which is why the removing loop
    // below still starts at 1.
    ASSERT_TRUE(kernel.TakeMessage(self, msg, false));
    EXPECT_EQ(msg.wParam, 1u);
    for (WParam w = 1; w <= 3; ++w) {
        ASSERT_TRUE(kernel.TakeMessage(self, msg, true));
        EXPECT_EQ(msg.wParam, w);
    }
    EXPECT_FALSE(kernel.TakeMessage(self, msg, true));
}

TEST_F(SimKernelTest, WindowMessagesGoToTheOwnersQueueOnlyForKnownWindows) {
    const ThreadId self = kernel.CurrentThreadId();
    kernel.EnsureQueue(self);
    const WindowHandle window = kernel.CreateWindow(self, "sink");
    EXPECT_EQ(kernel.WindowThread(window), self);
    EXPECT_TRUE(kernel.PostWindowMessage(window, kSomeMessage, 5, 6));
    // This handle never came from CreateWindow, so the post is refused and queues nothing; that
    // leaves exactly one pending message.
    EXPECT_FALSE(kernel.PostWindowMessage(WindowHandle(0x7777), kSomeMessage, 5, 6));
    const auto pending = kernel.PendingMessages(self);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].window, window);
    EXPECT_TRUE(kernel.DestroyWindow(window));
    EXPECT_FALSE(kernel.PostWindowMessage(window, kSomeMessage, 5, 6));
    EXPECT_FALSE(kernel.DestroyWindow(window));
}

TEST_F(SimKernelTest, AlertableWaitRunsCompletionRoutinesOnTheWaitingThreadOutsideTheLock) {
    const ThreadId self = kernel.CurrentThreadId();
    kernel.EnsureQueue(self);
    ThreadId ranOn = 0;
    // The routine posts, which takes the kernel lock: it would deadlock if run
    // with the lock held.
    kernel.QueueApc(self, [&] {
        ranOn = kernel.CurrentThreadId();
        kernel.PostMessage(self, Message{{}, kSomeMessage, 0, 0});
    });
    EXPECT_EQ(kernel.Wait(0, nullptr, 1000, kQsAllInput, false), kWaitTimeout) << "not alertable: routine waits";
    EXPECT_EQ(kernel.PendingApcs(self), 1u);
    // The routine runs inside this call and decides its result, although the message it posts also
    // matches kQsAllInput. That message stays queued for a later wait.
    EXPECT_EQ(kernel.Wait(0, nullptr, 1000, kQsAllInput, true), kWaitIoCompletion);
    EXPECT_EQ(ranOn, self);
    EXPECT_EQ(kernel.PendingApcs(self), 0u);
    EXPECT_EQ(kernel.QueueLength(self), 1u);
}

TEST_F(SimKernelTest, DueSynchronizationTimerSignalsOnceThenIsReset) {
    const TimerHandle timers[] = {kernel.CreateTimer("a"), kernel.CreateTimer("b")};
    // A negative due time is relative to now. The clock starts at 0, so -300 ms falls due at 300
    // ms, well before the 1000 ms time-out.
    ASSERT_TRUE(kernel.ArmTimer(timers[1], -300 * kTicksPerMs));
    // The result is kWaitObject0 plus the index of the signalled handle. timers[0] was never
    // armed, so timers[1] ends the wait with + 1.
    EXPECT_EQ(kernel.Wait(2, timers, 1000, kQsAllInput, true), kWaitObject0 + 1);
    EXPECT_EQ(kernel.Now(), 300 * kTicksPerMs) << "auto-advance stops at the due time";
    EXPECT_FALSE(kernel.TimerArmed(timers[1]));
    // The earlier wait used up the signal, so polling with a zero time-out finds nothing.
    EXPECT_EQ(kernel.Wait(2, timers, 0, kQsAllInput, true), kWaitTimeout);
}

TEST_F(SimKernelTest, PeriodicTimerIsArmedAgainForTheNextPeriod) {
    const TimerHandle timer = kernel.CreateTimer("p");
    ASSERT_TRUE(kernel.ArmTimer(timer, -100 * kTicksPerMs, 50));
    EXPECT_EQ(kernel.Wait(1, &timer, kInfinite, 0, false), kWaitObject0);
    // Firing at 100 ms armed the timer again for 100 + 50 = 150 ms, and the next wait carries the
    // clock exactly there.
    EXPECT_EQ(kernel.TimerDueTime(timer), 150 * kTicksPerMs);
    EXPECT_EQ(kernel.Wait(1, &timer, kInfinite, 0, false), kWaitObject0);
    EXPECT_EQ(kernel.Now(), 150 * kTicksPerMs);
}

TEST_F(SimKernelTest, RelativeAndAbsoluteDueTimesAndCancel) {
    const TimerHandle timer = kernel.CreateTimer("t");
    kernel.AdvanceMs(10);
    ASSERT_TRUE(kernel.ArmTimer(timer, -5 * kTicksPerMs));
    EXPECT_EQ(kernel.TimerDueTime(timer), 15 * kTicksPerMs);
    // A positive due time is absolute: this means 40 ms on the clock, not 10 + 40. The relative -5
    // ms above gave 10 + 5 = 15.
    ASSERT_TRUE(kernel.ArmTimer(timer, 40 * kTicksPerMs));
    EXPECT_EQ(kernel.TimerDueTime(timer), 40 * kTicksPerMs) << "re-arming replaces the due time";
    ASSERT_TRUE(kernel.CancelTimer(timer));
    // -1 is the due time of a timer that isn't armed.
    EXPECT_EQ(kernel.TimerDueTime(timer), -1);
    // The cancelled timer no longer signals at 40 ms, so the wait uses its full 100 ms and the
    // clock goes from 10 to 110.
    EXPECT_EQ(kernel.Wait(1, &timer, 100, 0, false), kWaitTimeout);
    EXPECT_EQ(kernel.Now(), 110 * kTicksPerMs);
    EXPECT_TRUE(kernel.CloseTimer(timer));
    EXPECT_FALSE(kernel.CloseTimer(timer));
    EXPECT_FALSE(kernel.ArmTimer(timer, -1));
}

TEST_F(SimKernelTest, WaitOnAnUnknownTimerFails) {
    const TimerHandle unknown(0x4242);
    EXPECT_EQ(kernel.Wait(1, &unknown, 0, kQsAllInput, true), kWaitFailed);
}

TEST_F(SimKernelTest, PendingMessageEndsTheWaitWithCountAsIndex) {
    const ThreadId self = kernel.CurrentThreadId();
    kernel.EnsureQueue(self);
    const TimerHandle timer = kernel.CreateTimer("t");
    ASSERT_TRUE(kernel.PostMessage(self, Message{{}, kSomeMessage, 0, 0}));
    // Pending input is reported with the index just past the last handle: 0 + 1 for one timer.
    // With no handles it is kWaitObject0 itself.
    EXPECT_EQ(kernel.Wait(1, &timer, 1000, kQsAllInput, true), kWaitObject0 + 1);
    EXPECT_EQ(kernel.Now(), 0) << "nothing to wait for, no time passes";
}

TEST_F(SimKernelTest, ManualClockWaitEndsWhenAdvancePassesTheDeadline) {
    kernel.SetAutoAdvance(false);
    std::uint32_t result = 0;
    std::thread waiter([&] { result = kernel.Wait(0, nullptr, 1000, kQsAllInput, true); });
    while (kernel.BlockedWaiters() == 0) std::this_thread::yield();
    // The deadline counts from the start of the wait. Advancing before the thread is blocked would
    // put the deadline at 2000 ms, which nobody would ever reach, and join would hang.
    kernel.AdvanceMs(1000);
    waiter.join();
    EXPECT_EQ(result, kWaitTimeout);
}

TEST_F(SimKernelTest, ManualClockInfiniteWaitEndsOnlyOnAPostOrRoutine) {
    kernel.SetAutoAdvance(false);
    // The id and its queue are made before the thread starts, so this thread can address the
    // waiter without racing its BindCurrentThread call.
    const ThreadId waiterId = kernel.NewThreadId();
    kernel.EnsureQueue(waiterId);
    std::uint32_t first = 0, second = 0;
    std::thread waiter([&] {
        kernel.BindCurrentThread(waiterId);
        first = kernel.Wait(0, nullptr, kInfinite, kQsAllInput, true);
        second = kernel.Wait(0, nullptr, kInfinite, kQsAllInput, true);
    });
    kernel.AdvanceMs(1000000);  // an infinite wait never times out
    kernel.QueueApc(waiterId, [] {});
    // The second wait sees the message however the two wake-ups interleave.
    while (kernel.PendingApcs(waiterId) != 0) std::this_thread::yield();
    // By now the first wait has taken the routine, so the message is left to end the second one.
    ASSERT_TRUE(kernel.PostMessage(waiterId, Message{{}, kSomeMessage, 0, 0}));
    waiter.join();
    EXPECT_EQ(first, kWaitIoCompletion);
    EXPECT_EQ(second, kWaitObject0);
}

TEST_F(SimKernelTest, WaitUntilAdvancesToItsTimeOutOrReturnsWhenReady) {
    EXPECT_FALSE(kernel.WaitUntil([] { return false; }, 250));
    EXPECT_EQ(kernel.Now(), 250 * kTicksPerMs);
    EXPECT_TRUE(kernel.WaitUntil([] { return true; }, kInfinite));
}

TEST_F(SimKernelTest, ThreadIdsAreStablePerThreadAndDistinct) {
    const ThreadId self = kernel.CurrentThreadId();
    EXPECT_NE(self, 0u);
    EXPECT_EQ(kernel.CurrentThreadId(), self);
    ThreadId other = 0;
    std::thread([&] { other = kernel.CurrentThreadId(); }).join();
    EXPECT_NE(other, self);
    EXPECT_NE(kernel.NewThreadId(), other);
}

TEST(SimKernelInstances, EachKernelGivesTheThreadItsOwnId) {
    ThreadId first;
    {
        SimKernel kernel;
        // Takes one id before this thread asks for its own, so the id it gets here differs from
        // the 100 a fresh kernel gives first.
        kernel.NewThreadId();
        first = kernel.CurrentThreadId();
    }
    SimKernel fresh;
    const ThreadId again = fresh.CurrentThreadId();
    EXPECT_EQ(again, 100u) << "a new kernel knows nothing of the old one's ids";
    EXPECT_NE(first, again);
}

TEST_F(SimKernelTest, CallLogKeepsOrderAndCountsByPrefix) {
    kernel.Record("Queue.PostThreadMessage 1");
    kernel.Record("Queue.GetMessage 1");
    kernel.Record("Queue.PostThreadMessage 2");
    EXPECT_EQ(kernel.CountCalls("Queue.Post"), 2u);
    // The shorter prefix also takes in the GetMessage entry, so it counts 2 + 1 = 3.
    EXPECT_EQ(kernel.CountCalls("Queue."), 3u);
    EXPECT_EQ(kernel.Calls().at(1), "Queue.GetMessage 1");
    kernel.ClearCalls();
    EXPECT_TRUE(kernel.Calls().empty());
}

}  // namespace
}  // namespace zel::sim
