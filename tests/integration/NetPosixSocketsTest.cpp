// The peer server over the real Linux sockets: loopback TCP clients against
// CZelSocket, with notifications from epoll served by the test thread's waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/Messages.h"
#include "link/ZelThread.h"
#include "net/PeerProtocol.h"
#include "net/ZelSocket.h"
#include "platform/posix/PosixLoop.h"
#include "platform/posix/PosixMessageQueue.h"
#include "platform/posix/PosixSocketErrors.h"
#include "platform/posix/PosixSockets.h"
#include "platform/posix/PosixTimers.h"
#include "platform/sim/SimPlatform.h"
#include "service/ZelService.h"
#include "tests/support/Loopback.h"
#include "tests/support/SimEventLines.h"
#include "tests/support/WorkerTestView.h"

namespace zel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// Waits for loopback traffic are bounded so that a fault fails the test
// instead of hanging it; no result depends on how long anything takes.
constexpr auto kPatience = std::chrono::seconds(10);

// A loopback client on plain POSIX sockets.
class Client {
public:
    ~Client() { Close(); }
    bool Connect(std::uint16_t port) {
        Close();
        fd_ = ConnectLoopback(port, /*noDelay=*/true);
        if (fd_ >= 0) return true;
        error_ = errno;
        return false;
    }
    int Error() const { return error_; }
    void Send(const Bytes& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Reads what is there within the patience; an empty result means none came.
    Bytes Read(std::size_t atLeast) {
        Bytes out;
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (out.size() < atLeast && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::uint8_t buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    // True once the service has closed the connection.
    bool SeesClose() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return false;
        std::uint8_t byte;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }
    void Reset() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

class PosixPeerServer : public ::testing::Test {
protected:
    PosixPeerServer()
        : queue(timers),
          platform{sim.threads,  queue,        timers,       sim.devices,   sockets,   sim.input,
                   sim.keyboard, sim.settings, sim.eventLog, sim.processes, sim.clock, sim.serviceManager},
          service(platform),
          worker(platform) {
        RegisterServiceMessages(queue);
        Message created;
        queue.PeekMessage(created, kPmNoRemove);
        // The test thread is the worker thread and the main thread at once.
        service.mainThreadId.store(posix::CurrentThreadId());
        worker.owner = &service;
        worker.port = FreeLoopbackPort();
        worker.StartSockets();
    }

    CZelSocket& socket() { return worker.socket; }
    std::uint16_t Port() const { return static_cast<std::uint16_t>(worker.port); }
    std::string PortText() const { return std::to_string(worker.port); }

    // Serves the thread's waits and messages until `done` holds.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            queue.MsgWaitForMultipleObjectsEx(0, nullptr, 20, kQsAllInput, 0);
            Message msg;
            while (queue.PeekMessage(msg, kPmRemove)) {
                if (socket().RouteNotification(msg)) {
                    continue;
                }
                if (msg.message == WM_ZelKey || msg.message == WM_ZelSwitch) {
                    char text[32];
                    std::snprintf(text, sizeof text, "%s 0x%02x", msg.message == WM_ZelKey ? "key" : "switch",
                                  static_cast<unsigned>(msg.wParam));
                    posted.push_back(text);
                }
            }
        }
        return true;
    }
    Lines Events() const { return EventLines(sim.eventLog); }
    bool Logged(std::size_t count) {
        return PumpUntil([&] { return sim.eventLog.Entries().size() >= count; });
    }
    // Listens and accepts `client`, which talks (a message the service
    // discards) and so is the peer, forgetting the events so far.
    void Connect(Client& client) {
        ASSERT_TRUE(socket().Listen(worker.port));
        ASSERT_TRUE(client.Connect(Port()));
        client.Send({0x00, 0x00});
        ASSERT_TRUE(PumpUntil([&] { return socket().state == SocketState::Connected; }));
        sim.eventLog.Clear();
    }

    sim::SimPlatform sim;
    posix::PosixTimers timers;
    posix::PosixMessageQueue queue;
    posix::PosixSockets sockets;
    Platform platform;
    CZelService service;
    TestWorker worker;
    Lines posted;
};

TEST_F(PosixPeerServer, ListensAcceptsAndNamesThePeer) {
    ASSERT_TRUE(socket().Listen(worker.port));
    EXPECT_EQ(Events(), (Lines{"40000004 t4 " + PortText()}));
    const int fd = sockets.DescriptorOf(socket().handle);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // registered, so non-blocking
    Client client;
    ASSERT_TRUE(client.Connect(Port()));
    ASSERT_TRUE(Logged(2));
    EXPECT_EQ(Events()[1], "40000003 t4 127.0.0.1");
    // It waits beside the listener until its first whole message.
    EXPECT_EQ(socket().state, SocketState::Listening);
    EXPECT_EQ(socket().Candidates(), 1);
    EXPECT_EQ(sockets.OpenSockets(), 2u);
    client.Send({0x00, 0x00});
    ASSERT_TRUE(PumpUntil([&] { return socket().state == SocketState::Connected; }));
    EXPECT_EQ(sockets.OpenSockets(), 1u);
}

TEST_F(PosixPeerServer, ASecondClientIsRefusedWhileTheFirstIsConnected) {
    Client first;
    Connect(first);
    Client second;
    EXPECT_FALSE(second.Connect(Port()));
    EXPECT_EQ(second.Error(), ECONNREFUSED);
}

TEST_F(PosixPeerServer, KeysAndKeySwitchReachTheMainThread) {
    Client client;
    Connect(client);
    client.Send({0x10, 0x3F, 0x10, 0xBF, 0x03, 0x20});
    ASSERT_TRUE(PumpUntil([&] { return posted.size() >= 3; }));
    EXPECT_EQ(posted, (Lines{"key 0x3f", "key 0xbf", "switch 0x20"}));
    EXPECT_EQ(worker.lastKeySwitch.load(), 0x20);
}

TEST_F(PosixPeerServer, APayloadInALaterSegmentCompletesTheMessage) {
    Client client;
    Connect(client);
    client.Send({0x10});
    // Wait until the service has taken the type byte out of the socket.
    const int fd = sockets.DescriptorOf(socket().handle);
    ASSERT_TRUE(PumpUntil([&] {
        int waiting = -1;
        ::ioctl(fd, FIONREAD, &waiting);
        return waiting == 0;
    }));
    client.Send({0x3F});
    ASSERT_TRUE(PumpUntil([&] { return !posted.empty(); }));
    EXPECT_EQ(posted, (Lines{"key 0x3f"}));
}

TEST_F(PosixPeerServer, APeerClosingOrResettingIsLoggedAndTheServerListensAgain) {
    struct Case {
        const char* name;
        bool reset;
        const char* error;
    };
    const Case cases[] = {{"orderly", false, "0"}, {"reset", true, "10054"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        Connect(client);
        if (c.reset) {
            client.Reset();
        } else {
            client.Close();
        }
        ASSERT_TRUE(Logged(2));
        EXPECT_EQ(Events(), (Lines{std::string("80000005 t2 ") + c.error + " OnClose", "40000004 t4 " + PortText()}));
        EXPECT_EQ(socket().state, SocketState::Listening);
        sim.eventLog.Clear();
        socket().Close();
        socket().state = SocketState::Idle;
    }
}

TEST_F(PosixPeerServer, DataBeforeTheCloseIsStillRead) {
    Client client;
    Connect(client);
    client.Send({0x10, 0x01, 0x10, 0x02});
    client.Close();
    ASSERT_TRUE(Logged(2));
    // Then the keys it left down are let up.
    EXPECT_EQ(posted, (Lines{"key 0x01", "key 0x02", "key 0x81", "key 0x82"}));
    EXPECT_EQ(Events()[0], "80000005 t2 0 OnClose");
}

TEST_F(PosixPeerServer, APortInUseIsLoggedWithWsaeaddrinuse) {
    // A real listener of another owner on the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_FALSE(socket().Listen(worker.port));
    EXPECT_EQ(Events(), (Lines{"c0000006 t2 " + PortText() + " 10048"}));
    EXPECT_EQ(sockets.OpenSockets(), 0u);
    ::close(fd);
}

TEST_F(PosixPeerServer, ASelectMessageReachesTheClient) {
    Client client;
    Connect(client);
    EXPECT_TRUE(socket().SendToPeer(BuildSelectMessage(513)));
    EXPECT_EQ(client.Read(5), (Bytes{0x10, 0x01, 0x02, 0x00, 0x00}));
}

TEST_F(PosixPeerServer, AFullSocketNeverSendsAMessageTwiceOrOutOfOrder) {
    Client client;
    const int small = 4096;
    Connect(client);
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const int fd = sockets.DescriptorOf(socket().handle);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Send until the socket is full, then some more that are dropped whole.
    std::uint32_t sequence = 0;
    int sent = 0;
    while (socket().UnsentBytes() == 0 && sent < 1000000) {
        ASSERT_TRUE(socket().SendToPeer(BuildSelectMessage(++sequence)));
        ++sent;
    }
    ASSERT_GT(socket().UnsentBytes(), 0u) << "the socket never filled";
    for (int i = 0; i < 10; ++i) socket().SendToPeer(BuildSelectMessage(++sequence));
    // The client drains; FD_WRITE sends the rest. The service having handed
    // everything to the system says nothing about what has arrived yet, so
    // the client reads until every message up to the short send is there.
    Bytes received;
    EXPECT_TRUE(PumpUntil([&] {
        pollfd p{client.Fd(), POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            std::uint8_t buffer[65536];
            const ssize_t got = ::recv(client.Fd(), buffer, sizeof buffer, 0);
            if (got <= 0) break;
            received.insert(received.end(), buffer, buffer + got);
        }
        return socket().UnsentBytes() == 0 && received.size() % 5 == 0 &&
               received.size() / 5 >= static_cast<std::size_t>(sent);
    })) << "received "
        << received.size() << " bytes for " << sent << " messages";
    std::uint32_t last = 0;
    for (std::size_t at = 0; at < received.size(); at += 5) {
        ASSERT_EQ(received[at], 0x10) << "message " << at / 5;
        const std::uint32_t value = received[at + 1] | received[at + 2] << 8 | received[at + 3] << 16 |
                                    static_cast<std::uint32_t>(received[at + 4]) << 24;
        ASSERT_GT(value, last) << "message " << at / 5;
        last = value;
    }
    EXPECT_GE(received.size() / 5, static_cast<std::size_t>(sent));  // everything up to the short send
}

TEST_F(PosixPeerServer, AStationOutsideThePeerAddressIsRefused) {
    socket().SetPeerFilter(PeerFilter{true, 0xC0A80007, 0xFFFFFFFF});
    ASSERT_TRUE(socket().Listen(worker.port));
    sim.eventLog.Clear();
    Client client;
    ASSERT_TRUE(client.Connect(Port()));  // the stack completes the handshake before the service sees it
    ASSERT_TRUE(Logged(1));
    EXPECT_TRUE(client.SeesClose());
    EXPECT_EQ(Events(), (Lines{"80000005 t2 10013 Accept"}));  // the listener stays: no new one
    EXPECT_EQ(socket().state, SocketState::Listening);
}

TEST(PosixSocketErrors, ErrnoValuesBecomeWindowsSocketsCodes) {
    struct Case {
        int errnoValue;
        int wsa;
    };
    const Case cases[] = {{0, 0},
                          {EADDRINUSE, 10048},
                          {ECONNRESET, 10054},
                          {EWOULDBLOCK, 10035},
                          {EAGAIN, 10035},
                          {ECONNREFUSED, 10061},
                          {ECONNABORTED, 10053},
                          {ENOTCONN, 10057},
                          {EACCES, 10013},
                          {EINVAL, 10022},
                          {EADDRNOTAVAIL, 10049},
                          {ENETUNREACH, 10051},
                          {ETIMEDOUT, 10060},
                          {EMFILE, 10024},
                          {EPIPE, 10058},
                          {ENOENT, 10022}};  // no counterpart
    for (const Case& c : cases) EXPECT_EQ(posix::WsaErrorFromErrno(c.errnoValue), c.wsa) << "errno " << c.errnoValue;
}

}  // namespace
}  // namespace zel::test
