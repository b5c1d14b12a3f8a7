#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/ZelThread.h"
#include "net/PeerProtocol.h"
#include "net/ZelSocket.h"
#include "service/ZelService.h"
#include "tests/net/NetHarness.h"
#include "tests/support/WorkerTestView.h"

namespace zel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using PeerId = sim::SimSockets::PeerId;

class ZelSocketTest : public NetHarness {
protected:
    ZelSocketTest() : service(sim.platform), worker(sim.platform) {
        mainThread = sim.kernel.NewThreadId();
        // The main thread's queue is made before any peer data can arrive, so that key messages
        // have somewhere to be posted.
        sim.kernel.EnsureQueue(mainThread);
        service.mainThreadId.store(mainThread);
        worker.owner = &service;
        worker.port = 5100;
        worker.StartSockets();
    }

    CZelSocket& socket() { return worker.socket; }
    void Listen() { socket().Listen(worker.port); }
    // The qualified call is needed because this Pump hides the base class's version, which takes
    // the socket as an argument.
    int Pump() { return NetHarness::Pump(socket()); }
    bool PumpOne() { return NetHarness::PumpOne(socket()); }

    // Listens and lets a client at `address` connect: it waits beside the
    // listener for its first whole message. Forgets the events so far.
    PeerId Candidate(std::uint32_t address = sim::SimSockets::kLoopback) {
        Listen();
        const PeerId peer = sim.sockets.PeerConnect(5100, address);
        EXPECT_NE(peer, sim::SimSockets::kNoPeer);
        Pump();
        EXPECT_EQ(socket().Candidates(), 1);
        sim.eventLog.Clear();
        return peer;
    }
    // As Candidate, and it talks (a message of a type that is read and
    // dropped): it is the one peer and the listener is gone.
    PeerId Connected(std::uint32_t address = sim::SimSockets::kLoopback) {
        const PeerId peer = Candidate(address);
        EXPECT_TRUE(sim.sockets.PeerSend(peer, {0x00, 0x00}));
        Pump();
        EXPECT_EQ(socket().state, SocketState::Connected);
        return peer;
    }
    // The worker's loop turn for the socket, after virtual time passed.
    void After(std::int64_t ms) {
        sim.kernel.AdvanceMs(ms);
        worker.PollForTest();
        Pump();
    }

    // The messages posted to the main thread, as "<name> <wParam>".
    std::vector<std::string> MainMessages() {
        std::vector<std::string> out;
        // Reading leaves the messages queued, so a later call returns the earlier ones too, and a
        // test that repeats its steps has to drain the queue itself.
        for (const Message& msg : sim.kernel.PendingMessages(mainThread)) {
            const char* name = msg.message == WM_ZelKey      ? "WM_ZelKey"
                               : msg.message == WM_ZelSwitch ? "WM_ZelSwitch"
                                                             : "other";
            char text[48];
            std::snprintf(text, sizeof text, "%s 0x%02x", name, static_cast<unsigned>(msg.wParam));
            // The marker makes any comparison fail when a message carries an unexpected non-zero
            // lParam.
            out.push_back(text + std::string(msg.lParam == 0 ? "" : " lParam!"));
        }
        return out;
    }

    CZelService service;
    TestWorker worker;
    ThreadId mainThread = 0;
};

using Lines = std::vector<std::string>;

TEST_F(ZelSocketTest, ListensOnThePortWithEveryEventRegistered) {
    Listen();
    EXPECT_EQ(Events(), (Lines{"40000004 t4 5100"}));
    EXPECT_EQ(socket().state, SocketState::Listening);
    EXPECT_TRUE(sim.sockets.Listening(5100));
    EXPECT_EQ(sim.sockets.RegisteredEvents(socket().handle), kFdAllEvents);
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.listen"), 1u);
    char backlog[48];
    // The recorded call includes its arguments, so one match for this text proves that listen got
    // the current handle and a backlog of 5.
    std::snprintf(backlog, sizeof backlog, "Sockets.listen 0x%llx 5", static_cast<unsigned long long>(socket().handle));
    EXPECT_EQ(sim.kernel.CountCalls(backlog), 1u);
}

TEST_F(ZelSocketTest, AcceptsOnePeerAndRefusesOthersUntilItLeaves) {
    Listen();
    const PeerId peer = sim.sockets.PeerConnect(5100, 0xC0A80007);
    Pump();
    EXPECT_EQ(Events(), (Lines{"40000004 t4 5100", "40000003 t4 192.168.0.7"}));
    // Until it talks it waits beside the listener, and so may another.
    EXPECT_EQ(socket().state, SocketState::Listening);
    EXPECT_EQ(socket().Candidates(), 1);
    EXPECT_TRUE(sim.sockets.Listening(5100));
    const PeerId other = sim.sockets.PeerConnect(5100);
    ASSERT_NE(other, sim::SimSockets::kNoPeer);
    Pump();
    EXPECT_EQ(socket().Candidates(), 2);
    sim.eventLog.Clear();
    // The first whole message makes it the one peer: the listener and the
    // other candidate go.
    ASSERT_TRUE(sim.sockets.PeerSend(peer, {0x10, 0x05}));
    Pump();
    EXPECT_EQ(Events(), (Lines{"80000030 t2 127.0.0.1 another station's message came first"}));
    EXPECT_EQ(socket().state, SocketState::Connected);
    EXPECT_EQ(socket().Candidates(), 0);
    EXPECT_TRUE(sim.sockets.PeerClosedByService(other));
    EXPECT_EQ(MainMessages(), (Lines{"WM_ZelKey 0x05"}));
    EXPECT_FALSE(sim.sockets.Listening(5100));
    EXPECT_EQ(sim.sockets.PeerConnect(5100), sim::SimSockets::kNoPeer);
    EXPECT_EQ(sim.sockets.OpenSockets(), 1u);  // the connection only: listener and temporary are gone
    EXPECT_EQ(sim.sockets.Windows(), 1u);
    EXPECT_EQ(sim.sockets.RegisteredEvents(socket().handle), kFdAllEvents);
    EXPECT_FALSE(sim.sockets.PeerClosedByService(peer));
}

// Clients that send no whole message cannot hold the one place. While
// places beside the listener are free, a station behind them is served at
// once and they go; with every place held, the station waits in the backlog
// and the clients have 1 s instead of 5: the oldest is dropped then, the
// station takes its place and is served, the rest go as it talks. One line
// each.
struct SilentCase {
    const char* name;
    Bytes sent;  // all each client ever sends
};

class SilentClientTest : public ZelSocketTest, public ::testing::WithParamInterface<SilentCase> {
protected:
    std::vector<PeerId> Squat(int count) {
        std::vector<PeerId> squatters;
        for (int i = 0; i < count; ++i) {
            squatters.push_back(sim.sockets.PeerConnect(5100));
            EXPECT_NE(squatters.back(), sim::SimSockets::kNoPeer);
            if (!GetParam().sent.empty()) {
                EXPECT_TRUE(sim.sockets.PeerSend(squatters.back(), GetParam().sent));
            }
            Pump();
        }
        sim.eventLog.Clear();
        return squatters;
    }
};

TEST_P(SilentClientTest, AStationBehindSomeIsServedAtOnce) {
    Listen();
    const std::vector<PeerId> squatters = Squat(kPeerCandidates - 1);
    const PeerId station = sim.sockets.PeerConnect(5100);
    ASSERT_NE(station, sim::SimSockets::kNoPeer);
    ASSERT_TRUE(sim.sockets.PeerSend(station, {0x10, 0x3F}));
    Pump();
    EXPECT_EQ(MainMessages(), (Lines{"WM_ZelKey 0x3f"}));
    EXPECT_EQ(socket().state, SocketState::Connected);
    for (const PeerId squatter : squatters) EXPECT_TRUE(sim.sockets.PeerClosedByService(squatter));
    const Lines dropped(squatters.size(), "80000030 t2 127.0.0.1 another station's message came first");
    Lines expected{"40000003 t4 127.0.0.1"};
    expected.insert(expected.end(), dropped.begin(), dropped.end());
    EXPECT_EQ(Events(), expected);
}

TEST_P(SilentClientTest, AStationBehindAFullHouseIsServedWithinASecond) {
    Listen();
    const std::vector<PeerId> squatters = Squat(kPeerCandidates);
    const PeerId station = sim.sockets.PeerConnect(5100);
    ASSERT_NE(station, sim::SimSockets::kNoPeer);
    ASSERT_TRUE(sim.sockets.PeerSend(station, {0x10, 0x3F}));
    Pump();
    EXPECT_TRUE(sim.sockets.PeerPending(station));
    After(kPeerCandidateTimeFullMs - 1);
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(sim.sockets.PeerPending(station));
    After(1);
    Lines expected(squatters.size(), "80000030 t2 127.0.0.1 another station's message came first");
    expected[0] = "80000030 t2 127.0.0.1 no whole message within 1 s of connecting, with every place taken";
    expected.insert(expected.begin() + 1, "40000003 t4 127.0.0.1");  // taken as soon as a place was free
    EXPECT_EQ(Events(), expected);
    for (const PeerId squatter : squatters) EXPECT_TRUE(sim.sockets.PeerClosedByService(squatter));
    EXPECT_TRUE(sim.sockets.PeerAccepted(station));
    EXPECT_EQ(MainMessages(), (Lines{"WM_ZelKey 0x3f"}));
    EXPECT_EQ(socket().state, SocketState::Connected);
    EXPECT_FALSE(sim.sockets.Listening(5100)) << "the station talked: one peer at a time";
    EXPECT_EQ(sim.sockets.OpenSockets(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Clients, SilentClientTest,
                         ::testing::Values(SilentCase{"Silent", {}}, SilentCase{"HalfAKey", {0x10}},
                                           SilentCase{"PartOfALongMessage", {0x06, 1, 2, 3, 4, 5}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A silent client with nobody behind it: dropped all the same, and the
// listener, never closed, takes the next station.
TEST_F(ZelSocketTest, ASilentClientAloneIsDroppedAndTheListenerServesOn) {
    const PeerId silent = Candidate();
    After(kPeerMessageTimeMs);
    EXPECT_EQ(Events(), (Lines{"80000030 t2 127.0.0.1 no whole message within 5 s of connecting"}));
    EXPECT_TRUE(sim.sockets.PeerClosedByService(silent));
    EXPECT_EQ(socket().state, SocketState::Listening);
    EXPECT_EQ(socket().Candidates(), 0);
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.listen"), 1u);
    // A client that leaves before it talked frees its place too.
    const PeerId next = sim.sockets.PeerConnect(5100);
    Pump();
    EXPECT_TRUE(sim.sockets.PeerAccepted(next));
    sim.eventLog.Clear();
    sim.sockets.PeerClose(next);
    Pump();
    EXPECT_EQ(Events(), (Lines{"80000005 t2 0 OnClose"}));
    EXPECT_EQ(socket().Candidates(), 0);
    EXPECT_TRUE(sim.sockets.Listening(5100));
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.listen"), 1u);
}

// A new filter (a reload) takes effect for the stations still waiting to
// talk: one it no longer admits is dropped with a line, one it admits stays
// and may still become the peer.
TEST_F(ZelSocketTest, ANewFilterDropsTheWaitingStationsItNoLongerAdmits) {
    Listen();
    const PeerId stranger = sim.sockets.PeerConnect(5100, 0x0A000001);
    const PeerId allowed = sim.sockets.PeerConnect(5100, 0xC0A80007);
    Pump();
    ASSERT_EQ(socket().Candidates(), 2);
    sim.eventLog.Clear();
    socket().SetPeerFilter(PeerFilter{true, 0xC0A80007, 0xFFFFFFFF});
    Listen();
    EXPECT_EQ(Events(),
              (Lines{"80000030 t2 10.0.0.1 no longer admitted by PeerAddress and PeerMask", "40000004 t4 5100"}));
    EXPECT_TRUE(sim.sockets.PeerClosedByService(stranger));
    EXPECT_EQ(socket().Candidates(), 1);
    ASSERT_TRUE(sim.sockets.PeerSend(allowed, {0x10, 0x05}));
    Pump();
    EXPECT_EQ(socket().state, SocketState::Connected);
    EXPECT_EQ(MainMessages(), (Lines{"WM_ZelKey 0x05"}));
}

// A peer that talked keeps the place while it is quiet between messages,
// but a message it begins must be whole 5 s after its first byte, however
// the bytes trickle; when it is dropped its keys are let up and the port
// listens again.
TEST_F(ZelSocketTest, ATalkingPeerThatStallsMidMessageIsDroppedAndItsKeysLetUp) {
    const PeerId peer = Connected();
    ASSERT_TRUE(sim.sockets.PeerSend(peer, {0x10, 0x05}));
    Pump();
    After(60000);
    EXPECT_FALSE(sim.sockets.PeerClosedByService(peer)) << "quiet between messages is allowed";
    EXPECT_TRUE(Events().empty());
    ASSERT_TRUE(sim.sockets.PeerSend(peer, {0x06}));
    Pump();
    for (int second = 1; second < 5; ++second) {
        ASSERT_TRUE(sim.sockets.PeerSend(peer, {0x01}));
        After(1000);
        ASSERT_FALSE(sim.sockets.PeerClosedByService(peer)) << second;
    }
    After(1000);
    EXPECT_EQ(Events(), (Lines{"80000030 t2 127.0.0.1 a message left unfinished for 5 s", "40000004 t4 5100"}));
    EXPECT_TRUE(sim.sockets.PeerClosedByService(peer));
    EXPECT_EQ(MainMessages(), (Lines{"WM_ZelKey 0x05", "WM_ZelKey 0x85"}));
    EXPECT_EQ(socket().state, SocketState::Listening);
}

// A peer that vanishes without FIN or RST must not hold the one place for
// ever: the connection asks the system for keep-alive probes.
TEST_F(ZelSocketTest, ThePeersConnectionHasKeepAlive) {
    Connected();
    const TcpKeepAlive keepAlive = sim.sockets.KeepAlive(socket().handle);
    EXPECT_EQ(keepAlive.onoff, 1u);
    EXPECT_EQ(keepAlive.keepAliveTimeMs, 30000u);
    EXPECT_EQ(keepAlive.keepAliveIntervalMs, 5000u);
    EXPECT_EQ(keepAlive.probeCount, 3u);
    // Idle time and every probe unanswered: gone within a minute.
    EXPECT_LE(keepAlive.keepAliveTimeMs + keepAlive.keepAliveIntervalMs * keepAlive.probeCount, 60000u);
}

TEST_F(ZelSocketTest, APeerLeavingIsLoggedAndTheServerListensAgain) {
    struct Case {
        const char* name;
        bool reset;
        const char* logged;
    };
    const Case cases[] = {{"orderly close", false, "80000005 t2 0 OnClose"},
                          {"reset", true, "80000005 t2 10054 OnClose"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerId peer = Connected();
        if (c.reset) {
            sim.sockets.PeerReset(peer);
        } else {
            sim.sockets.PeerClose(peer);
        }
        Pump();
        EXPECT_EQ(Events(), (Lines{c.logged, "40000004 t4 5100"}));
        EXPECT_EQ(socket().state, SocketState::Listening);
        EXPECT_TRUE(sim.sockets.PeerClosedByService(peer));
        EXPECT_EQ(sim.sockets.OpenSockets(), 1u);
        sim.eventLog.Clear();
        const PeerId next = sim.sockets.PeerConnect(5100);
        EXPECT_NE(next, sim::SimSockets::kNoPeer);
        sim.sockets.PeerSend(next, {0x00, 0x00});
        Pump();
        EXPECT_EQ(socket().state, SocketState::Connected);
        sim.sockets.PeerClose(next);
        Pump();
        sim.eventLog.Clear();
    }
}

// One conversation from a peer and the messages that must reach the main thread because of it.
struct StreamCase {
    const char* name;
    std::vector<Bytes> segments;  // each arrives after the previous one was handled
    std::vector<std::string> posted;
};

class PeerStreamTest : public ZelSocketTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(PeerStreamTest, MessagesReachTheMainThreadInOrder) {
    const PeerId peer = Connected();
    for (const Bytes& segment : GetParam().segments) {
        ASSERT_TRUE(sim.sockets.PeerSend(peer, segment));
        // Pumping after each segment makes the parser keep a partial message between
        // notifications, rather than find the rest already waiting.
        Pump();
    }
    EXPECT_EQ(MainMessages(), GetParam().posted);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(socket().state, SocketState::Connected);
}

// Builds a type byte and a counting payload from 0x40 up, so Repeat(0x06, 12) ends in 0x4B. None
// of those twelve values is 0x03 or 0x10, the types that post a message.
Bytes Repeat(std::uint8_t type, std::size_t payload) {
    Bytes out{type};
    for (std::size_t i = 0; i < payload; ++i) out.push_back(static_cast<std::uint8_t>(0x40 + i));
    return out;
}

// Types other than 0x03 and 0x10 post nothing, but their payload must still be skipped by its
// right length. In "every byte apart" the stream reads 03 70, 01 10 10, 10 09: the first two 0x10
// bytes are payload of 0x01 and the third starts a key message. In "long payload in pieces" 4 + 3
// + 5 bytes complete the 0x06 message, and the 0x10 behind them opens the next one.
INSTANTIATE_TEST_SUITE_P(
    Stream, PeerStreamTest,
    ::testing::Values(
        StreamCase{"key release", {{0x10, 0x85}}, {"WM_ZelKey 0x85"}},
        StreamCase{"key switch", {{0x03, 0x20}}, {"WM_ZelSwitch 0x20"}},
        StreamCase{
            "discarded types", {{0x01, 0xAA, 0xBB}, Repeat(0x06, 12), {0x7F, 0x00}, {0x10, 0x01}}, {"WM_ZelKey 0x01"}},
        StreamCase{
            "one byte payload types", {{0x00, 0x10}, {0x02, 0x03}, {0xFF, 0x10}, {0x10, 0x02}}, {"WM_ZelKey 0x02"}},
        StreamCase{"two messages in one segment", {{0x10, 0x05, 0x03, 0x30}}, {"WM_ZelKey 0x05", "WM_ZelSwitch 0x30"}},
        StreamCase{"payload in a later segment", {{0x10}, {0x3F}}, {"WM_ZelKey 0x3f"}},
        StreamCase{"long payload in pieces",
                   {{0x06, 1, 2, 3, 4}, {5, 6, 7}, {8, 9, 10, 11, 12, 0x10}, {0x07}},
                   {"WM_ZelKey 0x07"}},
        StreamCase{"every byte apart",
                   {{0x03}, {0x70}, {0x01}, {0x10}, {0x10}, {0x10}, {0x09}},
                   {"WM_ZelSwitch 0x70", "WM_ZelKey 0x09"}},
        StreamCase{"segment ends inside the second message",
                   {{0x10, 0x01, 0x10}, {0x02, 0x03}, {0x00}},
                   {"WM_ZelKey 0x01", "WM_ZelKey 0x02", "WM_ZelSwitch 0x00"}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
        std::string name = info.param.name;
        // GoogleTest accepts letters, digits and underscores in a parameter name, so "key release"
        // becomes key_release.
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST_F(ZelSocketTest, AKeySwitchByteIsKeptForTheKeySwitchQuery) {
    const PeerId peer = Connected();
    sim.sockets.PeerSend(peer, {0x03, 0x20});
    Pump();
    // The key switch value is stored in the worker as well as posted, so it can be read without
    // taking the message from the queue.
    EXPECT_EQ(worker.lastKeySwitch.load(), 0x20);
}

TEST_F(ZelSocketTest, TwoMessagesInOneSegmentAreHandledOnTwoNotifications) {
    const PeerId peer = Connected();
    const std::size_t receivesBefore = sim.kernel.CountCalls("Sockets.recv");
    sim.sockets.PeerSend(peer, {0x10, 0x05, 0x03, 0x30});
    // Handle queued messages one at a time until the first key is posted.
    while (MainMessages().empty() && PumpOne()) {
    }
    EXPECT_EQ(MainMessages(), (std::vector<std::string>{"WM_ZelKey 0x05"}));
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.recv") - receivesBefore, 2u);  // type byte and payload, nothing more
    Pump();
    EXPECT_EQ(MainMessages(), (std::vector<std::string>{"WM_ZelKey 0x05", "WM_ZelSwitch 0x30"}));
}

// If the lone 0x10 outlived its connection, the second peer's 0x03 would become its payload and
// the result would be WM_ZelKey 0x03 instead of the key switch.
TEST_F(ZelSocketTest, APartialMessageDoesNotOutliveItsConnection) {
    const PeerId first = Connected();
    sim.sockets.PeerSend(first, {0x10});
    Pump();
    sim.sockets.PeerClose(first);
    Pump();
    const PeerId second = sim.sockets.PeerConnect(5100);
    Pump();
    sim.sockets.PeerSend(second, {0x03, 0x20});
    Pump();
    EXPECT_EQ(MainMessages(), (std::vector<std::string>{"WM_ZelSwitch 0x20"}));
}

TEST_F(ZelSocketTest, AReadErrorIsLoggedAndTheConnectionStays) {
    const PeerId peer = Connected();
    // The error is made by hand: wParam names the socket, and lParam packs the event with its
    // error code, as WSAAsyncSelect notifications do. No data is involved, so what is tested is
    // the error branch alone.
    sim.kernel.PostWindowMessage(socket().sinkWindow, WM_CROSS_SOCKET, socket().handle,
                                 MakeSelectLParam(kFdRead, kWsaEnetdown));
    Pump();
    EXPECT_EQ(Events(), (Lines{"80000005 t2 10050 OnReceive"}));
    EXPECT_EQ(socket().state, SocketState::Connected);
    EXPECT_FALSE(sim.sockets.PeerClosedByService(peer));
    EXPECT_EQ(sim.sockets.RegisteredEvents(socket().handle), kFdAllEvents);  // registered again
    sim.sockets.PeerSend(peer, {0x10, 0x01});
    Pump();
    EXPECT_EQ(MainMessages(), (std::vector<std::string>{"WM_ZelKey 0x01"}));
}

// Listen on a connected socket reports success and makes no platform call at all, so a caller may
// repeat it without losing the peer.
TEST_F(ZelSocketTest, ListenWhileConnectedLeavesThePeerAlone) {
    const PeerId peer = Connected();
    const SocketHandle held = socket().handle;
    sim.kernel.ClearCalls();
    EXPECT_TRUE(socket().Listen(worker.port));
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(socket().handle, held);
    EXPECT_EQ(sim.kernel.CountCalls("Sockets."), 0u);
    EXPECT_FALSE(sim.sockets.PeerClosedByService(peer));
}

// A repeated Listen gives up the old socket and opens another, unlike the connected case. The log
// gets a second line, and one open socket shows that the first was closed.
TEST_F(ZelSocketTest, ListenWhileListeningReplacesTheListener) {
    Listen();
    const SocketHandle first = socket().handle;
    Listen();
    EXPECT_EQ(Events(), (Lines{"40000004 t4 5100", "40000004 t4 5100"}));
    EXPECT_NE(socket().handle, first);
    EXPECT_EQ(sim.sockets.OpenSockets(), 1u);
    EXPECT_TRUE(sim.sockets.Listening(5100));
}

// A failed Listen logs the port and error 10048 and returns false. The state still reads Listening
// while the handle is kInvalidSocket, so the state alone does not prove that a live listener
// exists.
TEST_F(ZelSocketTest, APortInUseIsLoggedAndLeavesNoListener) {
    sim.sockets.OccupyPort(5100);
    EXPECT_FALSE(socket().Listen(5100));
    EXPECT_EQ(Events(), (Lines{"c0000006 t2 5100 10048"}));
    EXPECT_EQ(socket().state, SocketState::Listening);
    EXPECT_EQ(socket().handle, kInvalidSocket);
    EXPECT_EQ(sim.sockets.OpenSockets(), 0u);
}

// An ordinary listen error is logged and its socket closed. A would-block result counts as success
// and returns true, but writes neither the failure line nor the usual 40000004 line.
TEST_F(ZelSocketTest, AListenFailureIsLoggedButWouldBlockIsNot) {
    sim.sockets.FailNext("listen", kWsaEnobufs);
    EXPECT_FALSE(socket().Listen(5100));
    EXPECT_EQ(Events(), (Lines{"c0000006 t2 5100 10055"}));
    EXPECT_EQ(sim.sockets.OpenSockets(), 0u);
    sim.eventLog.Clear();
    sim.sockets.FailNext("listen", kWsaEwouldblock);
    EXPECT_TRUE(socket().Listen(5100));
    EXPECT_TRUE(Events().empty());
}

// Ports are cut to 16 bits when bound, while the log keeps the number asked for: 70000 - 65536 =
// 4464. With port 0 the log says 0 and the real port has to be asked of the platform.
TEST_F(ZelSocketTest, PortZeroAndPortsAbove65535) {
    struct Case {
        int port;
        const char* logged;
        std::uint16_t bound;  // 0: the system's choice
    };
    const Case cases[] = {{0, "40000004 t4 0", 0}, {70000, "40000004 t4 70000", 4464}};
    for (const Case& c : cases) {
        sim.eventLog.Clear();
        socket().Close();
        // Closing and setting Idle by hand gives each port a fresh start instead of testing the
        // replacement of a listener.
        socket().state = SocketState::Idle;
        EXPECT_TRUE(socket().Listen(c.port));
        EXPECT_EQ(Events(), (Lines{c.logged}));
        const auto port = sim.sockets.ListeningPort();
        ASSERT_TRUE(port.has_value());
        if (c.bound == 0) {
            EXPECT_NE(*port, 0);
        } else {
            EXPECT_EQ(*port, c.bound);
        }
        EXPECT_NE(sim.sockets.PeerConnect(*port), sim::SimSockets::kNoPeer);
    }
}

// 513 is 0x0201, so the peer sees the type byte and then 01 02 00 00. The five bytes leave within
// the call; no pump is needed.
TEST_F(ZelSocketTest, SelectMessageReachesAConnectedPeer) {
    const PeerId peer = Connected();
    EXPECT_TRUE(socket().SendToPeer(BuildSelectMessage(513)));
    EXPECT_EQ(sim.sockets.PeerReceived(peer), (Bytes{0x10, 0x01, 0x02, 0x00, 0x00}));
}

// A listener is a valid socket but not a peer, so having a handle is not enough to send. The
// return value alone tells the caller that nothing went out.
TEST_F(ZelSocketTest, SelectMessageWithoutAPeerIsDroppedSilently) {
    EXPECT_FALSE(socket().SendToPeer(BuildSelectMessage(513)));  // no socket at all
    Listen();
    sim.eventLog.Clear();
    EXPECT_FALSE(socket().SendToPeer(BuildSelectMessage(513)));  // only the listener
    EXPECT_TRUE(Events().empty());
}

// The type byte is checked before the platform is called: no send is recorded, even though a peer
// is connected.
TEST_F(ZelSocketTest, OnlyType0x10IsSent) {
    Connected();
    sim.kernel.ClearCalls();
    EXPECT_FALSE(socket().SendToPeer(PeerSelectMessage{0x11, 1, 2, 3, 4}));
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.send"), 0u);
}

// With room for 3 of the 5 bytes, SendToPeer sends 10 01 02, keeps 03 04 and still returns true.
// Once the window opens, FD_WRITE sends the kept bytes. The final count of 10 is two whole
// messages, so a later notification does not repeat the rest.
TEST_F(ZelSocketTest, AShortSendKeepsTheRestForFdWrite) {
    const PeerId peer = Connected();
    sim.sockets.PeerSetWindow(peer, 3);
    EXPECT_TRUE(socket().SendToPeer(BuildSelectMessage(0x04030201)));
    EXPECT_EQ(sim.sockets.PeerReceived(peer), (Bytes{0x10, 0x01, 0x02}));
    EXPECT_EQ(socket().UnsentBytes(), 2u);
    sim.sockets.PeerOpenWindow(peer, 100);
    Pump();  // FD_WRITE
    EXPECT_EQ(sim.sockets.PeerReceived(peer), (Bytes{0x10, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_TRUE(socket().SendToPeer(BuildSelectMessage(7)));
    EXPECT_EQ(sim.sockets.PeerReceived(peer), (Bytes{0x10, 0x01, 0x02, 0x03, 0x04, 0x10, 0x07, 0x00, 0x00, 0x00}));
    Pump();
    EXPECT_EQ(sim.sockets.PeerReceived(peer).size(), 10u);  // nothing twice
}

// Room for 2 bytes leaves 3 of the first message waiting. Sending the second now would put its
// 0x10 inside the first message, so it is dropped whole. The return value is still true, which
// therefore does not promise delivery.
TEST_F(ZelSocketTest, WhileARestWaitsANewMessageIsDroppedNotInterleaved) {
    const PeerId peer = Connected();
    sim.sockets.PeerSetWindow(peer, 2);
    EXPECT_TRUE(socket().SendToPeer(BuildSelectMessage(0x04030201)));
    EXPECT_TRUE(socket().SendToPeer(BuildSelectMessage(0x08070605)));  // would block: dropped
    sim.sockets.PeerOpenWindow(peer, 100);
    Pump();
    EXPECT_EQ(sim.sockets.PeerReceived(peer), (Bytes{0x10, 0x01, 0x02, 0x03, 0x04}));
}

// One byte, 04, is waiting when the next message is sent. SendToPeer has to flush it first, or the
// peer would read the new 0x10 as the end of the old message. The FD_WRITE handled afterwards
// finds nothing left and adds no bytes.
TEST_F(ZelSocketTest, ARestIsSentBeforeTheNextMessageWhenRoomCameBack) {
    const PeerId peer = Connected();
    sim.sockets.PeerSetWindow(peer, 4);
    EXPECT_TRUE(socket().SendToPeer(BuildSelectMessage(0x04030201)));
    sim.sockets.PeerOpenWindow(peer, 100);  // FD_WRITE queued, not yet handled
    EXPECT_TRUE(socket().SendToPeer(BuildSelectMessage(9)));
    Pump();
    EXPECT_EQ(sim.sockets.PeerReceived(peer), (Bytes{0x10, 0x01, 0x02, 0x03, 0x04, 0x10, 0x09, 0x00, 0x00, 0x00}));
}

TEST_F(ZelSocketTest, ARestIsNotSentToTheNextPeer) {
    const PeerId first = Connected();
    sim.sockets.PeerSetWindow(first, 1);
    socket().SendToPeer(BuildSelectMessage(1));
    sim.sockets.PeerClose(first);
    Pump();
    const PeerId second = sim.sockets.PeerConnect(5100);
    sim.sockets.PeerSend(second, {0x00, 0x00});  // it talks: the peer
    Pump();
    EXPECT_EQ(socket().UnsentBytes(), 0u);
    EXPECT_TRUE(socket().SendToPeer(BuildSelectMessage(2)));
    EXPECT_EQ(sim.sockets.PeerReceived(second), (Bytes{0x10, 0x02, 0x00, 0x00, 0x00}));
}

// A real send error returns false and keeps nothing for FD_WRITE, in contrast to would-block.
// SendToPeer writes no log line itself.
TEST_F(ZelSocketTest, ASendErrorOtherThanWouldBlockFails) {
    Connected();
    sim.sockets.FailNext("send", kWsaEconnreset);
    EXPECT_FALSE(socket().SendToPeer(BuildSelectMessage(1)));
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(socket().UnsentBytes(), 0u);
}

struct AcceptFailure {
    const char* name;
    const char* call;  // the platform call that fails
    int after;         // calls of it that succeed first, counted from the FD_ACCEPT
    int error;
    const char* logged;
    bool listensAnew;  // else the listener, untouched, serves on
};

class AcceptFailureTest : public ZelSocketTest, public ::testing::WithParamInterface<AcceptFailure> {};

TEST_P(AcceptFailureTest, IsLoggedClosesTheConnectionAndListensAgain) {
    const AcceptFailure& c = GetParam();
    Listen();
    sim.eventLog.Clear();
    const PeerId peer = sim.sockets.PeerConnect(5100);
    sim.sockets.FailNext(c.call, c.error, 1, c.after);
    Pump();
    EXPECT_EQ(Events(), c.listensAnew ? (Lines{c.logged, "40000004 t4 5100"}) : Lines{c.logged});
    EXPECT_EQ(socket().state, SocketState::Listening);
    EXPECT_TRUE(sim.sockets.Listening(5100));
    EXPECT_EQ(sim.sockets.OpenSockets(), 1u);  // the listener only
    EXPECT_EQ(sim.sockets.Windows(), 1u);
    if (sim.sockets.PeerAccepted(peer)) {
        EXPECT_TRUE(sim.sockets.PeerClosedByService(peer));
    }
    // The next peer is served.
    const PeerId next = sim.sockets.PeerConnect(5100);
    sim.sockets.PeerSend(next, {0x00, 0x00});
    Pump();
    EXPECT_EQ(socket().state, SocketState::Connected);
    EXPECT_FALSE(sim.sockets.PeerClosedByService(next));
}

INSTANTIATE_TEST_SUITE_P(
    Accept, AcceptFailureTest,
    ::testing::Values(AcceptFailure{"accept", "accept", 0, kWsaEnobufs, "80000005 t2 10055 Accept", true},
                      AcceptFailure{"release", "WSAAsyncSelect", 0, kWsaEinval, "80000005 t2 10022 Accept", true},
                      AcceptFailure{"adopt", "WSAAsyncSelect", 1, kWsaEnetdown, "80000005 t2 10050 Accept", false}),
    [](const ::testing::TestParamInfo<AcceptFailure>& info) { return std::string(info.param.name); });

// An error carried by the accept notification itself replaces the listener, as the new handle
// shows. A peer refused by the filter, by contrast, leaves the listener in place.
TEST_F(ZelSocketTest, AnAcceptErrorNotificationListensAnew) {
    Listen();
    sim.eventLog.Clear();
    const SocketHandle listener = socket().handle;
    sim.kernel.PostWindowMessage(socket().sinkWindow, WM_CROSS_SOCKET, listener,
                                 MakeSelectLParam(kFdAccept, kWsaEconnaborted));
    Pump();
    EXPECT_EQ(Events(), (Lines{"80000005 t2 10053 OnAccept", "40000004 t4 5100"}));
    EXPECT_EQ(socket().state, SocketState::Listening);
    EXPECT_NE(socket().handle, listener);
}

TEST_F(ZelSocketTest, ConnectNotifications) {
    Listen();
    sim.eventLog.Clear();
    socket().OnConnect(kWsaEconnrefused);
    EXPECT_EQ(Events(), (Lines{"80000005 t2 10061 OnConnect", "40000004 t4 5100"}));
    EXPECT_EQ(socket().state, SocketState::Listening);
    const PeerId peer = sim.sockets.PeerConnect(5100, 0x0A000001);
    sim.sockets.PeerSend(peer, {0x00, 0x00});  // it talks: the socket holds it
    Pump();
    sim.eventLog.Clear();
    socket().OnConnect(0);
    EXPECT_EQ(Events(), (Lines{"40000003 t4 10.0.0.1"}));
    EXPECT_EQ(socket().state, SocketState::Connected);
    EXPECT_FALSE(sim.sockets.PeerClosedByService(peer));
}

TEST_F(ZelSocketTest, AnUnknownPeerAddressIsLoggedAsUnknown) {
    Listen();
    sim.eventLog.Clear();
    sim.sockets.PeerConnect(5100);
    sim.sockets.FailNext("getpeername", kWsaEnotconn);
    Pump();
    EXPECT_EQ(Events(), (Lines{"40000003 t4 unknown"}));
    EXPECT_EQ(socket().Candidates(), 1);
}

// A filter, the address that tries to connect, and whether it gets in.
struct FilterCase {
    const char* name;
    PeerFilter filter;
    std::uint32_t peer;
    bool admitted;
};

class PeerFilterTest : public ZelSocketTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(PeerFilterTest, OnlyTheConfiguredStationsMayConnect) {
    const FilterCase& c = GetParam();
    socket().SetPeerFilter(c.filter);
    Listen();
    sim.eventLog.Clear();
    const PeerId peer = sim.sockets.PeerConnect(5100, c.peer);
    Pump();
    if (c.admitted) {
        EXPECT_EQ(socket().Candidates(), 1);
        EXPECT_FALSE(sim.sockets.PeerClosedByService(peer));
        ASSERT_EQ(Events().size(), 1u);
        EXPECT_EQ(Events()[0].rfind("40000003 t4 ", 0), 0u);
    } else {
        // The connection is closed; the listener is the one that was there.
        const SocketHandle listener = socket().handle;
        EXPECT_EQ(Events(), (Lines{"80000005 t2 10013 Accept"}));
        EXPECT_EQ(socket().state, SocketState::Listening);
        EXPECT_TRUE(sim.sockets.PeerClosedByService(peer));
        EXPECT_EQ(sim.sockets.OpenSockets(), 1u);
        EXPECT_EQ(socket().handle, listener);
        EXPECT_EQ(sim.kernel.CountCalls("Sockets.listen"), 1u);
    }
}

// Address and filter are compared under the mask: 0xC0A800C8 and 0xC0A80101 with 0xFFFFFF00 give
// 0xC0A80000, a match, and 0xC0A80100, a refusal. A zero mask reduces both sides to 0 and admits
// any peer. Loopback gets no exception, and a default filter lets all peers in.
INSTANTIATE_TEST_SUITE_P(
    Filter, PeerFilterTest,
    ::testing::Values(FilterCase{"absent_any_peer", PeerFilter{}, 0x0A010203, true},
                      FilterCase{"host_match", PeerFilter{true, 0xC0A80007, 0xFFFFFFFF}, 0xC0A80007, true},
                      FilterCase{"host_other", PeerFilter{true, 0xC0A80007, 0xFFFFFFFF}, 0xC0A80008, false},
                      FilterCase{"host_loopback", PeerFilter{true, 0xC0A80007, 0xFFFFFFFF}, 0x7F000001, false},
                      FilterCase{"subnet_match", PeerFilter{true, 0xC0A80000, 0xFFFFFF00}, 0xC0A800C8, true},
                      FilterCase{"subnet_other", PeerFilter{true, 0xC0A80000, 0xFFFFFF00}, 0xC0A80101, false},
                      FilterCase{"mask_zero", PeerFilter{true, 0xC0A80007, 0}, 0x0A000001, true}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// A refused station costs nobody else anything: the allowed peer that
// connected right behind it, still in the listener's backlog, is served.
TEST_F(ZelSocketTest, ARefusedStationLeavesTheBacklogAlone) {
    socket().SetPeerFilter(PeerFilter{true, sim::SimSockets::kLoopback, 0xFFFFFFFF});
    Listen();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        sim.kernel.AdvanceMs(1000);  // each refusal in a second of its own, so each is logged
        worker.eventRate.Flush();
        sim.eventLog.Clear();
        const PeerId stranger = sim.sockets.PeerConnect(5100, 0x7F000002);
        const PeerId allowed = sim.sockets.PeerConnect(5100, sim::SimSockets::kLoopback);
        ASSERT_NE(stranger, sim::SimSockets::kNoPeer);
        ASSERT_NE(allowed, sim::SimSockets::kNoPeer);
        sim.sockets.PeerSend(allowed, {0x10, 0x3F, 0x10, 0xBF});
        Pump();
        EXPECT_TRUE(sim.sockets.PeerClosedByService(stranger));
        EXPECT_TRUE(sim.sockets.PeerAccepted(allowed));
        EXPECT_FALSE(sim.sockets.PeerClosedByService(allowed));
        EXPECT_EQ(socket().state, SocketState::Connected);
        EXPECT_EQ(MainMessages(), (Lines{"WM_ZelKey 0x3f", "WM_ZelKey 0xbf"}));
        EXPECT_EQ(Events(), (Lines{"80000005 t2 10013 Accept", "40000003 t4 127.0.0.1"}));
        sim.sockets.PeerClose(allowed);
        Pump();
        // Taken as the main loop takes them: the peer's backlog empties.
        Message drained;
        while (sim.kernel.TakeMessage(mainThread, drained, true)) service.HandleMessage(drained);
    }
}

// A storm of refused stations writes one line a second and the number
// left out, and every one of them is still closed at once.
TEST_F(ZelSocketTest, AStormOfRefusedStationsIsLoggedOnceASecond) {
    // With the clock held still, all 200 refusals fall within the same second, however long the
    // loop takes.
    sim.kernel.SetAutoAdvance(false);
    socket().SetPeerFilter(PeerFilter{true, 0xC0A80007, 0xFFFFFFFF});
    Listen();
    sim.eventLog.Clear();
    std::vector<PeerId> refused;
    for (int i = 0; i < 200; ++i) {
        refused.push_back(sim.sockets.PeerConnect(5100, 0x0A000000 + static_cast<std::uint32_t>(i)));
        // Pumping after each connection keeps the backlog of 5 from filling up, so each station
        // reaches the filter.
        Pump();
    }
    for (PeerId peer : refused) EXPECT_TRUE(sim.sockets.PeerClosedByService(peer));
    EXPECT_EQ(Events(), (Lines{"80000005 t2 10013 Accept"}));
    sim.kernel.AdvanceMs(1000);
    // The summary needs both the passing of the second and a Flush. Of 200 refusals one was
    // written, so it reports 199 and the id of the event left out.
    worker.eventRate.Flush();
    EXPECT_EQ(Events(), (Lines{"80000005 t2 10013 Accept", "80000020 t2 199 0x80000005"}));
    EXPECT_EQ(socket().state, SocketState::Listening);
}

// The second teardown must do nothing, because WSACleanup has to balance a successful WSAStartup
// and an extra call would upset the count.
TEST_F(ZelSocketTest, TeardownClosesTheSocketAndCleansUpOnce) {
    Connected();
    worker.TeardownSockets();
    worker.TeardownSockets();
    EXPECT_EQ(sim.sockets.OpenSockets(), 0u);
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.WSACleanup"), 1u);
    EXPECT_FALSE(WorkerTestView::SocketsStarted(worker));
}

// The constructor has already started the sockets, so both calls here change nothing. Teardown
// clears that state, and the next start calls WSAStartup once more. The count is compared with
// before because NetHarness makes a startup call of its own.
TEST_F(ZelSocketTest, StartSocketsRunsOnceUntilTeardown) {
    const std::size_t before = sim.kernel.CountCalls("Sockets.WSAStartup 0x101");  // the fixture's start
    worker.StartSockets();
    worker.StartSockets();
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.WSAStartup 0x101"), before);
    EXPECT_EQ(socket().owner, &worker);
    worker.TeardownSockets();
    worker.StartSockets();
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.WSAStartup 0x101"), before + 1);
}

}  // namespace
}  // namespace zel::test
