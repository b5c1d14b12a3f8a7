// The driver thread's loop: resume from standby, quitting, the once-a-second
// turn, and the thread started and stopped through its base.
#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

// Drives the message loop in two ways. Most cases step it on the test's own thread with a
// simulated clock, so that times can be compared exactly; the last one lets the thread base run it
// for real and polls for results. The resume cases share a connected driver with an empty event
// log, and count the opens of the Can device to see whether a reconnect took place.
class ResumeTest : public LinkFixture {
protected:
    void SetUp() override {
        Present({kCan, kFilter});
        Begin();
        sim.eventLog.Clear();
    }
    // Includes the open made in SetUp, so the count is 1 before a reconnect and 2 after it.
    std::size_t CanOpens() { return Calls("Devices.CreateFile " + kCan); }
    void Resume() { PostToDriver(kWmPowerBroadcast, kPbtApmResumeAutomatic); }
};

TEST_F(ResumeTest, ReconnectsThirtySecondsAfterTheResume) {
    const std::int64_t resumedAt = NowMs();
    Resume();
    ASSERT_TRUE(TurnUntil([&] { return CanOpens() == 2; }, 40000));
    EXPECT_EQ(NowMs(), resumedAt + 30000);
    // Each open device writes "driver closed" before its open event, and the
    // listen request is posted again.
    EXPECT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventDriverClosed, kEventDriverOpened, kEventZelInit,
                                                          kEventDriverClosed, kEventDriverOpened, kEventOpenFailed}));
    EXPECT_EQ(Posted(self, WM_Listen), 2u);
    TurnFor(60000);
    EXPECT_EQ(CanOpens(), 2u);
}

TEST_F(ResumeTest, TheLoopKeepsServingDuringThePause) {
    Resume();
    TurnFor(1000);
    PostToDriver(WM_SetBright, 9);
    PostToDriver(WM_GetKeySwitch);
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 12));
    const std::int64_t askedAt = NowMs();
    Drain();
    // The simulated clock has not moved, so the two requests and the key frame were served without
    // waiting out the remaining 29 seconds or so.
    EXPECT_EQ(NowMs(), askedAt);
    EXPECT_EQ(sim.devices.Written(kCan).size(), 1u);
    // One message for the key switch request and one for the key frame.
    ASSERT_EQ(MainMessages().size(), 2u);
    EXPECT_EQ(CanOpens(), 1u);
}

TEST_F(ResumeTest, QuitDuringThePauseEndsTheLoopAtOnce) {
    Resume();
    TurnFor(2000);
    const std::int64_t quitAt = NowMs();
    PostToDriver(kWmQuit);
    Drain();
    EXPECT_FALSE(View::Running(driver()));
    // About 28 seconds of the pause were left, and the quit used none of them.
    EXPECT_EQ(NowMs(), quitAt);
    EXPECT_EQ(CanOpens(), 1u);
}

TEST_F(ResumeTest, ALaterResumeMovesTheReconnect) {
    const std::int64_t firstAt = NowMs();
    Resume();
    TurnFor(10000);
    const std::int64_t secondAt = NowMs();
    Resume();
    ASSERT_TRUE(TurnUntil([&] { return CanOpens() == 2; }, 60000));
    // The delay counts from the second resume. With the resumes about 10 seconds apart, the
    // reconnect comes about 40 seconds after the first one.
    EXPECT_EQ(NowMs(), secondAt + 30000);
    EXPECT_GT(NowMs(), firstAt + 30000);
    // The first resume must not leave a reconnect of its own behind, so the count stays at 2.
    TurnFor(60000);
    EXPECT_EQ(CanOpens(), 2u);
}

TEST_F(ResumeTest, OtherPowerEventsDoNothing) {
    PostToDriver(kWmPowerBroadcast, kPbtApmSuspend);
    PostToDriver(kWmPowerBroadcast, 0x7);
    // Longer than the 30-second delay, so a reconnect wrongly started by either event would have
    // happened by now.
    TurnFor(60000);
    EXPECT_EQ(CanOpens(), 1u);
    EXPECT_TRUE(LinkEventIds().empty());
}

class LoopTest : public LinkFixture {};

// The quit is first in the queue, yet the contrast frame and the key switch answer behind it must
// still come out before Run returns.
TEST_F(LoopTest, MessagesAfterQuitAreStillHandledAndRunReturnsZero) {
    Present({kCan});
    PostToDriver(kWmQuit);
    PostToDriver(WM_SetContrast, 7);
    PostToDriver(WM_GetKeySwitch);
    EXPECT_EQ(driver().Run(), 0u);
    EXPECT_FALSE(View::Running(driver()));
    EXPECT_EQ(sim.devices.Written(kCan), (std::vector<sim::Bytes>{Hex("02 00 00 06 01 07 00 00 00 00 00 00 00 00")}));
    ASSERT_EQ(MainMessages().size(), 1u);
    EXPECT_EQ(MainMessages()[0].message, WM_ZelSafety);
    // Run closes its devices before it returns, with their events, so that
    // nothing is left for the process exit.
    EXPECT_FALSE(sim.devices.IsOpen(kCan));
    EXPECT_EQ(LinkEventIds().back(), kEventDriverClosed);
}

TEST_F(LoopTest, PollRunsAboutOncePerSecondWithoutMessages) {
    Present({kCan});
    Begin();
    // Start-up may send controls too, so only those after this point are counted.
    const std::size_t before = sim.devices.Controls(kCan).size();
    TurnFor(60000);
    // With no count known yet, every turn asks the driver for it.
    const std::size_t asked = sim.devices.Controls(kCan).size() - before;
    // Sixty turns are expected in 60000 ms; one more or less is allowed for where the turns fall
    // at the two ends.
    EXPECT_GE(asked, 59u);
    EXPECT_LE(asked, 61u);
}

TEST_F(LoopTest, UnhandledMessagesAreDispatched) {
    Begin();
    const MessageId other = sim.queue.RegisterWindowMessage("SomethingElse");
    PostToDriver(other, 3);
    Drain();
    EXPECT_EQ(Calls("Queue.DispatchMessage"), Calls("Queue.TranslateMessage"));
    char text[64];
    // The message number is assigned at registration, so the expected call text has to be built at
    // run time. The 3 is the wParam posted above.
    std::snprintf(text, sizeof text, "Queue.DispatchMessage 0x0 0x%x 3", other);
    EXPECT_EQ(Calls(text), 1u);
}

// The real thing: the base starts Run on a thread of its own and stops it
// with a quit message.
class DriverThreadLifeTest : public ::testing::Test {
protected:
    sim::SimPlatform sim;
};

TEST_F(DriverThreadLifeTest, StartedAndStoppedThroughTheBase) {
    RegisterServiceMessages(sim.queue);
    sim.devices.AddDevice(kCan);
    {
        // The inner block destroys the service before the last checks, which look for devices and
        // thread handles left over.
        CZelService service(sim.platform);
        const ThreadId mainThread = sim.kernel.NewThreadId();
        sim.kernel.EnsureQueue(mainThread);
        // Set before Start, so that the driver thread knows where to post from its first message
        // on.
        service.mainThreadId.store(mainThread);
        service.driverThread.Start(&service, 5100);
        EXPECT_TRUE(RealTimeUntil([&] { return sim.devices.OutstandingReads(kCan) != 0; }));
        ASSERT_EQ(sim.devices.OutstandingReads(kCan), 1u);
        sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 0x2A));
        EXPECT_TRUE(RealTimeUntil([&] { return sim.kernel.QueueLength(mainThread) != 0; }));
        service.driverThread.Stop();
        // From here on nothing is polled: Stop has to return only after the thread has ended and
        // closed its device.
        EXPECT_EQ(service.driverThread.GetThreadId(), 0u);
        const auto keys = sim.kernel.PendingMessages(mainThread);
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].wParam, 0x2Au);
        EXPECT_FALSE(sim.devices.IsOpen(kCan)) << "closed by the thread as it ended";
    }
    EXPECT_FALSE(sim.devices.IsOpen(kCan));
    EXPECT_EQ(sim.threads.OpenHandles(), 0u);
}

}  // namespace
}  // namespace zel::test
