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

// A read that ends early: decoded when it holds every byte its frame id's
// decoding reads, the missing bytes 0; otherwise dropped with a warning.
// Each case follows a whole frame whose bytes would show through if the
// missing ones kept their old values.
struct ShortCase {
    const char* name;
    std::string bytes;  // what the short read delivers
    std::vector<std::pair<MessageId*, WParam>> toMain;
    std::vector<std::uint32_t> events;  // link events after the whole frame
    std::string eventText;              // %2 of the first, where given
};

class ShortReadTest : public ReadCycleTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortReadTest, IsDecodedOnlyWhenItHoldsWhatItsIdReads) {
    const ShortCase& c = GetParam();
    sim.devices.Deliver(kCan, Hex("01 00 00 01 01 3f 5a 5a 5a 5a 5a 5a 5a 5a"));  // press 63
    Drain();
    sim.eventLog.Clear();
    const sim::Bytes partial = Hex(c.bytes);
    sim.devices.Deliver(kCan, partial);
    Drain();
    auto messages = MainMessages();
    ASSERT_EQ(messages.size(), 1 + c.toMain.size());
    for (std::size_t i = 0; i < c.toMain.size(); ++i) {
        EXPECT_EQ(messages[i + 1].message, *c.toMain[i].first) << i;
        EXPECT_EQ(messages[i + 1].wParam, c.toMain[i].second) << i;
    }
    EXPECT_EQ(LinkEventIds(), c.events);
    if (!c.eventText.empty()) {
        ASSERT_FALSE(sim.eventLog.Entries().empty());
        ASSERT_GE(sim.eventLog.Entries()[0].strings.size(), 2u);
        EXPECT_EQ(sim.eventLog.Entries()[0].strings[1], c.eventText);
    }
    // Nothing of the frame before is left behind the bytes delivered.
    const auto* frame = reinterpret_cast<const std::uint8_t*>(&View::ReadFrame(driver()));
    for (std::size_t i = partial.size(); i < kPendantFrameSize; ++i) {
        EXPECT_EQ(frame[i], 0) << "byte " << i;
    }
    // Neither a reconnect nor a second read; the next whole frame decodes.
    EXPECT_EQ(CanOpens(), 1u);
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 1u);
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 10));
    Drain();
    messages = MainMessages();
    ASSERT_EQ(messages.size(), 2 + c.toMain.size());
    EXPECT_EQ(messages.back().wParam, 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ShortReadTest,
    ::testing::Values(
        ShortCase{"ReleaseInSixBytes", "01 00 00 01 01 bf", {{&WM_ZelKey, 0xbf}}, {}, ""},
        ShortCase{"KeyHighInSixBytes", "01 00 08 01 01 03", {{&WM_ZelKey, 0x0e}}, {}, ""},
        ShortCase{"KeySwitchInSixBytes", "01 00 10 01 01 20", {{&WM_ZelSafety, 1}}, {}, ""},
        ShortCase{"ErrorByteInSixBytes", "01 00 80 00 01 1f", {}, {kEventCanError}, "0x1f"},
        ShortCase{"ConnectedInFourBytes", "01 00 00 03", {}, {kEventZelConnected}, ""},
        ShortCase{"UnknownIdInFourBytes", "01 00 01 03", {}, {}, ""},
        ShortCase{"FrameErrorInThirteenBytes",
                  "03 00 80 00 08 11 22 33 44 55 66 77 88",
                  {},
                  {kEventCanError},
                  "Ir:03 ID:80 8 11,22,33,44,55,66,77,88"},
        ShortCase{"KeyWithoutItsValue", "01 00 00 01 01", {}, {kEventReadError}, "5 of 14 bytes"},
        ShortCase{"IdCutInHalf", "01 00 00", {}, {kEventReadError}, "3 of 14 bytes"},
        ShortCase{"OneByte", "01", {}, {kEventReadError}, "1 of 14 bytes"},
        ShortCase{"Empty", "", {}, {kEventReadError}, "0 of 14 bytes"},
        ShortCase{
            "FrameErrorInTwelveBytes", "03 00 80 00 08 11 22 33 44 55 66 77", {}, {kEventReadError}, "12 of 14 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReadCycleTest, FailedReadReconnectsWithoutAnEventOfItsOwn) {
    sim.devices.FailRead(kCan, kErrorGenFailure);
    Drain();
    EXPECT_EQ(CanOpens(), 2u);
    EXPECT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventDriverClosed, kEventDriverOpened, kEventZelInit,
                                                          kEventDriverClosed, kEventDriverOpened, kEventOpenFailed}));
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
    EXPECT_EQ(View::StaleReads(driver()), 0u);
}

// The frame arrived, but its completion had not run yet when Connect
// closed the handle: that completion is the closed handle's, and is dropped.
TEST_F(ReadCycleTest, CompletionQueuedBeforeTheCloseStartsNothing) {
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 6));
    View::Connect(driver());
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
    ASSERT_TRUE(View::NextReadPosted(driver()));
    View::Connect(driver());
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
