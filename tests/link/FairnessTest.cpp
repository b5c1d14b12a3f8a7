// A peer that keeps the driver thread's queue full: pendant frames and the
// quit still come through within a pump's batch, while the peer's bytes are
// read on, never all first.
#include <vector>

#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

// Discardable bytes, one peer message each: far more than many batches.
constexpr std::size_t kFloodBytes = 20000;

class FairnessTest : public LinkFixture {
protected:
    void SetUp() override {
        Present({kCan, kFilter});
        Begin();
        peer = ConnectTalkingPeer();
        ASSERT_NE(peer, sim::SimSockets::kNoPeer);
        ASSERT_EQ(View::Socket(driver()).state, SocketState::Connected);
        ASSERT_TRUE(sim.sockets.PeerSend(peer, std::vector<std::uint8_t>(kFloodBytes, 0x00)));
    }
    std::size_t Receives() { return Calls("Sockets.recv "); }
    std::vector<WParam> MainKeys() {
        std::vector<WParam> keys;
        for (const Message& msg : MainMessages()) {
            if (msg.message == WM_ZelKey) keys.push_back(msg.wParam);
        }
        return keys;
    }
    // Turns until the condition holds or the flood is read to its end; the
    // peer messages read by then.
    std::size_t ReceivesWhen(const std::function<bool()>& condition) {
        for (int turn = 0; turn < 100000 && !condition() && Receives() < kFloodBytes; ++turn) {
            driver().LoopTurn();
        }
        return Receives();
    }

    sim::SimSockets::PeerId peer = sim::SimSockets::kNoPeer;
};

// The press completes in the first wait; the release, already waiting in the
// driver, completes only in a later alertable wait, which an endless pump
// never reaches.
TEST_F(FairnessTest, PendantPressAndReleaseComeThroughDuringTheFlood) {
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 63));
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 63 | 0x80));
    const std::size_t read = ReceivesWhen([&] { return MainKeys().size() == 2; });
    EXPECT_EQ(MainKeys(), (std::vector<WParam>{63, 63 | 0x80}));
    EXPECT_LE(read, static_cast<std::size_t>(4 * kPumpBatch)) << "the keys waited for the peer's bytes";
}

TEST_F(FairnessTest, QuitEndsTheLoopDuringTheFlood) {
    PostToDriver(kWmQuit);
    const std::size_t read = ReceivesWhen([&] { return !View::Running(driver()); });
    EXPECT_FALSE(View::Running(driver()));
    EXPECT_LE(read, static_cast<std::size_t>(2 * kPumpBatch)) << "the quit waited for the peer's bytes";
}

// Bounded turns do not starve the peer either: the flood is read to its end,
// and a key from the peer behind it arrives.
TEST_F(FairnessTest, TheFloodIsStillReadWholeAndAPeerKeyBehindItArrives) {
    ASSERT_TRUE(sim.sockets.PeerSend(peer, {0x10, 0x2F}));
    for (int turn = 0; turn < 1000 && MainKeys().empty(); ++turn) {
        driver().LoopTurn();
    }
    Drain();
    EXPECT_EQ(Receives(), 2 + kFloodBytes + 2);  // the greeting, the flood, the key
    EXPECT_EQ(MainKeys(), (std::vector<WParam>{0x2F}));
    EXPECT_EQ(View::Socket(driver()).state, SocketState::Connected);
}

}  // namespace
}  // namespace zel::test
