// Getting the pendant link back: reconnects after failed reads back off when
// they keep failing, and while there is no link the drivers are tried again
// on a timer (and at once on a platform's arrival notice), without repeating
// the events of the first failed attempt.
#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

class RetryConnectTest : public LinkFixture {
protected:
    std::size_t CanOpens() { return Calls("Devices.CreateFile " + kCan); }
    // Turns until the CAN device has been tried once more; the virtual time
    // of that attempt in ms, or -1 when none came within the limit.
    std::int64_t NextCanOpenMs(std::int64_t limitMs) {
        const std::size_t before = CanOpens();
        if (!TurnUntil([&] { return CanOpens() > before; }, limitMs)) {
            return -1;
        }
        return NowMs();
    }
    std::size_t KeysToMain() {
        std::size_t keys = 0;
        for (const Message& m : MainMessages()) {
            keys += m.message == WM_ZelKey ? 1 : 0;
        }
        return keys;
    }
    void ExpectKeyArrives() {
        const std::size_t before = KeysToMain();
        sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 4));
        Drain();
        EXPECT_EQ(KeysToMain(), before + 1);
    }
};

// A driver that fails every read right after the open: the first reconnect
// comes at once, the following ones 100 ms later doubling up to 5 s.
TEST_F(RetryConnectTest, ReadsThatKeepFailingReconnectLaterEachTime) {
    Present({kCan, kFilter});
    Begin();
    sim.devices.FailRead(kCan, kErrorDeviceNotConnected);
    Drain();
    ASSERT_EQ(CanOpens(), 2u) << "the first reconnect is not immediate";
    const std::int64_t expected[] = {100, 200, 400, 800, 1600, 3200, 5000, 5000};
    for (const std::int64_t gap : expected) {
        const std::int64_t failedAt = NowMs();
        sim.devices.FailRead(kCan, kErrorDeviceNotConnected);
        const std::int64_t openedAt = NextCanOpenMs(10000);
        ASSERT_GE(openedAt, 0) << "no reconnect after " << gap << " ms";
        EXPECT_GE(openedAt - failedAt, gap);
        EXPECT_LE(openedAt - failedAt, gap + 20);
    }
    // Postponed, the link still comes back and works.
    EXPECT_EQ(View::ActiveLink(driver()), &View::Can(driver()));
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 1u);
    ExpectKeyArrives();
}

// A link that lived 10 s starts the back-off over: its failure reconnects
// at once again; a link that lived less keeps the longer delay.
TEST_F(RetryConnectTest, LinkThatLivedTenSecondsReconnectsAtOnce) {
    Present({kCan, kFilter});
    Begin();
    for (int i = 0; i < 4; ++i) {  // reconnects at once, then after 100, 200 and 400 ms
        sim.devices.FailRead(kCan, kErrorDeviceNotConnected);
        ASSERT_GE(NextCanOpenMs(10000), 0);
    }
    TurnFor(9000);
    std::int64_t failedAt = NowMs();
    sim.devices.FailRead(kCan, kErrorDeviceNotConnected);
    EXPECT_GE(NextCanOpenMs(10000) - failedAt, 800) << "a 9 s link reset the back-off";
    TurnFor(10000);
    const std::size_t before = CanOpens();
    sim.devices.FailRead(kCan, kErrorDeviceNotConnected);
    Drain();
    EXPECT_EQ(CanOpens(), before + 1) << "after a 10 s link the reconnect waited";
}

// A resume's reconnect is not a failed read: it comes at once whatever the
// back-off stands at, and ends a postponed reconnect.
TEST_F(RetryConnectTest, ReconnectAskedForIsNotPostponed) {
    Present({kCan, kFilter});
    Begin();
    sim.devices.FailRead(kCan, kErrorDeviceNotConnected);
    Drain();
    sim.devices.FailRead(kCan, kErrorDeviceNotConnected);
    Drain();
    const std::size_t before = CanOpens();
    PostToDriver(WM_Reconnect);
    Drain();
    EXPECT_EQ(CanOpens(), before + 1);
    TurnFor(1000);
    EXPECT_EQ(CanOpens(), before + 1) << "the postponed reconnect came as well";
}

// No pendant driver at start: the first attempt's events as ever, then
// retries after 2, 4, 8, 16 and 30 s with nothing more in the log, until the
// driver appears: it is opened at the next retry and the link starts up.
TEST_F(RetryConnectTest, DriverThatAppearsLaterIsOpenedAtTheNextRetry) {
    Present({kFilter});
    Begin();
    // Both pendant drivers missing: one event names them, after the filter's.
    EXPECT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventDriverOpened, kEventOpenFailed}));
    const auto texts = sim.eventLog.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "ZelService: failed to open driver " + kCan + ", " + kNuv), 1);
    sim.eventLog.Clear();
    const std::int64_t start = NowMs();
    const std::int64_t expected[] = {2000, 6000, 14000, 30000, 60000, 90000};
    for (const std::int64_t at : expected) {
        const std::int64_t tried = NextCanOpenMs(40000);
        ASSERT_GE(tried, 0) << "no retry by " << at << " ms";
        EXPECT_NEAR(tried - start, at, 20);
    }
    EXPECT_EQ(Calls("Devices.CreateFile " + kNuv), 1 + std::size(expected));
    EXPECT_EQ(Calls("Devices.CreateFile " + kFilter), 1u) << "the open filter device was opened again";
    EXPECT_EQ(LinkEventIds(), std::vector<std::uint32_t>{}) << "a retry that failed again wrote events";

    sim.devices.AddDevice(kCan);
    TurnFor(1000);
    EXPECT_EQ(View::ActiveLink(driver()), nullptr) << "connected before the retry";
    const std::int64_t tried = NextCanOpenMs(40000);
    EXPECT_NEAR(tried - start, 120000, 20);
    EXPECT_EQ(View::ActiveLink(driver()), &View::Can(driver()));
    EXPECT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventDriverOpened, kEventZelInit}));
    ExpectKeyArrives();
    // The start-up sequence runs as after any connect.
    TurnFor(600);
    EXPECT_EQ(View::State(driver()), InitState::WaitingForPendant);
    // With a link, no more retries.
    const std::size_t opens = CanOpens();
    TurnFor(120000);
    EXPECT_EQ(CanOpens(), opens);
}

// A NUV driver that the probe rejects fails the same way at every retry:
// no event after the first attempt's.
TEST_F(RetryConnectTest, RejectedNuvDriverIsRetriedSilently) {
    Present({kNuv, kFilter});
    NuvProbe(0x01000000, 4);
    Begin();
    sim.eventLog.Clear();
    TurnFor(15000);
    EXPECT_EQ(Calls("Devices.CreateFile " + kNuv), 4u);
    EXPECT_EQ(LinkEventIds(), std::vector<std::uint32_t>{});
    EXPECT_FALSE(sim.devices.IsOpen(kNuv));
    // Accepted at last: the link comes up at the next retry.
    NuvProbe(0x02000000, 4);
    ASSERT_TRUE(TurnUntil([&] { return View::ActiveLink(driver()) != nullptr; }, 20000));
    EXPECT_EQ(View::ActiveLink(driver()), &View::Nuv(driver()));
    EXPECT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventDriverOpened, kEventZelInit}));
}

// A device removed at run time: the reconnect finds it gone and writes the
// usual events once; the retries find it when it is back.
TEST_F(RetryConnectTest, RemovedDeviceIsFoundAgainByTheRetries) {
    Present({kCan, kFilter});
    Begin();
    ExpectKeyArrives();
    sim.eventLog.Clear();
    sim.devices.RemoveDevice(kCan);
    Drain();
    EXPECT_EQ(View::ActiveLink(driver()), nullptr);
    EXPECT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventDriverClosed, kEventDriverClosed, kEventDriverOpened,
                                                          kEventOpenFailed}));
    sim.eventLog.Clear();
    TurnFor(5000);
    EXPECT_EQ(LinkEventIds(), std::vector<std::uint32_t>{});
    sim.devices.RestoreDevice(kCan);
    ASSERT_TRUE(TurnUntil([&] { return View::ActiveLink(driver()) != nullptr; }, 10000));
    EXPECT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventDriverOpened, kEventZelInit}));
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 1u);
    ExpectKeyArrives();
    // The retry back-off starts over with the link. This loss follows
    // quickly, so its reconnect waits 100 ms; it finds nothing, and the
    // first retry comes 2 s after it.
    sim.devices.RemoveDevice(kCan);
    Drain();
    EXPECT_EQ(View::ActiveLink(driver()), nullptr);
    const std::int64_t lostAt = NowMs();
    EXPECT_NEAR(NextCanOpenMs(1000) - lostAt, 100, 20);
    sim.devices.RestoreDevice(kCan);
    ASSERT_TRUE(TurnUntil([&] { return View::ActiveLink(driver()) != nullptr; }, 10000));
    EXPECT_NEAR(NowMs() - lostAt, 2100, 20);
}

// Where the platform tells of devices that appear, a new driver is opened
// 100 ms after the notice, without waiting for the retry.
TEST_F(RetryConnectTest, ArrivalNoticeConnectsAtOnce) {
    sim.devices.GiveArrivalNotices(true);
    Present({kFilter});
    Begin();
    TurnFor(2500);
    sim.eventLog.Clear();
    const std::int64_t addedAt = NowMs();
    sim.devices.AddDevice(kCan);
    ASSERT_TRUE(TurnUntil([&] { return View::ActiveLink(driver()) != nullptr; }, 1000));
    EXPECT_NEAR(NowMs() - addedAt, kArrivalSettleMs, 20);
    EXPECT_EQ(View::ActiveLink(driver()), &View::Can(driver()));
    EXPECT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventDriverOpened, kEventZelInit}));
    ExpectKeyArrives();
    // A notice while a link exists changes nothing.
    const std::size_t opens = CanOpens();
    sim.devices.AddDevice(kNuv);
    TurnFor(500);
    EXPECT_EQ(CanOpens(), opens);
}

}  // namespace
}  // namespace zel::test
