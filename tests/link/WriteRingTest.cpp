// The write ring: frames written one at a time in the order queued, a full
// ring that keeps the latest level of each kind, and frames that wait for a
// link.
#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

// Tests that compare with these two helpers leave the layout to MakeFrame. Only
// DisplayFramesHaveTheirExactBytes spells the bytes out.
sim::Bytes Contrast(std::uint8_t level) { return BytesOf(MakeFrame(kFrameToPendant, kFrameIdContrast, 1, level)); }
sim::Bytes Bright(std::uint8_t level) { return BytesOf(MakeFrame(kFrameToPendant, kFrameIdBright, 1, level)); }

class WriteRingTest : public LinkFixture {
protected:
    // The device has to be present before Begin, because the connect made at the start must find
    // it.
    void SetUp() override {
        Present({kCan});
        Begin();
        // Some tests expect an exact list of events or read entry 0, so the events of the start
        // must be gone.
        sim.eventLog.Clear();
    }
};

// Bytes 2 and 3 hold the frame id, low byte first: 00 06 is 0x0600 for contrast and 08 06 is
// 0x0608 for brightness. Byte 4 is the count 1, byte 5 the level (15 gives 0F), and zeros fill the
// frame up to 14 bytes.
TEST_F(WriteRingTest, DisplayFramesHaveTheirExactBytes) {
    PostToDriver(WM_SetContrast, 7);
    PostToDriver(WM_SetBright, 15);
    Drain();
    EXPECT_EQ(sim.devices.Written(kCan), (std::vector<sim::Bytes>{Hex("02 00 00 06 01 07 00 00 00 00 00 00 00 00"),
                                                                  Hex("02 00 08 06 01 0F 00 00 00 00 00 00 00 00")}));
}

TEST_F(WriteRingTest, OnlyTheLowByteOfTheLevelIsSent) {
    PostToDriver(WM_SetContrast, 0x1203);
    Drain();
    EXPECT_EQ(sim.devices.Written(kCan), (std::vector<sim::Bytes>{Contrast(3)}));
}

TEST_F(WriteRingTest, ThreeLevelsInOnePumpAreWrittenInOrderEachAfterThePrevious) {
    // A held write stays outstanding until CompleteWrite, so the test decides when each frame is
    // done.
    sim.devices.HoldWrites(kCan, true);
    // Counted beforehand, so that a post made while the link started up does not enter the
    // difference.
    const std::size_t nextWrites = Posted(self, WM_NextWrite);
    PostToDriver(WM_SetContrast, 1);
    PostToDriver(WM_SetContrast, 2);
    PostToDriver(WM_SetContrast, 3);
    Drain();
    // The queuing posted "WM_NextWrite" once, and one write went out.
    EXPECT_EQ(Posted(self, WM_NextWrite) - nextWrites, 1u);
    // A frame is listed as soon as its write starts; this one is not complete yet.
    EXPECT_EQ(sim.devices.Written(kCan), (std::vector<sim::Bytes>{Contrast(1)}));
    ASSERT_TRUE(sim.devices.CompleteWrite(kCan, kErrorSuccess));
    Drain();
    EXPECT_EQ(sim.devices.Written(kCan), (std::vector<sim::Bytes>{Contrast(1), Contrast(2)}));
    ASSERT_TRUE(sim.devices.CompleteWrite(kCan, kErrorSuccess));
    Drain();
    // The third completion adds nothing to the list, but without it the last frame would still be
    // in the ring and the count below would not be 0.
    ASSERT_TRUE(sim.devices.CompleteWrite(kCan, kErrorSuccess));
    Drain();
    EXPECT_EQ(sim.devices.Written(kCan), (std::vector<sim::Bytes>{Contrast(1), Contrast(2), Contrast(3)}));
    EXPECT_EQ(sim.devices.MaxOutstandingWrites(kCan), 1u);
    EXPECT_EQ(View::WriteCount(driver()), 0);
}

TEST_F(WriteRingTest, AFailedWriteDropsItsFrameAndTheOthersStillGo) {
    sim.devices.HoldWrites(kCan, true);
    PostToDriver(WM_SetContrast, 1);
    PostToDriver(WM_SetBright, 2);
    PostToDriver(WM_SetContrast, 3);
    Drain();
    // The failure ends the write of Contrast(1). The frame is not tried again, and Bright(2) is
    // started next.
    ASSERT_TRUE(sim.devices.CompleteWrite(kCan, kErrorGenFailure));
    Drain();
    // This affects only writes started from now on. Bright(2) is already outstanding and still
    // needs its own completion, while Contrast(3) then completes without help.
    sim.devices.HoldWrites(kCan, false);
    ASSERT_TRUE(sim.devices.CompleteWrite(kCan, kErrorSuccess));
    Drain();
    EXPECT_EQ(sim.devices.Written(kCan), (std::vector<sim::Bytes>{Contrast(1), Bright(2), Contrast(3)}));
    // Unlike a write that cannot start, one that fails after its start leaves no event.
    EXPECT_TRUE(LinkEventIds().empty());
}

TEST_F(WriteRingTest, ASurplusNextWriteNeverStartsASecondWrite) {
    sim.devices.HoldWrites(kCan, true);
    PostToDriver(WM_SetContrast, 1);
    PostToDriver(WM_SetContrast, 2);
    // Queuing the levels already asks for a write. Whichever message starts the first one, the
    // others find it outstanding and must do nothing.
    PostToDriver(WM_NextWrite);
    PostToDriver(WM_NextWrite);
    Drain();
    EXPECT_EQ(sim.devices.OutstandingWrites(kCan), 1u);
    EXPECT_EQ(sim.devices.Written(kCan).size(), 1u);
    sim.devices.HoldWrites(kCan, false);
    ASSERT_TRUE(sim.devices.CompleteWrite(kCan, kErrorSuccess));
    Drain();
    EXPECT_EQ(sim.devices.Written(kCan), (std::vector<sim::Bytes>{Contrast(1), Contrast(2)}));
    EXPECT_EQ(sim.devices.MaxOutstandingWrites(kCan), 1u);
}

TEST_F(WriteRingTest, WriteThatCannotStartIsReportedAndWaitsForTheNextConnect) {
    sim.devices.FailWriteStarts(kCan, kErrorGenFailure);
    PostToDriver(WM_SetContrast, 4);
    Drain();
    ASSERT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kEventWriteError}));
    const auto entry = sim.eventLog.Entries()[0];
    EXPECT_EQ(entry.type, kEventlogWarningType);
    // The second string is the error code as eight hex digits: kErrorGenFailure is 31, which is
    // 0x1f.
    EXPECT_EQ(entry.strings.at(1), "0x0000001f");
    // The frame was never under way, so it keeps its place in the ring, whereas a failed
    // completion drops it.
    EXPECT_EQ(View::WriteCount(driver()), 1);
    sim.devices.FailWriteStarts(kCan, 0);
    PostToDriver(WM_Reconnect);
    Drain();
    EXPECT_EQ(sim.devices.Written(kCan).back(), Contrast(4));
    EXPECT_EQ(View::WriteCount(driver()), 0);
}

TEST_F(WriteRingTest, WriteOutstandingAtAReconnectCompletesAndTheNextGoesToTheNewHandle) {
    sim.devices.HoldWrites(kCan, true);
    PostToDriver(WM_SetContrast, 1);
    PostToDriver(WM_SetContrast, 2);
    Drain();
    // The first write stays outstanding until the reconnect aborts it; writes on the new handle
    // complete by themselves.
    sim.devices.HoldWrites(kCan, false);
    PostToDriver(WM_Reconnect);
    Drain();
    // The aborted write counts as done; the second frame went to the new handle.
    EXPECT_EQ(sim.devices.Written(kCan), (std::vector<sim::Bytes>{Contrast(1), Contrast(2)}));
    EXPECT_EQ(View::WriteCount(driver()), 0);
    EXPECT_EQ(sim.devices.MaxOutstandingWrites(kCan), 1u);
}

// Derives from LinkFixture directly, since the SetUp of WriteRingTest would already have
// connected.
class NoLinkWriteTest : public LinkFixture {};

TEST_F(NoLinkWriteTest, FramesQueuedWithoutALinkAreWrittenAfterALaterConnect) {
    Begin();
    PostToDriver(WM_SetContrast, 5);
    PostToDriver(WM_SetBright, 6);
    Drain();
    EXPECT_EQ(View::WriteCount(driver()), 2);
    // Adding the device is not relied on to connect; the WM_Reconnect below does that.
    Present({kCan});
    PostToDriver(WM_Reconnect);
    Drain();
    EXPECT_EQ(sim.devices.Written(kCan), (std::vector<sim::Bytes>{Contrast(5), Bright(6)}));
    EXPECT_EQ(View::WriteCount(driver()), 0);
}

// Requests made while the head frame is being written, more than the ring
// holds. Each character is one request: c for contrast, b for brightness,
// with levels counting up.
struct FullRingCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    std::string requests;
};

class FullRingTest : public WriteRingTest, public ::testing::WithParamInterface<FullRingCase> {};

TEST_P(FullRingTest, NeverHoldsMoreThanSixteenAndKeepsTheLastOfEachKind) {
    const std::string& requests = GetParam().requests;
    sim.devices.HoldWrites(kCan, true);
    // Stays -1 for a kind that is never requested. In ContrastOnly both brightness values end as
    // -1, which also proves that no brightness frame was written.
    int lastContrast = -1;
    int lastBright = -1;
    int level = 0;
    for (char kind : requests) {
        // Levels run 1 to 15, then 0, then 1 again, so neighbouring requests differ. In
        // ManyContrastThenOneBrightness the last contrast is request 30 with level 14, and the
        // brightness is request 31 with level 15.
        level = (level + 1) % 16;
        if (kind == 'c') {
            PostToDriver(WM_SetContrast, level);
            lastContrast = level;
        } else {
            PostToDriver(WM_SetBright, level);
            lastBright = level;
        }
        // Draining after each request starts the first write at once, where it stays held, and
        // lets the limit be checked at every step.
        Drain();
        ASSERT_LE(View::WriteCount(driver()), kWriteRingSize);
    }
    const sim::Bytes head = sim.devices.Written(kCan).at(0);
    sim.devices.HoldWrites(kCan, false);
    ASSERT_TRUE(sim.devices.CompleteWrite(kCan, kErrorSuccess));
    Drain();
    const auto written = sim.devices.Written(kCan);
    // The frame being written when the ring filled was written as it was.
    EXPECT_EQ(written.at(0), head);
    // At most 17 frames go out, so at least 23 of the 40 requests in ContrastOnly were replaced by
    // later ones.
    EXPECT_LE(written.size(), static_cast<std::size_t>(kWriteRingSize) + 1);
    int writtenContrast = -1;
    int writtenBright = -1;
    for (const sim::Bytes& frame : written) {
        // Puts the id together from its low and high byte. Later frames overwrite the value of
        // earlier ones, so each kind ends with the level written last.
        const std::uint16_t id = static_cast<std::uint16_t>(frame[2] | (frame[3] << 8));
        (id == kFrameIdContrast ? writtenContrast : writtenBright) = frame[5];
    }
    EXPECT_EQ(writtenContrast, lastContrast);
    EXPECT_EQ(writtenBright, lastBright);
    EXPECT_EQ(View::WriteCount(driver()), 0);
}

// The cases vary which kind is being written and which one fills the ring. In the last one, 17
// brightness requests with no write completed are already more than the ring holds, and the single
// contrast must still find a place without losing the newest brightness.
INSTANTIATE_TEST_SUITE_P(Requests, FullRingTest,
                         ::testing::Values(FullRingCase{"ContrastOnly", std::string(40, 'c')},
                                           FullRingCase{"Alternating", "cbcbcbcbcbcbcbcbcbcbcbcbcbcbcbcbcbcbcbcb"},
                                           FullRingCase{"ManyContrastThenOneBrightness", std::string(30, 'c') + "b"},
                                           FullRingCase{"BrightnessBeingWrittenThenContrasts",
                                                        "b" + std::string(30, 'c') + "cb"},
                                           FullRingCase{"SixteenThenOneOfTheOtherKind", std::string(17, 'b') + "c"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zel::test
