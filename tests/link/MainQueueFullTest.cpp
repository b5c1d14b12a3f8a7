// Keys and key-switch messages while the main thread's queue is full: the
// driver thread holds the one message the queue refused, reads nothing more
// (neither pendant frames nor peer bytes) until it went, offers it again on
// its next turns with a short wait, and loses, repeats or reorders nothing.
#include <string>
#include <vector>

#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

constexpr std::size_t kQueueLimit = 8;

struct Arrival {
    MessageId message;
    WParam wParam;
    friend bool operator==(const Arrival&, const Arrival&) = default;
};

class MainQueueFullTest : public LinkFixture {
protected:
    void SetUp() override {
        Present({kCan, kFilter});
        Begin();
        sim.kernel.SetQueueLimit(kQueueLimit);
        // The main thread is busy: its queue is full of other work.
        for (std::size_t i = 0; i < kQueueLimit; ++i) {
            ASSERT_TRUE(sim.queue.PostThreadMessage(mainThread, WM_ZelMouse, 0, 0));
        }
        sim.eventLog.Clear();
    }

    // The main thread takes one message per driver turn, until `count` keys
    // or switches came or the turns run out; what came, in order.
    std::vector<Arrival> MainTakesOneAtATime(std::size_t count) {
        std::vector<Arrival> got;
        for (int turn = 0; turn < 1000 && got.size() < count; ++turn) {
            Message msg;
            if (sim.kernel.TakeMessage(mainThread, msg, true) && msg.message != WM_ZelMouse) {
                got.push_back({msg.message, msg.wParam});
            }
            driver().LoopTurn();
        }
        // Anything more would be a repeat.
        Drain();
        Message msg;
        while (sim.kernel.TakeMessage(mainThread, msg, true)) {
            if (msg.message != WM_ZelMouse) got.push_back({msg.message, msg.wParam});
        }
        return got;
    }

    std::size_t MainKeysAndSwitches() {
        std::size_t n = 0;
        for (const Message& m : MainMessages()) n += m.message == WM_ZelMouse ? 0 : 1;
        return n;
    }

    // The time-out of the driver loop's last wait, as the sim recorded it.
    std::string LastWaitTimeout() {
        std::string last;
        for (const std::string& call : sim.kernel.Calls()) {
            if (call.rfind("Queue.MsgWaitForMultipleObjectsEx ", 0) == 0) last = call;
        }
        std::istringstream in(last);
        std::string name, count, timeout;
        in >> name >> count >> timeout;
        return timeout;
    }

    // Turns a few times while the main thread takes nothing.
    void TurnsWhileFull(int turns = 5) {
        for (int i = 0; i < turns; ++i) driver().LoopTurn();
    }
};

// ---------------------------------------------------------------- pendant frames

struct FrameCase {
    const char* name;
    std::uint16_t id;
    std::uint8_t value;
    bool isKey;  // a key (else the key-switch flag) goes to the main thread
    WParam wParam;
};

class HeldFrameTest : public MainQueueFullTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(HeldFrameTest, DelaysTheNextReadUntilItWasPosted) {
    const FrameCase& c = GetParam();
    const MessageId message = c.isKey ? WM_ZelKey : WM_ZelSafety;
    sim.devices.Deliver(kCan, FromPendant(c.id, c.value));
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 0x11));
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 0x12));
    Drain();
    TurnsWhileFull();
    // The first frame was decoded; its message waits, and no read is out.
    EXPECT_EQ(MainKeysAndSwitches(), 0u);
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 0u);
    EXPECT_EQ(LastWaitTimeout(), std::to_string(kHeldPostRetryMs));

    const std::vector<Arrival> got = MainTakesOneAtATime(3);
    EXPECT_EQ(got, (std::vector<Arrival>{{message, c.wParam}, {WM_ZelKey, 0x11}, {WM_ZelKey, 0x12}}));
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 1u);
    EXPECT_EQ(sim.devices.MaxOutstandingReads(kCan), 1u);
    // Nothing waits any more: the loop waits its usual time again.
    driver().LoopTurn();
    EXPECT_EQ(LastWaitTimeout(), std::to_string(kLoopWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Frames, HeldFrameTest,
                         ::testing::Values(FrameCase{"Key", kFrameIdKey, 0x2F, true, 0x2F},
                                           FrameCase{"KeyHigh", kFrameIdKeyHigh, 0x05, true, 0x05 + kKeyHighOffset},
                                           FrameCase{"KeySwitchOn", kFrameIdKeySwitch, 0x20, false, 1},
                                           FrameCase{"KeySwitchOff", kFrameIdKeySwitch, 0x01, false, 0}),
                         [](const auto& info) { return info.param.name; });

// The key decoded before the reconnect goes first, then its release (its
// link went), then the new link's key.
TEST_F(MainQueueFullTest, HeldFrameSurvivesAReconnectAndGoesBeforeItsReleaseAndTheNewLinksFrames) {
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 0x21));
    Drain();
    PostToDriver(WM_Reconnect);
    Drain();
    TurnsWhileFull();
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), 0u) << "a read started while the frame's key waits";
    sim.devices.Deliver(kCan, FromPendant(kFrameIdKey, 0x22));
    const std::vector<Arrival> got = MainTakesOneAtATime(3);
    EXPECT_EQ(got, (std::vector<Arrival>{{WM_ZelKey, 0x21}, {WM_ZelKey, 0xA1}, {WM_ZelKey, 0x22}}));
}

// ---------------------------------------------------------------- peer messages

// A station's first message, the one that makes it the peer, refused by the
// full queue: it is held like any other, and nothing after it is read first.
TEST_F(MainQueueFullTest, APeersFirstMessageIsHeldAndGoesFirst) {
    const auto peer = sim.sockets.PeerConnect(static_cast<std::uint16_t>(View::Port(driver())));
    ASSERT_NE(peer, sim::SimSockets::kNoPeer);
    ASSERT_TRUE(sim.sockets.PeerSend(peer, {0x10, 0x2F, 0x10, 0x30}));
    Drain();
    TurnsWhileFull();
    EXPECT_EQ(View::Socket(driver()).state, SocketState::Connected);
    EXPECT_TRUE(View::Socket(driver()).HoldsMessage());
    EXPECT_EQ(sim.sockets.RegisteredEvents(View::Socket(driver()).handle), kFdAllEvents & ~kFdRead);
    const std::vector<Arrival> got = MainTakesOneAtATime(2);
    EXPECT_EQ(got, (std::vector<Arrival>{{WM_ZelKey, 0x2F}, {WM_ZelKey, 0x30}}));
}

class HeldPeerTest : public MainQueueFullTest {
protected:
    void SetUp() override {
        MainQueueFullTest::SetUp();
        peer = ConnectTalkingPeer();
        ASSERT_NE(peer, sim::SimSockets::kNoPeer);
        ASSERT_EQ(View::Socket(driver()).state, SocketState::Connected);
        sim.eventLog.Clear();
    }
    std::size_t Receives() { return Calls("Sockets.recv "); }
    sim::SimSockets::PeerId peer = sim::SimSockets::kNoPeer;
};

TEST_F(HeldPeerTest, KeyIsKeptAndNoMoreBytesAreReadUntilItWasPosted) {
    ASSERT_TRUE(sim.sockets.PeerSend(peer, {0x10, 0x2F, 0x03, 0x20, 0x10, 0xAF, 0x10, 0x30}));
    Drain();
    const std::size_t receivesAfterFirst = Receives();
    TurnsWhileFull();
    EXPECT_EQ(MainKeysAndSwitches(), 0u);
    EXPECT_TRUE(View::Socket(driver()).HoldsMessage());
    EXPECT_EQ(Receives(), receivesAfterFirst) << "bytes were read while a message waits";
    EXPECT_EQ(sim.sockets.RegisteredEvents(View::Socket(driver()).handle), kFdAllEvents & ~kFdRead);
    EXPECT_EQ(LastWaitTimeout(), std::to_string(kHeldPostRetryMs));

    const std::vector<Arrival> got = MainTakesOneAtATime(4);
    EXPECT_EQ(got,
              (std::vector<Arrival>{{WM_ZelKey, 0x2F}, {WM_ZelSwitch, 0x20}, {WM_ZelKey, 0xAF}, {WM_ZelKey, 0x30}}));
    EXPECT_FALSE(View::Socket(driver()).HoldsMessage());
    EXPECT_EQ(sim.sockets.RegisteredEvents(View::Socket(driver()).handle), kFdAllEvents);
    EXPECT_EQ(View::Socket(driver()).state, SocketState::Connected);
}

struct EndCase {
    const char* name;
    bool reset;
    const char* error;  // the close's error as logged
};

class HeldPeerEndTest : public HeldPeerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(HeldPeerEndTest, HeldKeyGoesFirstThenTheCloseIsHandled) {
    ASSERT_TRUE(sim.sockets.PeerSend(peer, {0x10, 0x2F}));
    Drain();
    ASSERT_TRUE(View::Socket(driver()).HoldsMessage());
    ASSERT_TRUE(GetParam().reset ? sim.sockets.PeerReset(peer) : sim.sockets.PeerClose(peer));
    Drain();
    TurnsWhileFull();
    EXPECT_EQ(View::Socket(driver()).state, SocketState::Connected) << "the close overtook the held key";

    // The key, then its release: the peer that pressed it has gone.
    const std::vector<Arrival> got = MainTakesOneAtATime(2);
    EXPECT_EQ(got, (std::vector<Arrival>{{WM_ZelKey, 0x2F}, {WM_ZelKey, 0xAF}}));
    Drain();
    EXPECT_EQ(View::Socket(driver()).state, SocketState::Listening);
    ASSERT_EQ(EventIds(), (std::vector<std::uint32_t>{kEventSocketError, kEventListening}));
    EXPECT_EQ(sim.eventLog.Entries()[0].strings[1], GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldPeerEndTest,
                         ::testing::Values(EndCase{"Reset", true, "10054"}, EndCase{"Close", false, "0"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zel::test
