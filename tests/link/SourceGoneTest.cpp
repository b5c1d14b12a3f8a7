// A key, a mouse button or the key switch held down when its source goes
// away is let up: the pendant link dropping (a failed read, the device
// removed or reset, a reconnect) lets up what the pendant pressed, the peer's
// connection closing lets up what the peer pressed, each only its own, posted
// as the ordinary key messages to the main thread.
#include <functional>
#include <string>
#include <vector>

#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

struct Post {
    MessageId message;
    WParam wParam;
    friend bool operator==(const Post&, const Post&) = default;
};

std::ostream& operator<<(std::ostream& out, const Post& post) {
    return out << "{0x" << std::hex << post.message << ", 0x" << post.wParam << std::dec << "}";
}

class SourceGoneTest : public LinkFixture {
public:
    // A reconnect, as after a resume from standby.
    void AskReconnect() { PostToDriver(WM_Reconnect); }

protected:
    void SetUp() override {
        Present({kCan, kFilter});
        Begin();
        peer = ConnectTalkingPeer();
        ASSERT_NE(peer, sim::SimSockets::kNoPeer);
        ASSERT_EQ(View::Socket(driver()).state, SocketState::Connected);
    }

    void PendantSends(std::uint16_t id, std::uint8_t value) {
        sim.devices.Deliver(kCan, FromPendant(id, value));
        Drain();
    }
    void PeerSends(const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(sim.sockets.PeerSend(peer, bytes));
        Drain();
    }
    // Both sources hold something: the pendant keys 5 and 63 (0x3F) and its
    // key switch, key 7 pressed and let go again; the peer key 9 and its key
    // switch, key 10 pressed and let go again.
    void BothHoldKeys() {
        PendantSends(kFrameIdKey, 0x3F);
        PendantSends(kFrameIdKey, 0x05);
        PendantSends(kFrameIdKey, 0x07);
        PendantSends(kFrameIdKey, 0x87);
        PendantSends(kFrameIdKeySwitch, 0x20);
        PeerSends({0x10, 0x09, 0x10, 0x0A, 0x10, 0x8A, 0x03, 0x40});
        TakeMain();
    }
    // What reached the main thread since the last call, taken from its queue.
    std::vector<Post> TakeMain() {
        std::vector<Post> got;
        Message msg;
        while (sim.kernel.TakeMessage(mainThread, msg, true)) got.push_back({msg.message, msg.wParam});
        return got;
    }

    sim::SimSockets::PeerId peer = sim::SimSockets::kNoPeer;
};

// How the pendant link goes away.
struct LinkEnd {
    const char* name;
    std::function<void(SourceGoneTest&, sim::SimDevices&)> end;
};

class PendantLinkGoneTest : public SourceGoneTest, public ::testing::WithParamInterface<LinkEnd> {};

TEST_P(PendantLinkGoneTest, LetsUpThePendantsKeysAndSwitchButNotThePeers) {
    BothHoldKeys();
    GetParam().end(*this, sim.devices);
    Drain();
    EXPECT_EQ(TakeMain(), (std::vector<Post>{{WM_ZelKey, 0x85}, {WM_ZelKey, 0xBF}, {WM_ZelSafety, 0}}));
    // The key switch reads off now; asking for it must not press it again.
    PostToDriver(WM_GetKeySwitch);
    Drain();
    EXPECT_EQ(TakeMain(), (std::vector<Post>{{WM_ZelSafety, 0}}));
    // Nothing is let up twice, and the peer is still served with its keys held.
    TurnFor(3000);
    EXPECT_EQ(TakeMain(), std::vector<Post>{});
    EXPECT_EQ(View::Socket(driver()).state, SocketState::Connected);
    PeerSends({0x10, 0x89});
    EXPECT_EQ(TakeMain(), (std::vector<Post>{{WM_ZelKey, 0x89}}));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PendantLinkGoneTest,
    ::testing::Values(LinkEnd{"ReadFails",
                              [](SourceGoneTest&, sim::SimDevices& d) { d.FailRead(kCan, kErrorGenFailure); }},
                      LinkEnd{"Removed", [](SourceGoneTest&, sim::SimDevices& d) { d.RemoveDevice(kCan); }},
                      LinkEnd{"Unplugged", [](SourceGoneTest&, sim::SimDevices& d) { d.UnplugDevice(kCan); }},
                      LinkEnd{"Reconnect", [](SourceGoneTest& t, sim::SimDevices&) { t.AskReconnect(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// How the peer's connection ends.
struct PeerEnd {
    const char* name;
    bool reset;
};

class PeerGoneTest : public SourceGoneTest, public ::testing::WithParamInterface<PeerEnd> {};

TEST_P(PeerGoneTest, LetsUpThePeersKeysAndSwitchButNotThePendants) {
    BothHoldKeys();
    ASSERT_TRUE(GetParam().reset ? sim.sockets.PeerReset(peer) : sim.sockets.PeerClose(peer));
    Drain();
    EXPECT_EQ(TakeMain(), (std::vector<Post>{{WM_ZelKey, 0x89}, {WM_ZelSwitch, 0}}));
    EXPECT_EQ(View::Socket(driver()).state, SocketState::Listening);
    // A new peer starts with nothing held: its going lets up nothing.
    const auto next = sim.sockets.PeerConnect(static_cast<std::uint16_t>(View::Port(driver())));
    ASSERT_NE(next, sim::SimSockets::kNoPeer);
    Drain();
    ASSERT_TRUE(sim.sockets.PeerSend(next, {0x10, 0x0B, 0x10, 0x8B}));
    Drain();
    ASSERT_TRUE(sim.sockets.PeerClose(next));
    Drain();
    EXPECT_EQ(TakeMain(), (std::vector<Post>{{WM_ZelKey, 0x0B}, {WM_ZelKey, 0x8B}}));
    // The pendant's keys are still down: its own release still comes.
    PendantSends(kFrameIdKey, 0xBF);
    EXPECT_EQ(TakeMain(), (std::vector<Post>{{WM_ZelKey, 0xBF}}));
}

INSTANTIATE_TEST_SUITE_P(Ends, PeerGoneTest, ::testing::Values(PeerEnd{"Close", false}, PeerEnd{"Reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the main thread's queue full, the releases wait and go in order
// once there is room, and the next peer's first key comes after them.
TEST_F(SourceGoneTest, ReleasesWaitForRoomAndGoBeforeTheNextPeersKeys) {
    PeerSends({0x10, 0x09, 0x10, 0x0C});
    TakeMain();
    constexpr std::size_t kLimit = 4;
    sim.kernel.SetQueueLimit(kLimit);
    for (std::size_t i = 0; i < kLimit; ++i) ASSERT_TRUE(sim.queue.PostThreadMessage(mainThread, WM_ZelMouse, 0, 0));
    ASSERT_TRUE(sim.sockets.PeerClose(peer));
    Drain();
    const auto next = sim.sockets.PeerConnect(static_cast<std::uint16_t>(View::Port(driver())));
    ASSERT_NE(next, sim::SimSockets::kNoPeer);
    Drain();
    ASSERT_TRUE(sim.sockets.PeerSend(next, {0x10, 0x09}));
    Drain();
    std::vector<Post> got;
    for (int turn = 0; turn < 100 && got.size() < 3; ++turn) {
        Message msg;
        if (sim.kernel.TakeMessage(mainThread, msg, true) && msg.message != WM_ZelMouse) {
            got.push_back({msg.message, msg.wParam});
        }
        driver().LoopTurn();
    }
    EXPECT_EQ(got, (std::vector<Post>{{WM_ZelKey, 0x89}, {WM_ZelKey, 0x8C}, {WM_ZelKey, 0x09}}));
}

}  // namespace
}  // namespace zel::test
