// Decoding of frames read: what each frame id leads to.
#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

// One row of the decoding table. The message ids are held as pointers because the ids are
// variables that RegisterServiceMessages fills in when the fixture is constructed; the test reads
// them through the pointer only after that.
struct DecodeCase {
    const char* name;
    std::string frame;                                  // the 14 bytes read
    std::vector<std::pair<MessageId*, WParam>> toMain;  // messages to the main thread
    std::vector<std::uint32_t> events;                  // link events after connecting
    std::vector<std::string> eventTexts;                // their %2 strings, where given
    int keySwitch;                                      // lastKeySwitch afterwards, -1: unchanged (0)
};

// Every row runs on a fresh fixture and service object, so the stored key switch starts at 0 and
// no row sees the messages of another.
class FrameDecodeTest : public LinkFixture, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(FrameDecodeTest, FrameLeadsToItsMessagesAndEvents) {
    const DecodeCase& c = GetParam();
    Present({kCan});
    Begin();
    // Connecting has logged events of its own. With those gone, the frame's first event is entry
    // 0, which the index-by-index text check below depends on.
    sim.eventLog.Clear();

    // Deliver completes the outstanding read; the turns in Drain then run that completion and the
    // message it posts to have the frame decoded.
    sim.devices.Deliver(kCan, Hex(c.frame));
    Drain();

    const auto messages = MainMessages();
    // This has to be an ASSERT, since the loop indexes the expected list by the position of the
    // actual message.
    ASSERT_EQ(messages.size(), c.toMain.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].message, *c.toMain[i].first) << i;
        EXPECT_EQ(messages[i].wParam, c.toMain[i].second) << i;
        EXPECT_EQ(messages[i].lParam, 0) << i;
    }
    EXPECT_EQ(LinkEventIds(), c.events);
    const auto entries = sim.eventLog.Entries();
    for (std::size_t i = 0; i < c.eventTexts.size(); ++i) {
        ASSERT_LT(i, entries.size());
        ASSERT_GE(entries[i].strings.size(), 2u);
        EXPECT_EQ(entries[i].strings[1], c.eventTexts[i]);
        EXPECT_EQ(entries[i].type, kEventlogErrorType);
    }
    // The stored value is the raw byte of the frame, not the 0 or 1 sent to the main thread: 0x8F
    // is posted as 0 but kept as 0x8F.
    EXPECT_EQ(View::LastKeySwitch(driver()), c.keySwitch < 0 ? 0 : c.keySwitch);
    // The next read is outstanding again, and only one.
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 1u);
    // The count above shows only the end state; the maximum also catches a second read that was
    // started and finished along the way.
    EXPECT_EQ(sim.devices.MaxOutstandingReads(kCan), 1u);
}

// In the frames, byte 0 is the kind, bytes 2 and 3 are the id with the low byte first, byte 4 is
// the length and byte 5 the value. "01 00 08 01 01 f8" is thus id 0x108 with value 0xf8; adding 11
// gives 0x103, of which the low byte 0x03 is posted. A kind other than 1 is reported before the id
// counts, so kind 2 with key id 0x100 posts no key. Its text lists all eight data bytes even
// though the length is 1.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameDecodeTest,
    ::testing::Values(
        DecodeCase{"Key", "01 00 00 01 01 05 00 00 00 00 00 00 00 00", {{&WM_ZelKey, 5}}, {}, {}, -1},
        DecodeCase{"KeyAltIdRelease", "01 00 00 02 01 85 00 00 00 00 00 00 00 00", {{&WM_ZelKey, 0x85}}, {}, {}, -1},
        DecodeCase{"KeyHighAddsEleven", "01 00 08 01 01 03 00 00 00 00 00 00 00 00", {{&WM_ZelKey, 0x0E}}, {}, {}, -1},
        DecodeCase{"KeyHighWraps", "01 00 08 01 01 f8 00 00 00 00 00 00 00 00", {{&WM_ZelKey, 0x03}}, {}, {}, -1},
        DecodeCase{"KeyLengthNotExamined", "01 00 00 01 00 07 00 00 00 00 00 00 00 00", {{&WM_ZelKey, 7}}, {}, {}, -1},
        DecodeCase{"KeySwitchOn", "01 00 10 01 01 20 00 00 00 00 00 00 00 00", {{&WM_ZelSafety, 1}}, {}, {}, 0x20},
        DecodeCase{
            "KeySwitchOffOutsideMask", "01 00 10 01 01 8f 00 00 00 00 00 00 00 00", {{&WM_ZelSafety, 0}}, {}, {}, 0x8F},
        DecodeCase{"ErrorByte", "01 00 80 00 01 1f 00 00 00 00 00 00 00 00", {}, {kEventCanError}, {"0x1f"}, -1},
        DecodeCase{"KindThreeIsAFrameError",
                   "03 00 80 00 08 11 22 33 44 55 66 77 88 00",
                   {},
                   {kEventCanError},
                   {"Ir:03 ID:80 8 11,22,33,44,55,66,77,88"},
                   -1},
        DecodeCase{"KindTwoReadIsAFrameError",
                   "02 00 00 01 01 05 00 00 00 00 00 00 00 00",
                   {},
                   {kEventCanError},
                   {"Ir:02 ID:100 1 05,00,00,00,00,00,00,00"},
                   -1},
        DecodeCase{"Connected", "01 00 00 03 01 00 00 00 00 00 00 00 00 00", {}, {kEventZelConnected}, {}, -1},
        DecodeCase{"UnknownIdIgnored", "01 00 01 03 01 05 00 00 00 00 00 00 00 00", {}, {}, {}, -1},
        DecodeCase{"DisplayIdReadIsIgnored", "01 00 00 06 01 05 00 00 00 00 00 00 00 00", {}, {}, {}, -1}),
    [](const auto& info) { return info.param.name; });

class KeySwitchTest : public LinkFixture {};

// The query is answered from the initial stored value 0, so the main thread gets a reply even when
// no frame has ever set the switch.
TEST_F(KeySwitchTest, QueryBeforeAnyKeySwitchFrameReportsOff) {
    Present({kCan});
    Begin();
    PostToDriver(WM_GetKeySwitch);
    Drain();
    ASSERT_EQ(MainMessages().size(), 1u);
    EXPECT_EQ(MainMessages()[0].message, WM_ZelSafety);
    EXPECT_EQ(MainMessages()[0].wParam, 0u);
}

TEST_F(KeySwitchTest, QueryRepeatsTheStoredStateWithoutAskingThePendant) {
    Present({kCan});
    Begin();
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKeySwitch, 0x40));
    Drain();
    // Taken after start-up and the frame have settled, so that any write they made is not blamed
    // on the query.
    const std::size_t writes = Calls("Devices.WriteFileEx");
    PostToDriver(WM_GetKeySwitch);
    Drain();
    const auto messages = MainMessages();
    // Nothing takes messages from the main queue here, so entry 0 is the frame's own message and
    // entry 1 the answer to the query.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].message, WM_ZelSafety);
    EXPECT_EQ(messages[1].wParam, 1u);
    EXPECT_EQ(Calls("Devices.WriteFileEx"), writes);
    // Nothing but the loop's own address-count requests went to the driver.
    for (const auto& call : sim.devices.Controls(kCan)) {
        EXPECT_EQ(call.code, IOCTL_GET_ADDRESS_COUNT);
    }
}

}  // namespace
}  // namespace zel::test
