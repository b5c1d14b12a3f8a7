// Waitable timers: one-shot and periodic due times, re-arming, cancelling.
#include "tests/contract/Contract.h"

namespace zel::contract {
namespace {

// Arms a waitable timer and watches it through the message wait. Due times count in units of 100
// nanoseconds and a negative one is relative to now, so 40 * kMs is -400000, or 40 ms from now;
// the period argument is in plain milliseconds. The fixture makes one timer per case, and each
// successful Wait uses up its signal, which is why a second Wait can tell one firing from several.
constexpr std::int64_t kMs = -10000;  // one millisecond, relative

class Timers : public Contract {
protected:
    void SetUp() override {
        MakeQueue();
        // The false asks for a timer that resets itself when a wait is satisfied; a manual-reset
        // timer would stay signalled and break the checks for a timeout.
        timer = target->Timers().CreateWaitableTimer(false, nullptr);
        ASSERT_NE(timer, TimerHandle::Invalid());
    }
    void TearDown() override { EXPECT_TRUE(target->Timers().CloseTimer(timer)); }
    std::uint32_t Wait(std::uint32_t timeoutMs) {
        // One handle is passed, so kWaitObject0 means the timer, while a message would give
        // kWaitObject0 + 1 and fail the comparison.
        return target->Queue().MsgWaitForMultipleObjectsEx(1, &timer, timeoutMs, kQsAllInput, kMwmoAlertable);
    }

    TimerHandle timer;
};

TEST_F(Timers, AOneShotTimerFiresOnceAtItsDueTime) {
    const std::int64_t before = NowMs();
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, 40 * kMs, 0));
    EXPECT_EQ(Wait(5000), kWaitObject0);
    // 5 ms under the 40 ms due time, as room for rounding.
    EXPECT_GE(NowMs() - before, 35) << "not before its due time";
    EXPECT_EQ(Wait(60), kWaitTimeout) << "once";
}

TEST_F(Timers, APeriodicTimerFiresEveryPeriod) {
    const std::int64_t before = NowMs();
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, 10 * kMs, 20));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Wait(5000), kWaitObject0) << "signal " << i;
    // The signals are due at 10, 30 and 50 ms; less 5 ms of tolerance, that leaves 45.
    EXPECT_GE(NowMs() - before, 45) << "due, then two periods";
}

TEST_F(Timers, ReArmingReplacesTheDueTime) {
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, 5 * kMs, 0));
    // 100 seconds ahead, far beyond the wait below, so a signal within those 60 ms could only come
    // from the replaced 5 ms due time.
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, 100000 * kMs, 0));
    EXPECT_EQ(Wait(60), kWaitTimeout) << "a later due time replaces an earlier one";
    const std::int64_t before = NowMs();
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, 5 * kMs, 0));
    EXPECT_EQ(Wait(5000), kWaitObject0) << "an earlier one replaces a later one";
    // Far below the 100 seconds set before, so the earlier due time must have taken over.
    EXPECT_LT(NowMs() - before, 4000);
}

TEST_F(Timers, ReArmingAPeriodicTimerAsOneShotEndsThePeriod) {
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, 5 * kMs, 10));
    ASSERT_EQ(Wait(5000), kWaitObject0);
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, 5 * kMs, 0));
    ASSERT_EQ(Wait(5000), kWaitObject0);
    // The old period of 10 ms would have fired several times within 60 ms, so a timeout shows that
    // it is gone.
    EXPECT_EQ(Wait(60), kWaitTimeout);
}

TEST_F(Timers, ACancelledTimerDoesNotFire) {
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, 10 * kMs, 10));
    // Cancelled before the first due time at 10 ms, so there is no signal yet that could remain.
    ASSERT_TRUE(target->Timers().CancelWaitableTimer(timer));
    EXPECT_EQ(Wait(60), kWaitTimeout);
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, 5 * kMs, 0));
    EXPECT_EQ(Wait(5000), kWaitObject0) << "a cancelled timer can be armed again";
}

TEST_F(Timers, CancellingKeepsASignalAlreadyThereAndSettingAgainClearsIt) {
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, kMs, 0));
    // Sleeps without waiting on the timer, so the signal given after 1 ms is still unused when the
    // cancel comes.
    target->Threads().Sleep(30);  // due
    ASSERT_TRUE(target->Timers().CancelWaitableTimer(timer));
    // A timeout of 0 only looks at the present state, so a firing that comes later cannot satisfy
    // it.
    EXPECT_EQ(Wait(0), kWaitObject0) << "a cancel stops the timer, not a signal it gave";
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, kMs, 0));
    target->Threads().Sleep(30);  // due again
    // The new due time is too far off to signal by itself, so the next check sees only whether the
    // old signal was cleared.
    ASSERT_TRUE(target->Timers().SetWaitableTimer(timer, 100000 * kMs, 0));
    EXPECT_EQ(Wait(0), kWaitTimeout) << "setting the timer clears its signal";
}

// Only synchronization timers are used; the sim makes no others.
TEST_F(Timers, AManualResetTimerIsMadeAsEachPlatformSays) {
    // The first entry is the sim's, where creation must fail and give the invalid handle.
    const PerPlatform<bool> made{false, true, true};
    const TimerHandle manual = target->Timers().CreateWaitableTimer(true, nullptr);
    EXPECT_EQ(manual != TimerHandle::Invalid(), made.For(target->Which())) << KindName(target->Which());
    // Closed here because TearDown closes only the fixture's own timer.
    if (manual != TimerHandle::Invalid()) {
        EXPECT_TRUE(target->Timers().CloseTimer(manual));
    }
}

}  // namespace
}  // namespace zel::contract
