// The alertable wait (MsgWaitForMultipleObjectsEx) over timers and posted
// messages, and its time-outs. Completion routines are in DeviceContractTest.
#include "tests/contract/Contract.h"

namespace zel::contract {
namespace {

constexpr MessageId kTestMessage = 0xC322;
// SetWaitableTimer counts in units of 100 ns and reads a negative due time as relative to now, so
// 5 * kMs = -50000 is 5 ms from now.
constexpr std::int64_t kMs = -10000;  // one millisecond, relative

class Waits : public Contract {
protected:
    // Arms a timer dueMs from now and keeps its handle for TearDown to close, so a case must not
    // close it itself.
    TimerHandle ArmedTimer(std::int64_t dueMs, std::int32_t periodMs = 0) {
        // The false asks for a synchronization timer rather than a manual-reset one: the wait that
        // reports it also resets it.
        const TimerHandle timer = target->Timers().CreateWaitableTimer(false, nullptr);
        EXPECT_NE(timer, TimerHandle::Invalid());
        EXPECT_TRUE(target->Timers().SetWaitableTimer(timer, dueMs * kMs, periodMs));
        timers_.push_back(timer);
        return timer;
    }
    // Waits with the full input mask and, by default, alertable. Cases that need another wake mask
    // call MsgWaitForMultipleObjectsEx directly.
    std::uint32_t Wait(std::uint32_t count, const TimerHandle* handles, std::uint32_t timeoutMs,
                       std::uint32_t flags = kMwmoAlertable) {
        return target->Queue().MsgWaitForMultipleObjectsEx(count, handles, timeoutMs, kQsAllInput, flags);
    }
    void TearDown() override {
        for (const TimerHandle timer : timers_) EXPECT_TRUE(target->Timers().CloseTimer(timer));
    }

private:
    std::vector<TimerHandle> timers_;
};

TEST_F(Waits, WithNothingToDoTheWaitTimesOut) {
    MakeQueue();
    EXPECT_EQ(Wait(0, nullptr, 0, 0), kWaitTimeout);
    EXPECT_EQ(Wait(0, nullptr, 0), kWaitTimeout);
    const std::int64_t before = NowMs();
    EXPECT_EQ(Wait(0, nullptr, 30), kWaitTimeout);
    // The 5 ms below the time-out leave room for clock granularity.
    EXPECT_GE(NowMs() - before, 25) << "the wait lasts its time-out";
}

TEST_F(Waits, ATimerThatIsDueSignalsItsIndexOnceThenTheWaitTimesOut) {
    MakeQueue();
    // Index 0 is due in 10 s, beyond the 5 s wait, and index 1 in 5 ms, so only index 1 can end
    // the first wait.
    const TimerHandle timers[] = {ArmedTimer(10000), ArmedTimer(5)};
    EXPECT_EQ(Wait(2, timers, 5000), kWaitObject0 + 1) << "the timer due first";
    EXPECT_EQ(Wait(2, timers, 20), kWaitTimeout) << "a synchronization timer is reset by the wait that saw it";
}

TEST_F(Waits, APostedMessageReturnsTheCountAndTakesPrecedenceOverALaterTimer) {
    MakeQueue();
    const TimerHandle timer = ArmedTimer(10000);
    ASSERT_TRUE(target->Queue().PostThreadMessage(target->Threads().GetCurrentThreadId(), kTestMessage, 1, 0));
    // A message is reported as kWaitObject0 plus the handle count. With one handle that is
    // kWaitObject0 + 1, while the timer itself would be kWaitObject0.
    EXPECT_EQ(Wait(1, &timer, 5000), kWaitObject0 + 1);
    Message msg;
    ASSERT_TRUE(target->Queue().PeekMessage(msg, kPmRemove));
    EXPECT_EQ(Wait(1, &timer, 20), kWaitTimeout) << "the message was taken and the timer is not due";
}

TEST_F(Waits, SignalledTimersComeBeforeAWaitingMessageAndLowerIndexesFirst) {
    MakeQueue();
    const TimerHandle timers[] = {ArmedTimer(1), ArmedTimer(1)};
    target->Threads().Sleep(30);  // both due
    ASSERT_TRUE(target->Queue().PostThreadMessage(target->Threads().GetCurrentThreadId(), kTestMessage, 1, 0));
    // One wait reports one object and resets only that timer. The zero time-outs therefore walk
    // through index 0, index 1 and then 2, the handle count, which stands for the message.
    EXPECT_EQ(Wait(2, timers, 0), kWaitObject0);
    EXPECT_EQ(Wait(2, timers, 0), kWaitObject0 + 1);
    EXPECT_EQ(Wait(2, timers, 0), kWaitObject0 + 2) << "the message last";
    Message msg;
    EXPECT_TRUE(target->Queue().PeekMessage(msg, kPmRemove));
}

// The driver thread's pump waits with no wake mask to run completion
// routines alone; the main thread's wait asks for input a peek has seen.
TEST_F(Waits, AWakeMaskOfNothingLeavesAWaitingMessageAlone) {
    MakeQueue();
    ASSERT_TRUE(target->Queue().PostThreadMessage(target->Threads().GetCurrentThreadId(), kTestMessage, 1, 0));
    // The 0 before the flags is the wake mask: no kind of input may end this wait, so it runs its
    // full 20 ms.
    EXPECT_EQ(target->Queue().MsgWaitForMultipleObjectsEx(0, nullptr, 20, 0, kMwmoAlertable), kWaitTimeout);
    Message msg;
    EXPECT_TRUE(target->Queue().PeekMessage(msg, kPmRemove)) << "and leaves it there";
}

TEST_F(Waits, InputAvailableWakesForAMessageAPeekHasSeen) {
    MakeQueue();
    ASSERT_TRUE(target->Queue().PostThreadMessage(target->Threads().GetCurrentThreadId(), kTestMessage, 1, 0));
    Message msg;
    // Looking without removing leaves the message queued but no longer new. Without
    // kMwmoInputAvailable a wait returns only for input that arrived since the last look.
    ASSERT_TRUE(target->Queue().PeekMessage(msg, kPmNoRemove));
    EXPECT_EQ(target->Queue().MsgWaitForMultipleObjectsEx(0, nullptr, 5000, kQsAllInput, kMwmoInputAvailable),
              kWaitObject0);
    EXPECT_TRUE(target->Queue().PeekMessage(msg, kPmRemove));
}

TEST_F(Waits, AnAbsoluteDueTimeInThePastSignalsAtOnce) {
    MakeQueue();
    const TimerHandle timer = target->Timers().CreateWaitableTimer(false, nullptr);
    ASSERT_NE(timer, TimerHandle::Invalid());
    // A positive due time is absolute, counted from 1601, so 1 is long past. ArmedTimer cannot set
    // this, as its factor kMs makes due times relative; hence the timer is made and closed here.
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, 1, 0));  // 1601-01-01
    EXPECT_EQ(Wait(1, &timer, 5000), kWaitObject0);
    EXPECT_TRUE(target->Timers().CloseTimer(timer));
}

}  // namespace
}  // namespace zel::contract
