// The start-up sequence: its states, its delays in virtual time, and how
// connected frames and reconnects move it.
#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

class InitSequenceTest : public LinkFixture {
protected:
    void SetUp() override {
        Present({kCan});
        start = NowMs();
        Begin();
    }
    void Connected() {
        sim.devices.Deliver(kCan, FromPendant(kFrameIdConnected, 0));
        Drain();
    }
    // Virtual time at which the state is reached, or -1.
    std::int64_t WhenState(std::int32_t state, std::int64_t limitMs = 5000) {
        return TurnUntil([&] { return driver().initState == state; }, limitMs) ? NowMs() : -1;
    }
    std::int64_t start = 0;
};

TEST_F(InitSequenceTest, WithoutAConnectedFrameItStopsInStateTwoAfter500Ms) {
    EXPECT_EQ(driver().initState, 1);
    EXPECT_EQ(WhenState(2), start + 500);
    TurnFor(10000);
    EXPECT_EQ(driver().initState, 2);
    EXPECT_FALSE(sim.kernel.TimerArmed(driver().initTimer.handle));
}

TEST_F(InitSequenceTest, ConnectedFrameLateReachesStateSix1200MsLater) {
    TurnFor(2000);
    const std::int64_t frameAt = NowMs();
    Connected();
    EXPECT_EQ(driver().initState, 3);
    EXPECT_EQ(LinkEventIds().back(), kEventZelConnected);
    EXPECT_EQ(WhenState(4), frameAt + 500);
    EXPECT_EQ(WhenState(5), frameAt + 700);
    EXPECT_EQ(WhenState(6), frameAt + 1200);
}

TEST_F(InitSequenceTest, ConnectedFrameEarlyTakesAStepOfItsOwn) {
    sim.kernel.AdvanceMs(100);
    Connected();
    EXPECT_EQ(driver().initState, 2);
    EXPECT_EQ(WhenState(3), start + 500);
    EXPECT_EQ(WhenState(6), start + 500 + 1200);
}

TEST_F(InitSequenceTest, ConnectedFramesInStateSixOnlyLog) {
    Connected();  // state 1 -> 2 at once
    ASSERT_NE(WhenState(6), -1);
    const std::size_t delays = Posted(self, WM_InitDelay);
    sim.eventLog.Clear();
    Connected();
    Connected();
    EXPECT_EQ(driver().initState, 6);
    EXPECT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventZelConnected, kEventZelConnected}));
    EXPECT_EQ(Posted(self, WM_InitDelay), delays);
    EXPECT_FALSE(sim.kernel.TimerArmed(driver().initTimer.handle));
}

TEST_F(InitSequenceTest, ReconnectInStateFourRestartsWithA500MsDelay) {
    TurnFor(600);
    Connected();
    ASSERT_NE(WhenState(4), -1);
    // The 200 ms delay of state 4 is armed now.
    EXPECT_EQ(sim.kernel.TimerDueTime(driver().initTimer.handle), sim.kernel.Now() + 200 * sim::kTicksPerMs);
    sim.eventLog.Clear();
    PostToDriver(WM_Reconnect);
    Drain();
    EXPECT_EQ(driver().initState, 1);
    EXPECT_NE(std::find(LinkEventIds().begin(), LinkEventIds().end(), kEventZelInit), LinkEventIds().end());
    EXPECT_EQ(sim.kernel.TimerDueTime(driver().initTimer.handle), sim.kernel.Now() + 500 * sim::kTicksPerMs);
    const std::int64_t reconnectAt = NowMs();
    EXPECT_EQ(WhenState(2), reconnectAt + 500);
}

TEST_F(InitSequenceTest, ConnectWithoutALinkLeavesTheStateAlone) {
    TurnFor(600);
    ASSERT_EQ(driver().initState, 2);
    sim.devices.RemoveDevice(kCan);
    Drain();  // the failed read reconnects and finds no link
    EXPECT_EQ(driver().activeLink, nullptr);
    EXPECT_EQ(driver().initState, 2);
    const auto ids = LinkEventIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kEventZelInit), 1);
}

TEST_F(InitSequenceTest, InitDelayOfZeroLeavesAnArmedTimerArmed) {
    const std::int64_t due = sim.kernel.TimerDueTime(driver().initTimer.handle);
    ASSERT_NE(due, -1);
    PostToDriver(WM_InitDelay, 0);
    Drain();
    EXPECT_EQ(sim.kernel.TimerDueTime(driver().initTimer.handle), due);
}

class NoTimerTest : public LinkFixture {};

// Without a timer nothing is timed, the loop still waits up to a second per
// turn, and connected frames still move the sequence.
TEST_F(NoTimerTest, OnlyConnectedFramesMoveTheSequence) {
    sim.timers.FailCreate(true);
    Rebuild();
    ASSERT_FALSE(driver().initTimer.HoldsTimer());
    Present({kCan});
    Begin();
    const std::int64_t before = NowMs();
    driver().LoopTurn();
    EXPECT_EQ(NowMs() - before, 1000);
    EXPECT_EQ(driver().initState, 1);
    sim.devices.Deliver(kCan, FromPendant(kFrameIdConnected, 0));
    Drain();
    EXPECT_EQ(driver().initState, 2);
}

}  // namespace
}  // namespace zel::test
