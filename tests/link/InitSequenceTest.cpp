// The start-up sequence: its states, its delays in virtual time, and how
// connected frames and reconnects move it.
#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

// Times are compared exactly, which works because Drain lets no virtual time pass: whatever is
// handled there happens at the moment it was posted or delivered.
class InitSequenceTest : public LinkFixture {
protected:
    // The start time is read before Begin, as BeginRun leads to the arming of the first 500 ms
    // delay.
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
    std::int64_t WhenState(InitState state, std::int64_t limitMs = 5000) {
        // The condition is tested before each turn, so a state already reached gives the current
        // time. States must be asked for in the order they occur; one that has already been passed
        // runs into the limit and gives -1.
        return TurnUntil([&] { return View::State(driver()) == state; }, limitMs) ? NowMs() : -1;
    }
    std::int64_t start = 0;
};

TEST_F(InitSequenceTest, WithoutAConnectedFrameItStopsInStateTwoAfter500Ms) {
    EXPECT_EQ(View::State(driver()), InitState::FirstDelay);
    EXPECT_EQ(WhenState(InitState::WaitingForPendant), start + 500);
    TurnFor(10000);
    EXPECT_EQ(View::State(driver()), InitState::WaitingForPendant);
    // An unarmed timer shows that the sequence is really parked in this state, not merely on a
    // delay longer than the 10 seconds tried.
    EXPECT_FALSE(sim.kernel.TimerArmed(View::InitTimer(driver()).handle));
}

TEST_F(InitSequenceTest, ConnectedFrameLateReachesStateSix1200MsLater) {
    TurnFor(2000);
    // Read from the clock instead of assumed to be 2000, because TurnFor finishes its last turn
    // and can overshoot when that turn waits long.
    const std::int64_t frameAt = NowMs();
    Connected();
    EXPECT_EQ(View::State(driver()), InitState::ConnectedDelay);
    EXPECT_EQ(LinkEventIds().back(), kEventZelConnected);
    // The three delays are 500, 200 and 500 ms, so the states fall at 500, 700 and 1200 ms after
    // the frame.
    EXPECT_EQ(WhenState(InitState::ShortDelay), frameAt + 500);
    EXPECT_EQ(WhenState(InitState::LastDelay), frameAt + 700);
    EXPECT_EQ(WhenState(InitState::Done), frameAt + 1200);
}

TEST_F(InitSequenceTest, ConnectedFrameEarlyTakesAStepOfItsOwn) {
    // The clock is moved directly because a loop turn could wait right up to the 500 ms timer and
    // leave the first state before the frame comes.
    sim.kernel.AdvanceMs(100);
    Connected();
    EXPECT_EQ(View::State(driver()), InitState::WaitingForPendant);
    // The early frame moves state 1 to 2 but leaves the first timer running. When that expires at
    // 500 ms it moves 2 to 3, so the end comes at 500 + 1200 = 1700 ms, with no second connected
    // frame needed.
    EXPECT_EQ(WhenState(InitState::ConnectedDelay), start + 500);
    EXPECT_EQ(WhenState(InitState::Done), start + 500 + 1200);
}

TEST_F(InitSequenceTest, ConnectedFramesInStateSixOnlyLog) {
    Connected();  // state 1 -> 2 at once
    ASSERT_NE(WhenState(InitState::Done), -1);
    // The driver posts its delay requests to its own queue, so an unchanged count later proves
    // that the extra frames asked for no new delay.
    const std::size_t delays = Posted(self, WM_InitDelay);
    sim.eventLog.Clear();
    Connected();
    Connected();
    EXPECT_EQ(View::State(driver()), InitState::Done);
    EXPECT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventZelConnected, kEventZelConnected}));
    EXPECT_EQ(Posted(self, WM_InitDelay), delays);
    EXPECT_FALSE(sim.kernel.TimerArmed(View::InitTimer(driver()).handle));
}

TEST_F(InitSequenceTest, ReconnectInStateFourRestartsWithA500MsDelay) {
    // 600 ms is past the first delay, so the frame that follows finds the sequence waiting and
    // starts the connected delay at once.
    TurnFor(600);
    Connected();
    ASSERT_NE(WhenState(InitState::ShortDelay), -1);
    // The 200 ms delay of state 4 is armed now.
    EXPECT_EQ(sim.kernel.TimerDueTime(View::InitTimer(driver()).handle), sim.kernel.Now() + 200 * sim::kTicksPerMs);
    sim.eventLog.Clear();
    PostToDriver(WM_Reconnect);
    Drain();
    EXPECT_EQ(View::State(driver()), InitState::FirstDelay);
    EXPECT_NE(std::find(LinkEventIds().begin(), LinkEventIds().end(), kEventZelInit), LinkEventIds().end());
    // The new due time replaces the 200 ms one; had the old one stayed, the first state would end
    // 300 ms too early.
    EXPECT_EQ(sim.kernel.TimerDueTime(View::InitTimer(driver()).handle), sim.kernel.Now() + 500 * sim::kTicksPerMs);
    const std::int64_t reconnectAt = NowMs();
    EXPECT_EQ(WhenState(InitState::WaitingForPendant), reconnectAt + 500);
}

TEST_F(InitSequenceTest, ConnectWithoutALinkLeavesTheStateAlone) {
    TurnFor(600);
    ASSERT_EQ(View::State(driver()), InitState::WaitingForPendant);
    sim.devices.RemoveDevice(kCan);
    Drain();  // the failed read reconnects and finds no link
    EXPECT_EQ(View::ActiveLink(driver()), nullptr);
    EXPECT_EQ(View::State(driver()), InitState::WaitingForPendant);
    const auto ids = LinkEventIds();
    // The one init event is from Begin. The log is deliberately not cleared in this test, so a
    // second one would show that the failed connect had restarted the sequence.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kEventZelInit), 1);
}

TEST_F(InitSequenceTest, InitDelayOfZeroLeavesAnArmedTimerArmed) {
    const std::int64_t due = sim.kernel.TimerDueTime(View::InitTimer(driver()).handle);
    ASSERT_NE(due, -1);
    // A zero delay neither cancels nor re-arms: the absolute due time must stay exactly what Begin
    // set.
    PostToDriver(WM_InitDelay, 0);
    Drain();
    EXPECT_EQ(sim.kernel.TimerDueTime(View::InitTimer(driver()).handle), due);
}

class NoTimerTest : public LinkFixture {};

// Without a timer nothing is timed, the loop still waits up to a second per
// turn, and connected frames still move the sequence.
TEST_F(NoTimerTest, OnlyConnectedFramesMoveTheSequence) {
    // The fixture's constructor has already built a service with a working timer, so creation must
    // be made to fail first and the service then rebuilt.
    sim.timers.FailCreate(true);
    Rebuild();
    ASSERT_FALSE(View::InitTimer(driver()).HoldsTimer());
    Present({kCan});
    Begin();
    const std::int64_t before = NowMs();
    driver().LoopTurn();
    // A full second is the loop's own wait limit. It is longer than the 500 ms first delay, yet
    // the state stays put because no timer ended the wait.
    EXPECT_EQ(NowMs() - before, 1000);
    EXPECT_EQ(View::State(driver()), InitState::FirstDelay);
    sim.devices.Deliver(kCan, FromPendant(kFrameIdConnected, 0));
    Drain();
    EXPECT_EQ(View::State(driver()), InitState::WaitingForPendant);
}

}  // namespace
}  // namespace zel::test
