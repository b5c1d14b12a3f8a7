// A peer that sends far more keys than the main thread delivers: at most
// kPeerBacklogLimit of them wait in the main thread's queue, the socket is
// read no further meanwhile (so TCP slows the peer), and a pendant key waits
// behind no more than those. Before, the peer filled the whole queue (10,000
// messages) and a pendant key came 10.8 s late.
#include <vector>

#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

constexpr std::size_t kPeerKeys = 1000;
constexpr std::uint8_t kIgnoredCode = 90;  // no key of the table: delivered as nothing
constexpr std::uint8_t kPendantCode = 0x11;

class PeerBacklogTest : public LinkFixture {
protected:
    void SetUp() override {
        Present({kCan, kFilter});
        Begin();
        peer = ConnectTalkingPeer();
        ASSERT_NE(peer, sim::SimSockets::kNoPeer);
        std::vector<std::uint8_t> flood;
        for (std::size_t i = 0; i < kPeerKeys; ++i) {
            flood.push_back(kPeerTypeKey);
            flood.push_back(kIgnoredCode);
        }
        ASSERT_TRUE(sim.sockets.PeerSend(peer, flood));
        receivesBefore = Calls("Sockets.recv ");
    }

    std::vector<WParam> MainKeys() {
        std::vector<WParam> keys;
        for (const Message& msg : MainMessages()) {
            if (msg.message == WM_ZelKey) keys.push_back(msg.wParam);
        }
        return keys;
    }

    sim::SimSockets::PeerId peer = sim::SimSockets::kNoPeer;
    std::size_t receivesBefore = 0;
};

TEST_F(PeerBacklogTest, TheMainQueueHoldsAFewPeerKeysAndThePendantKeyIsNextToThem) {
    TurnFor(200);  // the main thread takes nothing meanwhile
    EXPECT_EQ(MainKeys().size(), kPeerBacklogLimit);
    EXPECT_EQ(View::PeerBacklog(driver()), kPeerBacklogLimit);
    // One message more is read and held; the rest stays in the socket.
    EXPECT_LE(Calls("Sockets.recv ") - receivesBefore, 2 * (kPeerBacklogLimit + 1));

    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, kPendantCode));
    TurnFor(20);
    const std::vector<WParam> keys = MainKeys();
    ASSERT_EQ(keys.size(), kPeerBacklogLimit + 1);
    EXPECT_EQ(keys.back(), kPendantCode) << "the pendant key waits behind the peer's few only";
}

TEST_F(PeerBacklogTest, EveryPeerKeyComesInTheEndWithTheBacklogNeverOverTheLimit) {
    std::size_t peerKeys = 0;
    std::size_t most = 0;
    for (int turn = 0; turn < 100000 && peerKeys < kPeerKeys; ++turn) {
        most = std::max(most, View::PeerBacklog(driver()));
        Message msg;
        if (sim.kernel.TakeMessage(mainThread, msg, true)) {
            if (msg.message == WM_ZelKey && msg.wParam == kIgnoredCode) ++peerKeys;
            service->HandleMessage(msg);
        }
        driver().LoopTurn();
    }
    EXPECT_EQ(peerKeys, kPeerKeys);
    EXPECT_EQ(most, kPeerBacklogLimit);
    EXPECT_EQ(View::PeerBacklog(driver()), 0u) << "every peer key taken is counted off";
}

}  // namespace
}  // namespace zel::test
