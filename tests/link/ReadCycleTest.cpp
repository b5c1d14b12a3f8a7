// The read cycle: one read outstanding, failures reconnect, and completions
// that belong to a handle Connect has closed start nothing.
#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

class ReadCycleTest : public LinkFixture {
protected:
    void SetUp() override {
        Present({kCan, kFilter});
        Begin();
        sim.eventLog.Clear();
    }
    std::size_t CanOpens() { return Calls("Devices.CreateFile " + kCan); }
    std::size_t KeysToMain() {
        std::size_t keys = 0;
        for (const Message& m : MainMessages()) {
            keys += m.message == WM_ZelKey ? 1 : 0;
        }
        return keys;
    }
};

TEST_F(ReadCycleTest, FramesAreTakenInOneAtATime) {
    for (std::uint8_t code = 1; code <= 5; ++code) {
        sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, code));
    }
    Drain();
    const auto messages = MainMessages();
    ASSERT_EQ(messages.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(messages[i].wParam, i + 1);
    }
    EXPECT_EQ(sim.devices.MaxOutstandingReads(kCan), 1u);
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 1u);
}

struct ShortCase {
    const char* name;
    std::size_t bytes;
};

class ShortReadTest : public ReadCycleTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortReadTest, IsNotDecodedAndTheNextReadStarts) {
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 9));
    Drain();
    sim::Bytes partial = FromPendant(kFrameIdKey, 0x21);
    partial.resize(GetParam().bytes);
    sim.devices.Deliver(kCan, partial);
    Drain();
    // Only the whole frame became a key; the partial one neither repeated it
    // nor reconnected.
    EXPECT_EQ(KeysToMain(), 1u);
    EXPECT_EQ(CanOpens(), 1u);
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 1u);
    ASSERT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventReadError}));
    EXPECT_EQ(sim.eventLog.Entries()[0].type, kEventlogWarningType);
    // The next whole frame is decoded as usual.
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 10));
    Drain();
    ASSERT_EQ(KeysToMain(), 2u);
    EXPECT_EQ(MainMessages().back().wParam, 10u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShortReadTest,
                         ::testing::Values(ShortCase{"Empty", 0}, ShortCase{"OneByte", 1},
                                           ShortCase{"ThirteenBytes", 13}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ReadCycleTest, FailedReadReconnectsWithoutAnEventOfItsOwn) {
    sim.devices.FailRead(kCan, kErrorGenFailure);
    Drain();
    EXPECT_EQ(CanOpens(), 2u);
    EXPECT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventDriverClosed, kEventDriverOpened, kEventOpenFailed,
                                                          kEventZelInit, kEventDriverClosed, kEventDriverOpened}));
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 1u);
}

TEST_F(ReadCycleTest, UnpluggedDeviceReconnectsOnceAndReadsAgain) {
    sim.devices.UnplugDevice(kCan);
    Drain();
    EXPECT_EQ(CanOpens(), 2u);
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 4));
    Drain();
    EXPECT_EQ(KeysToMain(), 1u);
    EXPECT_EQ(CanOpens(), 2u);
}

TEST_F(ReadCycleTest, RemovedDeviceLeavesNoLinkUntilItIsBackAndReconnected) {
    sim.devices.RemoveDevice(kCan);
    Drain();
    EXPECT_EQ(driver().activeLink, nullptr);
    // Nothing retries on its own.
    TurnFor(5000);
    EXPECT_EQ(CanOpens(), 2u);
    sim.devices.RestoreDevice(kCan);
    PostToDriver(WM_Reconnect);
    Drain();
    EXPECT_EQ(driver().activeLink, &driver().canDevice);
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 1u);
}

// A reconnect while the read is outstanding: the cancelled read's
// completion must neither reconnect again nor start a second read.
TEST_F(ReadCycleTest, CancelledReadOfAClosedHandleStartsNothing) {
    PostToDriver(WM_Reconnect);
    Drain();
    EXPECT_EQ(CanOpens(), 2u);
    TurnFor(3000);
    EXPECT_EQ(CanOpens(), 2u);
    EXPECT_EQ(Calls("Devices.ReadFileEx " + kCan), 2u);
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 1u);
    EXPECT_EQ(sim.devices.MaxOutstandingReads(kCan), 1u);
    EXPECT_EQ(driver().staleReads, 0u);
}

// The frame arrived, but its completion had not run yet when Connect
// closed the handle: that completion is the closed handle's, and is dropped.
TEST_F(ReadCycleTest, CompletionQueuedBeforeTheCloseStartsNothing) {
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 6));
    driver().Connect();
    Drain();
    EXPECT_EQ(CanOpens(), 2u);
    EXPECT_EQ(KeysToMain(), 0u);
    EXPECT_EQ(Calls("Devices.ReadFileEx " + kCan), 2u);
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 1u);
    // The new read works.
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 7));
    Drain();
    ASSERT_EQ(KeysToMain(), 1u);
    EXPECT_EQ(MainMessages()[0].wParam, 7u);
}

// The frame was read and "WM_NextRead" waits in the queue when Connect
// runs: the frame is still decoded, and only one read follows.
TEST_F(ReadCycleTest, FrameWaitingForDecodeAtAReconnectIsDecodedOnce) {
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 8));
    sim.queue.MsgWaitForMultipleObjectsEx(0, nullptr, 0, kQsAllInput, kMwmoAlertable);  // runs the completion
    ASSERT_TRUE(driver().nextReadPosted);
    driver().Connect();
    Drain();
    ASSERT_EQ(KeysToMain(), 1u);
    EXPECT_EQ(MainMessages()[0].wParam, 8u);
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 1u);
    EXPECT_EQ(sim.devices.MaxOutstandingReads(kCan), 1u);
    EXPECT_EQ(CanOpens(), 2u);
}

TEST_F(ReadCycleTest, ReadThatCannotStartIsReportedWithItsCode) {
    sim.devices.FailReadStarts(kCan, kErrorGenFailure);
    PostToDriver(WM_Reconnect);
    Drain();
    const auto entries = sim.eventLog.Entries();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [](const sim::SimEventEntry& e) { return e.id == kEventReadError; });
    ASSERT_NE(it, entries.end());
    EXPECT_EQ(it->type, kEventlogWarningType);
    ASSERT_GE(it->strings.size(), 2u);
    EXPECT_EQ(it->strings[1], "0x0000001f");
    // Nothing retries until the next reconnect.
    TurnFor(3000);
    EXPECT_EQ(CanOpens(), 2u);
}

}  // namespace
}  // namespace zel::test
