// Sockets: the order of the notifications for accept, read and close, a
// peer that closes with data still unread, and a bind to a port in use.
#include <string>

#include "tests/contract/Contract.h"

namespace zel::contract {
namespace {

// Drives a listener on the loopback address with a scripted peer and checks the socket
// notifications that reach a window. Listen registers the listener for accept, read and close, and
// an accepted socket takes over that registration. NextEvent then pulls the notices from the
// thread's queue, one at a time, and unpacks them. Accepted sockets are added to made by hand,
// because TearDown closes just what that list holds.
constexpr MessageId kSocketMessage = 0xC400;
// Version 2.2, with the major number in the low byte and the minor in the high byte.
constexpr std::uint16_t kWinsockVersion = 0x0202;
constexpr std::uint32_t kLoopback = 0x7F000001;

struct Event {
    SocketHandle socket = kInvalidSocket;
    long event = 0;
    int error = 0;
};

class Sockets : public Contract {
protected:
    void SetUp() override {
        // First, because the notifications are posted messages and need this thread's queue.
        MakeQueue();
        ASSERT_EQ(sockets().WSAStartup(kWinsockVersion), 0);
        // Counts across cases, giving ZelContractSink1, ZelContractSink2 and so on. TearDown
        // destroys the window but does not unregister its class, so a repeated name could clash.
        static int classes = 0;
        const std::string name = "ZelContractSink" + std::to_string(++classes);
        const WindowClassAtom atom = sockets().RegisterWindowClass(name.c_str());
        ASSERT_NE(atom, 0);
        window = sockets().CreateWindow(atom, "contract sink");
        ASSERT_NE(window, WindowHandle::Null());
    }
    // Undoes SetUp in reverse: sockets, then the window they notify, then WSACleanup. It also runs
    // after a failed SetUp, hence the test for a null window.
    void TearDown() override {
        for (const SocketHandle s : made) sockets().closesocket(s);
        if (window != WindowHandle::Null()) {
            EXPECT_TRUE(sockets().DestroyWindow(window));
        }
        EXPECT_EQ(sockets().WSACleanup(), 0);
    }
    ISockets& sockets() { return target->Sockets(); }

    SocketHandle NewSocket() {
        const SocketHandle s = sockets().socket(kAfInet, kSockStream, 0);
        EXPECT_NE(s, kInvalidSocket);
        // An invalid socket is handed back to the caller but not recorded, so TearDown never tries
        // to close it.
        if (s != kInvalidSocket) made.push_back(s);
        return s;
    }
    static SockAddrIn Loopback(std::uint16_t port) {
        SockAddrIn address;
        address.family = kAfInet;
        // Port and address are kept in network byte order. Port 0 stays 0 and asks the system to
        // choose a free port.
        address.port = HostToNet16(port);
        address.address = HostToNet32(kLoopback);
        return address;
    }
    // A listener on a loopback port the system chose, registered for every
    // event.
    SocketHandle Listen(std::uint16_t& port) {
        const SocketHandle s = NewSocket();
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_EQ(sockets().bind(s, Loopback(0)), 0);
        // Asked after the bind, since the port is not chosen before it.
        port = target->PortOf(s);
        EXPECT_NE(port, 0);
        EXPECT_EQ(sockets().listen(s, 4), 0);
        EXPECT_EQ(sockets().WSAAsyncSelect(s, window, kSocketMessage, kFdAccept | kFdRead | kFdClose), 0);
        return s;
    }
    void Forget(SocketHandle s) { std::erase(made, s); }
    // The next socket notification, skipping FD_WRITE (which Windows Sockets
    // posts for a connected socket whenever it can send).
    bool NextEvent(Event& event, std::uint32_t timeoutMs = 5000) {
        Message msg;
        // The timeout applies to each message, not to the whole call, so every skipped message
        // starts it again.
        while (NextMessage(msg, timeoutMs)) {
            if (msg.message != kSocketMessage) continue;
            EXPECT_EQ(msg.window, window);
            event.socket = static_cast<SocketHandle>(msg.wParam);
            // The low word of lParam is the event and the high word the error. For example,
            // 0x27460020 gives event 0x20, a close, with error 0x2746, which is 10054.
            event.event = static_cast<long>(msg.lParam & 0xFFFF);
            event.error = static_cast<int>((msg.lParam >> 16) & 0xFFFF);
            // The event has been filled in by now, so after a false return it may hold a skipped
            // FD_WRITE; use it only when the result is true.
            if (event.event == kFdWrite) continue;
            return true;
        }
        return false;
    }
    std::string ReadAll(SocketHandle s) {
        std::string got;
        char chunk[256];
        for (;;) {
            const int n = sockets().recv(s, chunk, sizeof chunk, 0);
            // Ends on 0, the end of the stream, as well as on an error. A socket registered with
            // WSAAsyncSelect does not block, so an empty one gives an error here and not a hang.
            if (n <= 0) return got;
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }

    WindowHandle window;
    std::vector<SocketHandle> made;  // closed at the end
};

TEST_F(Sockets, AcceptThenReadThenCloseArriveInThatOrder) {
    std::uint16_t port = 0;
    const SocketHandle listener = Listen(port);
    std::unique_ptr<Peer> peer = target->Connect(port);
    ASSERT_TRUE(peer);
    Event event;
    ASSERT_TRUE(NextEvent(event));
    EXPECT_EQ(event.socket, listener);
    EXPECT_EQ(event.event, kFdAccept);
    EXPECT_EQ(event.error, 0);
    SockAddrIn from;
    const SocketHandle accepted = sockets().accept(listener, &from);
    ASSERT_NE(accepted, kInvalidSocket);
    made.push_back(accepted);
    EXPECT_EQ(from.address, HostToNet32(kLoopback));

    ASSERT_TRUE(peer->Send({'a', 'b', 'c'}));
    ASSERT_TRUE(NextEvent(event));
    EXPECT_EQ(event.socket, accepted) << "the accepted socket has the listener's registration";
    EXPECT_EQ(event.event, kFdRead);
    char got[8] = {};
    EXPECT_EQ(sockets().recv(accepted, got, sizeof got, 0), 3);
    EXPECT_EQ(std::string(got, 3), "abc");

    peer->Close();
    ASSERT_TRUE(NextEvent(event));
    EXPECT_EQ(event.socket, accepted);
    EXPECT_EQ(event.event, kFdClose);
    EXPECT_EQ(event.error, 0) << "an orderly close";
    EXPECT_EQ(sockets().recv(accepted, got, sizeof got, 0), 0) << "the end of the stream";
    // A short timeout, since success here means waiting it out in full.
    EXPECT_FALSE(NextEvent(event, 50)) << "FD_CLOSE once, nothing after it";
}

TEST_F(Sockets, APeerThatClosesWithDataUnreadLeavesAllOfItToRead) {
    std::uint16_t port = 0;
    const SocketHandle listener = Listen(port);
    std::unique_ptr<Peer> peer = target->Connect(port);
    ASSERT_TRUE(peer);
    Event event;
    ASSERT_TRUE(NextEvent(event));
    ASSERT_EQ(event.event, kFdAccept);
    const SocketHandle accepted = sockets().accept(listener, nullptr);
    ASSERT_NE(accepted, kInvalidSocket);
    made.push_back(accepted);
    ASSERT_TRUE(peer->Send({'h', 'e', 'l', 'l', 'o'}));
    peer->Close();
    // Lets both the data and the close arrive before anything is read, which is the situation
    // under test.
    target->Threads().Sleep(50);

    std::string got;
    bool closed = false;
    // Either order of FD_READ and FD_CLOSE is accepted. The loop stops at the close, or when no
    // event comes within the timeout, and then closed stays false.
    while (!closed && NextEvent(event)) {
        ASSERT_EQ(event.socket, accepted);
        if (event.event == kFdRead) got += ReadAll(accepted);
        if (event.event == kFdClose) {
            EXPECT_EQ(event.error, 0);
            got += ReadAll(accepted);  // Windows Sockets may tell the close first
            closed = true;
        }
    }
    EXPECT_TRUE(closed) << "FD_CLOSE came";
    EXPECT_EQ(got, "hello");
}

TEST_F(Sockets, ARecvThatLeavesBytesEarnsAnotherRead) {
    std::uint16_t port = 0;
    const SocketHandle listener = Listen(port);
    std::unique_ptr<Peer> peer = target->Connect(port);
    ASSERT_TRUE(peer);
    Event event;
    ASSERT_TRUE(NextEvent(event));
    const SocketHandle accepted = sockets().accept(listener, nullptr);
    ASSERT_NE(accepted, kInvalidSocket);
    made.push_back(accepted);
    ASSERT_TRUE(peer->Send({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_TRUE(NextEvent(event));
    ASSERT_EQ(event.event, kFdRead);
    target->Threads().Sleep(20);  // all ten there
    std::uint32_t waiting = 0;
    // Confirms that all ten bytes have arrived; otherwise the second FD_READ could come from late
    // data and not from the bytes left over.
    ASSERT_EQ(sockets().IoctlFionread(accepted, &waiting), 0);
    EXPECT_EQ(waiting, 10u);
    char got[10];
    // Takes 4 of the 10 bytes and leaves 6. It is this recv that lets the next FD_READ be posted.
    ASSERT_EQ(sockets().recv(accepted, got, 4, 0), 4);
    ASSERT_TRUE(NextEvent(event)) << "FD_READ again while bytes remain";
    EXPECT_EQ(event.socket, accepted);
    EXPECT_EQ(event.event, kFdRead);
    EXPECT_EQ(sockets().recv(accepted, got + 4, 6, 0), 6);
    // The last byte sent has the value 9, so finding it at index 9 shows that the second recv went
    // on where the first stopped.
    EXPECT_EQ(got[9], 9);
    EXPECT_FALSE(NextEvent(event, 50)) << "nothing left, no further FD_READ";
}

TEST_F(Sockets, CancellingTheRegistrationStopsTheNotices) {
    std::uint16_t port = 0;
    const SocketHandle listener = Listen(port);
    std::unique_ptr<Peer> peer = target->Connect(port);
    ASSERT_TRUE(peer);
    Event event;
    ASSERT_TRUE(NextEvent(event));
    const SocketHandle accepted = sockets().accept(listener, nullptr);
    ASSERT_NE(accepted, kInvalidSocket);
    made.push_back(accepted);
    // An event mask of 0 cancels the registration that came from the listener.
    ASSERT_EQ(sockets().WSAAsyncSelect(accepted, window, kSocketMessage, 0), 0);
    // Cancelling does not take back messages already in the queue, so they are read off first; the
    // check below would otherwise count them.
    while (NextEvent(event, 20)) {
    }  // what was posted before the cancel
    ASSERT_TRUE(peer->Send({'x'}));
    peer->Close();
    EXPECT_FALSE(NextEvent(event, 100)) << "no FD_READ, no FD_CLOSE";
}

TEST_F(Sockets, BindingAPortInUseFailsWithAddressInUse) {
    std::uint16_t port = 0;
    Listen(port);
    const SocketHandle second = NewSocket();
    EXPECT_EQ(sockets().bind(second, Loopback(port)), kSocketError);
    // Read straight after the failed bind, because a later socket call may change the last error.
    EXPECT_EQ(sockets().WSAGetLastError(), kWsaEaddrinuse);
}

}  // namespace
}  // namespace zel::contract
