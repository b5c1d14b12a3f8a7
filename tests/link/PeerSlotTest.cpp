// The driver thread's loop wakes for silent clients' time: with every place
// beside the listener held by one and a station waiting, the oldest is
// dropped when its 1 s is over, not up to a loop wait later, and the station
// is served.
#include <vector>

#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

class PeerSlotTest : public LinkFixture {};

TEST_F(PeerSlotTest, ASilentClientIsDroppedOnTimeByTheDriverLoop) {
    Present({kCan, kFilter});
    Begin();
    const auto port = static_cast<std::uint16_t>(View::Port(driver()));
    std::vector<sim::SimSockets::PeerId> silent;
    for (int i = 0; i < kPeerCandidates; ++i) {
        silent.push_back(sim.sockets.PeerConnect(port));
        ASSERT_NE(silent.back(), sim::SimSockets::kNoPeer);
    }
    Drain();
    const std::int64_t connected = NowMs();
    const auto station = sim.sockets.PeerConnect(port);
    ASSERT_NE(station, sim::SimSockets::kNoPeer);
    ASSERT_TRUE(sim.sockets.PeerSend(station, {0x10, 0x3F}));
    Drain();
    ASSERT_TRUE(sim.sockets.PeerPending(station));
    ASSERT_TRUE(TurnUntil([&] { return sim.sockets.PeerClosedByService(silent.front()); }, 10000));
    EXPECT_GE(NowMs() - connected, static_cast<std::int64_t>(kPeerCandidateTimeFullMs));
    EXPECT_LE(NowMs() - connected, static_cast<std::int64_t>(kPeerCandidateTimeFullMs) + 1);
    Drain();
    EXPECT_TRUE(sim.sockets.PeerAccepted(station));
    std::size_t keys = 0;
    for (const Message& msg : MainMessages()) keys += msg.message == WM_ZelKey && msg.wParam == 0x3F ? 1 : 0;
    EXPECT_EQ(keys, 1u);
}

}  // namespace
}  // namespace zel::test
