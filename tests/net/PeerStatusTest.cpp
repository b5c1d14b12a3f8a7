// What the peer socket tells the status report (zelctl status): where it
// listens, who the peer is, and nothing of either once they are gone.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "link/ZelThread.h"
#include "net/ZelSocket.h"
#include "service/ZelService.h"
#include "tests/net/NetHarness.h"
#include "tests/support/WorkerTestView.h"

namespace zel::test {
namespace {

using PeerId = sim::SimSockets::PeerId;

// The latest listener and peer the socket reported.
class RecordedStatus final : public IStatusReport {
public:
    void DriverState(std::string_view, bool) override {}
    void PeerListening(std::string_view where) override { listening = where; }
    void PeerConnected(std::string_view from) override { connected = from; }
    void KeyPassed() override {}

    std::string listening = "never reported";
    std::string connected = "never reported";
};

class PeerStatusTest : public NetHarness {
protected:
    PeerStatusTest() : service(sim.platform), worker(sim.platform) {
        mainThread = sim.kernel.NewThreadId();
        sim.kernel.EnsureQueue(mainThread);
        service.mainThreadId.store(mainThread);
        worker.owner = &service;
        worker.port = 5100;
        worker.StartSockets();
        worker.socket.status = &status;
    }

    CZelSocket& socket() { return worker.socket; }
    int Pump() { return NetHarness::Pump(socket()); }
    // Listens, and a client at `address` connects and talks: the one peer.
    PeerId Connected(std::uint32_t address) {
        socket().Listen(worker.port);
        const PeerId peer = sim.sockets.PeerConnect(5100, address);
        Pump();
        EXPECT_EQ(status.connected, "") << "a station that has not talked is no peer yet";
        EXPECT_TRUE(sim.sockets.PeerSend(peer, {0x00, 0x00}));
        Pump();
        EXPECT_EQ(socket().state, SocketState::Connected);
        return peer;
    }

    RecordedStatus status;
    CZelService service;
    TestWorker worker;
    ThreadId mainThread = 0;
};

TEST_F(PeerStatusTest, TheListenerIsShownWithItsAddressAndPort) {
    struct Case {
        std::uint32_t listenAddress;
        const char* shown;
    };
    const Case cases[] = {{kInaddrAny, "0.0.0.0:5100"}, {sim::SimSockets::kLoopback, "127.0.0.1:5100"}};
    for (const Case& c : cases) {
        socket().SetListenAddress({c.listenAddress, false});
        EXPECT_TRUE(socket().Listen(worker.port));
        EXPECT_EQ(status.listening, c.shown);
        EXPECT_EQ(status.connected, "");
    }
}

TEST_F(PeerStatusTest, APortInUseOrAnUnusableAddressShowsNoListener) {
    socket().Listen(worker.port);
    ASSERT_EQ(status.listening, "0.0.0.0:5100");
    sim.sockets.OccupyPort(5200);
    EXPECT_FALSE(socket().Listen(5200));
    EXPECT_EQ(status.listening, "");
    socket().SetListenAddress({kInaddrAny, true});
    EXPECT_FALSE(socket().Listen(worker.port));
    EXPECT_EQ(status.listening, "");
}

TEST_F(PeerStatusTest, ThePeerReplacesTheListenerUntilItLeaves) {
    const PeerId peer = Connected(0x0A000007);
    EXPECT_EQ(status.listening, "") << "nobody else is listened for while a peer is there";
    EXPECT_TRUE(std::regex_match(status.connected, std::regex("10\\.0\\.0\\.7:[0-9]+"))) << status.connected;

    ASSERT_TRUE(sim.sockets.PeerClose(peer));
    Pump();
    EXPECT_EQ(status.connected, "");
    EXPECT_EQ(status.listening, "0.0.0.0:5100") << "listened for again at once";

    Connected(sim::SimSockets::kLoopback);
    worker.TeardownSockets();
    EXPECT_EQ(status.connected, "");
    EXPECT_EQ(status.listening, "");
}

}  // namespace
}  // namespace zel::test
