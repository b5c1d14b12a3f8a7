// A device that floods bad frames: the frame and short-read events are
// written at most once a second each, with the number left out after.
#include "tests/link/LinkFixture.h"
#include "tests/support/SimEventLines.h"

namespace zel::test {
namespace {

class BadFrameStormTest : public LinkFixture {
protected:
    std::size_t Count(std::uint32_t id) {
        std::size_t count = 0;
        for (std::uint32_t logged : EventIds()) count += logged == id ? 1 : 0;
        return count;
    }
    std::vector<std::string> NotLogged() {
        std::vector<std::string> out;
        for (const std::string& line : EventLines(sim.eventLog)) {
            if (line.rfind("80000020 ", 0) == 0) out.push_back(line);
        }
        return out;
    }
};

TEST_F(BadFrameStormTest, BadFramesAndShortReadsAreLoggedOnceASecond) {
    Present({kCan});
    Begin();
    sim.eventLog.Clear();
    for (int i = 0; i < 100; ++i) {
        sim.devices.Deliver(kCan, Hex("03 00 80 00 08 11 22 33 44 55 66 77 88 00"));  // not kind 1
        Drain();
        sim.devices.Deliver(kCan, Hex(""));  // a zero-length read
        Drain();
    }
    EXPECT_EQ(Count(kEventCanError), 1u);
    EXPECT_EQ(Count(kEventReadError), 1u);
    EXPECT_TRUE(NotLogged().empty());
    TurnFor(2000);
    EXPECT_EQ(NotLogged(), (std::vector<std::string>{"80000020 t2 99 0xc000000b", "80000020 t2 99 0xc000000c"}));
    // Still read and decoded: a key afterwards arrives.
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 4));
    Drain();
    std::size_t keys = 0;
    for (const Message& m : MainMessages()) keys += m.message == WM_ZelKey ? 1 : 0;
    EXPECT_EQ(keys, 1u);
}

}  // namespace
}  // namespace zel::test
