/*
 * Checks CBaseSocket against the simulated Winsock platform: which notification words reach which
 * handler, who holds the socket handle and its window at each moment, and what is left after a
 * failure. RecordingSocket turns handler calls into strings, so a test compares a whole sequence
 * at once. A simulated peer causes events, these wait as messages in the thread's queue, and Pump
 * delivers them to the socket; some tests skip the queue and call OnNotification directly.
 * Failures are injected with FailNext just before the call under test, and the simulator's call
 * record shows what reached the platform.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/BaseSocket.h"
#include "tests/net/NetHarness.h"

namespace zel::test {
namespace {

// Records each handler call as "<handler> <error>".
class RecordingSocket : public CBaseSocket {
public:
    using CBaseSocket::CBaseSocket;
    // The overrides only record and do not call the base class, so a test sees the dispatch alone
    // and no reaction to it.
    void OnReceive(int error) override { calls.push_back("OnReceive " + std::to_string(error)); }
    void OnSend(int error) override { calls.push_back("OnSend " + std::to_string(error)); }
    void OnOutOfBandData(int error) override { calls.push_back("OnOutOfBandData " + std::to_string(error)); }
    void OnAccept(int error) override { calls.push_back("OnAccept " + std::to_string(error)); }
    void OnConnect(int error) override { calls.push_back("OnConnect " + std::to_string(error)); }
    void OnClose(int error) override { calls.push_back("OnClose " + std::to_string(error)); }
    std::vector<std::string> calls;
};

// The helpers build on each other: OpenConnection needs OpenListener, and both leave a socket
// registered for all events, so that whatever a test triggers next shows up in the queue.
class BaseSocketTest : public NetHarness {
protected:
    // A listener on `port` registered for every event.
    void OpenListener(RecordingSocket& socket, unsigned port = 5100) {
        // Binding and listening are separate steps; registration already happens in the first,
        // before the socket listens.
        ASSERT_TRUE(socket.OpenBoundSocket(port, kSockStream, kFdAllEvents));
        ASSERT_NE(sim.sockets.listen(socket.handle, 5), kSocketError);
    }
    // A connection accepted into `into` (registered for every event) from a
    // peer at 127.0.0.1; the listener is closed again.
    sim::SimSockets::PeerId OpenConnection(RecordingSocket& into) {
        RecordingSocket listener(sim.sockets);
        OpenListener(listener);
        const auto peer = sim.sockets.PeerConnect(5100);
        Pump(listener);
        // The accepted socket passes through a plain temporary object: Accept fills it,
        // ReleaseSocket takes the handle out without closing it, and AdoptSocket registers it anew
        // with the window of `into`. From then on `into` alone owns the handle.
        CBaseSocket temporary(sim.sockets);
        EXPECT_TRUE(listener.Accept(temporary, nullptr, nullptr));
        listener.Close();
        const SocketHandle s = temporary.ReleaseSocket();
        EXPECT_TRUE(into.AdoptSocket(s, kFdAllEvents));
        // Without this pump and the clear after it, each test would find an OnSend in its recorded
        // calls that it did not cause.
        Pump(into);  // the FD_WRITE of the new registration
        into.calls.clear();
        return peer;
    }
};

TEST_F(BaseSocketTest, EachSingleEventReachesItsHandlerAndOtherWordsNone) {
    RecordingSocket socket(sim.sockets);
    OpenListener(socket);
    struct Case {
        long event;
        int error;
        const char* expected;  // null: no handler is called
    };
    // The low word of the lParam carries the event and the high word the error. A word that is not
    // exactly one known event bit reaches no handler: kFdRead | kFdWrite is dropped although each
    // bit alone is valid, and an error does not change that, as the 0xFFFF case shows. Reads
    // differ from the other events because a read without an error also depends on bytes waiting.
    const Case cases[] = {
        {kFdWrite, 0, "OnSend 0"},
        {kFdOob, 10054, "OnOutOfBandData 10054"},
        {kFdAccept, 0, "OnAccept 0"},
        {kFdConnect, 10061, "OnConnect 10061"},
        {kFdClose, 0, "OnClose 0"},
        {kFdClose, 0xFFFF, "OnClose 65535"},  // the error word is unsigned
        {0, 0, nullptr},
        {kFdRead | kFdWrite, 0, nullptr},
        {64, 0, nullptr},
        {0xFFFF, 10054, nullptr},
        {kFdRead, 0, nullptr},  // no bytes waiting and no error: dropped
        {kFdRead, 10053, "OnReceive 10053"},
    };
    for (const Case& c : cases) {
        socket.calls.clear();
        socket.OnNotification(MakeSelectLParam(c.event, c.error));
        if (c.expected == nullptr) {
            EXPECT_TRUE(socket.calls.empty()) << "event " << c.event;
        } else {
            EXPECT_EQ(socket.calls, std::vector<std::string>{c.expected}) << "event " << c.event;
        }
    }
}

TEST_F(BaseSocketTest, ReadWithBytesWaitingCallsOnReceive) {
    RecordingSocket socket(sim.sockets);
    const auto peer = OpenConnection(socket);
    ASSERT_TRUE(sim.sockets.PeerSend(peer, {0x10, 0x05}));
    // The two bytes are not read here; it is their presence that lets the read notification
    // through to the handler.
    EXPECT_EQ(Pump(socket), 1);
    EXPECT_EQ(socket.calls, std::vector<std::string>{"OnReceive 0"});
}

TEST_F(BaseSocketTest, ReadWhoseByteCountQueryFailsCallsOnReceiveWithThatError) {
    RecordingSocket socket(sim.sockets);
    OpenConnection(socket);
    // The notification itself carries error 0. The byte count query is made to fail with
    // kWsaEnetdown, 10050, and that code has to reach the handler instead of the read being
    // dropped as empty.
    sim.sockets.FailNext("IoctlFionread", kWsaEnetdown);
    socket.OnNotification(MakeSelectLParam(kFdRead, 0));
    EXPECT_EQ(socket.calls, std::vector<std::string>{"OnReceive 10050"});
}

TEST_F(BaseSocketTest, NotificationsArriveOneAtATimeThroughTheOwningThreadsQueue) {
    RecordingSocket socket(sim.sockets);
    OpenListener(socket);
    // Two peers connect, but nothing accepts the first, so the second adds no message. A handler
    // that does not accept would therefore see no further FD_ACCEPT.
    sim.sockets.PeerConnect(5100);
    sim.sockets.PeerConnect(5100);
    // One FD_ACCEPT until accept re-enables it.
    const std::vector<Message> queued = Queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].message, WM_CROSS_SOCKET);
    EXPECT_EQ(queued[0].window, socket.sinkWindow);
    EXPECT_EQ(queued[0].wParam, socket.handle);
    // The window belongs to the thread that opened the socket, which is why that same thread has
    // to pump the messages.
    EXPECT_EQ(sim.kernel.WindowThread(socket.sinkWindow), sim.kernel.CurrentThreadId());
    EXPECT_EQ(Pump(socket), 1);
    EXPECT_EQ(socket.calls, std::vector<std::string>{"OnAccept 0"});
}

TEST_F(BaseSocketTest, CancellingTheRegistrationStopsNotifications) {
    RecordingSocket socket(sim.sockets);
    OpenListener(socket);
    // An event mask of 0 cancels the registration; the peer that connects afterwards must leave no
    // message behind.
    ASSERT_NE(sim.sockets.WSAAsyncSelect(socket.handle, socket.sinkWindow, WM_CROSS_SOCKET, 0), kSocketError);
    sim.sockets.PeerConnect(5100);
    EXPECT_TRUE(Queued().empty());
}

TEST_F(BaseSocketTest, AReplacedSocketsNotificationsNeverReachTheNewOne) {
    RecordingSocket socket(sim.sockets);
    OpenListener(socket);
    sim.sockets.PeerConnect(5100);
    ASSERT_EQ(Queued().size(), 1u);  // FD_ACCEPT for the first listener, still queued
    // The queued message still names the first listener's window and handle. After the socket is
    // reopened in the same object it must match neither, or the new listener would report a
    // connection it does not have.
    socket.Close();
    OpenListener(socket);
    EXPECT_EQ(Pump(socket), 0);
    EXPECT_TRUE(socket.calls.empty());
}

TEST_F(BaseSocketTest, ARegisteredSocketIsNonBlocking) {
    RecordingSocket plain(sim.sockets);
    ASSERT_TRUE(plain.OpenSocket(kSockStream, 0, 0, kAfInet));
    // Registration with WSAAsyncSelect switches a socket to non-blocking mode by itself; with an
    // event mask of 0 the socket stays blocking.
    EXPECT_FALSE(sim.sockets.NonBlocking(plain.handle));
    RecordingSocket registered(sim.sockets);
    ASSERT_TRUE(registered.OpenSocket(kSockStream, kFdAllEvents, 0, kAfInet));
    EXPECT_TRUE(sim.sockets.NonBlocking(registered.handle));
    EXPECT_EQ(sim.sockets.RegisteredEvents(registered.handle), kFdAllEvents);
}

TEST_F(BaseSocketTest, CloseAndDestructionOfAnEmptyObjectMakeNoCall) {
    {
        RecordingSocket socket(sim.sockets);
        // The record is cleared after construction because the constructor may register the window
        // class. The second check, outside the block, covers the destructor.
        sim.kernel.ClearCalls();
        socket.Close();
        EXPECT_EQ(sim.kernel.CountCalls("Sockets."), 0u);
    }
    EXPECT_EQ(sim.kernel.CountCalls("Sockets."), 0u);
}

TEST_F(BaseSocketTest, CloseShutsDownClosesAndDestroysTheWindow) {
    RecordingSocket socket(sim.sockets);
    ASSERT_TRUE(socket.OpenSocket(kSockStream, kFdAllEvents, 0, kAfInet));
    // Close resets sinkWindow, so the handle is kept here to ask the platform afterwards whether
    // the window is really gone; thread 0 means that it is.
    const WindowHandle window = socket.sinkWindow;
    socket.Close();
    EXPECT_EQ(socket.handle, kInvalidSocket);
    EXPECT_EQ(socket.sinkWindow, WindowHandle::Null());
    EXPECT_EQ(sim.kernel.WindowThread(window), 0u);
    EXPECT_EQ(sim.sockets.OpenSockets(), 0u);
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.shutdown"), 1u);
}

TEST_F(BaseSocketTest, DestructionClosesAHeldSocket) {
    {
        RecordingSocket socket(sim.sockets);
        ASSERT_TRUE(socket.OpenSocket(kSockStream, kFdAllEvents, 0, kAfInet));
    }
    EXPECT_EQ(sim.sockets.OpenSockets(), 0u);
    EXPECT_EQ(sim.sockets.Windows(), 0u);
}

TEST_F(BaseSocketTest, AFailedAcceptLeavesTheTargetAsItWas) {
    RecordingSocket listener(sim.sockets);
    OpenListener(listener);
    CBaseSocket target(sim.sockets);
    // The listener is non-blocking, so an accept with nobody waiting fails at once with
    // kWsaEwouldblock. The target must gain neither a handle nor a window from the attempt.
    EXPECT_FALSE(listener.Accept(target, nullptr, nullptr));  // nothing pending
    EXPECT_EQ(sim.sockets.WSAGetLastError(), kWsaEwouldblock);
    EXPECT_EQ(target.handle, kInvalidSocket);
    EXPECT_EQ(target.sinkWindow, WindowHandle::Null());
}

TEST_F(BaseSocketTest, AnAcceptedSocketGetsAWindowButNoRegistrationOfItsOwn) {
    RecordingSocket listener(sim.sockets);
    OpenListener(listener);
    sim.sockets.PeerConnect(5100, 0xC0A80007);
    CBaseSocket target(sim.sockets);
    // Counted before the accept, as opening the listener has already registered once. An unchanged
    // count afterwards shows that Accept made no registration call for the target.
    const std::size_t selects = sim.kernel.CountCalls("Sockets.WSAAsyncSelect");
    SockAddrIn address;
    int length = 0;
    ASSERT_TRUE(listener.Accept(target, &address, &length));
    EXPECT_EQ(length, 16);
    EXPECT_EQ(address.address, HostToNet32(0xC0A80007));
    EXPECT_NE(target.handle, kInvalidSocket);
    EXPECT_NE(target.sinkWindow, WindowHandle::Null());
    EXPECT_NE(target.sinkWindow, listener.sinkWindow);
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.WSAAsyncSelect"), selects);
}

TEST_F(BaseSocketTest, ReleaseWhoseCancelFailsKeepsTheSocket) {
    RecordingSocket socket(sim.sockets);
    ASSERT_TRUE(socket.OpenSocket(kSockStream, kFdAllEvents, 0, kAfInet));
    const SocketHandle held = socket.handle;
    const WindowHandle window = socket.sinkWindow;
    // ReleaseSocket has to cancel the registration before it gives the handle away. When that
    // fails it returns kInvalidSocket and keeps both handle and window, so the object still owns
    // the socket and can close it later.
    sim.sockets.FailNext("WSAAsyncSelect", kWsaEnotsock);
    EXPECT_EQ(socket.ReleaseSocket(), kInvalidSocket);
    EXPECT_EQ(socket.handle, held);
    EXPECT_EQ(socket.sinkWindow, window);
}

TEST_F(BaseSocketTest, ReleaseHandsTheOpenSocketOver) {
    RecordingSocket socket(sim.sockets);
    ASSERT_TRUE(socket.OpenSocket(kSockStream, kFdAllEvents, 0, kAfInet));
    const SocketHandle held = socket.handle;
    EXPECT_EQ(socket.ReleaseSocket(), held);
    EXPECT_EQ(socket.handle, kInvalidSocket);
    EXPECT_EQ(socket.sinkWindow, WindowHandle::Null());
    // The window goes but the socket stays open with no events registered. The caller owns it now,
    // hence the explicit closesocket at the end.
    EXPECT_EQ(sim.sockets.OpenSockets(), 1u);
    EXPECT_EQ(sim.sockets.RegisteredEvents(held), 0);
    sim.sockets.closesocket(held);
}

TEST_F(BaseSocketTest, BindingAPortInUseFailsWithTheErrorKeptAndNothingHeld) {
    sim.sockets.OccupyPort(5100);
    RecordingSocket socket(sim.sockets);
    EXPECT_FALSE(socket.OpenBoundSocket(5100, kSockStream, kFdAllEvents));
    // Cleaning up after the failed bind must not overwrite the last error, since the caller reads
    // the reason from there.
    EXPECT_EQ(sim.sockets.WSAGetLastError(), kWsaEaddrinuse);
    EXPECT_EQ(socket.handle, kInvalidSocket);
    EXPECT_EQ(socket.sinkWindow, WindowHandle::Null());
    EXPECT_EQ(sim.sockets.OpenSockets(), 0u);
}

TEST_F(BaseSocketTest, BindsTheWildcardAddressAndTheLow16BitsOfThePort) {
    struct Case {
        unsigned port;
        const char* recorded;  // the bind the platform saw
    };
    // The port is cut to 16 bits: 70000 - 65536 = 4464, and 0x10000 becomes 0, which asks the
    // system for a free port.
    const Case cases[] = {{5100, "0.0.0.0:5100"}, {70000, "0.0.0.0:4464"}, {0x10000, "0.0.0.0:0"}};
    for (const Case& c : cases) {
        RecordingSocket socket(sim.sockets);
        sim.kernel.ClearCalls();
        ASSERT_TRUE(socket.OpenBoundSocket(c.port, kSockStream, 0));
        bool seen = false;
        for (const std::string& call : sim.kernel.Calls()) {
            // Finding the text at position 0 makes this a prefix test; should there be several
            // binds, the last one decides.
            if (call.rfind("Sockets.bind ", 0) == 0) seen = call.find(c.recorded) != std::string::npos;
        }
        EXPECT_TRUE(seen) << c.port;
    }
}

TEST_F(BaseSocketTest, PortZeroLetsTheSystemChoose) {
    RecordingSocket socket(sim.sockets);
    ASSERT_TRUE(socket.OpenBoundSocket(0, kSockStream, 0));
    const auto port = sim.sockets.BoundPort(socket.handle);
    ASSERT_TRUE(port.has_value());
    EXPECT_NE(*port, 0);
}

TEST_F(BaseSocketTest, AFailedWindowShowsUpWhenTheRegistrationFails) {
    RecordingSocket socket(sim.sockets);
    // The window failure is not reported by itself: the socket is created, and the registration
    // then fails for want of a window. Unlike a failed OpenBoundSocket, this leaves the handle in
    // the object.
    sim.sockets.FailNext("CreateWindow", 0);
    EXPECT_FALSE(socket.OpenSocket(kSockStream, kFdAllEvents, 0, kAfInet));
    EXPECT_NE(socket.handle, kInvalidSocket);  // left for the caller's Close
    socket.Close();
    EXPECT_EQ(sim.sockets.OpenSockets(), 0u);
}

TEST_F(BaseSocketTest, MessagesOfAnotherWindowOrHandleAreNotNotifications) {
    RecordingSocket socket(sim.sockets);
    ASSERT_TRUE(socket.OpenSocket(kSockStream, kFdAllEvents, 0, kAfInet));
    // Each variation below changes one field of a matching message, which shows that window,
    // message id and handle all have to agree.
    const Message own{socket.sinkWindow, WM_CROSS_SOCKET, socket.handle, MakeSelectLParam(kFdRead, 0)};
    EXPECT_TRUE(socket.IsNotification(own));
    Message other = own;
    other.wParam = socket.handle + 1;
    EXPECT_FALSE(socket.IsNotification(other));
    other = own;
    other.window = WindowHandle(socket.sinkWindow.value + 1);
    EXPECT_FALSE(socket.IsNotification(other));
    other = own;
    other.message = WM_Listen;
    EXPECT_FALSE(socket.IsNotification(other));
    RecordingSocket empty(sim.sockets);
    // An empty object's own null window and invalid handle equal the fields of this message, so a
    // plain comparison would accept it; holding no socket has to rule it out.
    EXPECT_FALSE(empty.IsNotification(Message{WindowHandle::Null(), WM_CROSS_SOCKET, kInvalidSocket, 0}));
}

// The class is registered once per process, so this runs in a process of
// its own: a failed first registration is retried by the next construction.
TEST(BaseSocketClass, RegisteredOnceAndRetriedAfterAFailure) {
    // The threadsafe style runs the test program afresh for the child, so class registrations made
    // by earlier tests in this process do not exist there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            sim::SimPlatform sim;
            RegisterServiceMessages(sim.queue);
            Message created;
            sim.queue.PeekMessage(created, kPmNoRemove);
            sim.sockets.WSAStartup(0x0101);
            sim.sockets.FailNext("RegisterWindowClass", 0);
            bool ok = true;
            auto check = [&ok](bool condition, const char* what) {
                // A failed expectation in the child would not count in the parent, so the checks
                // print their text and clear a flag that becomes the exit code. The flush before
                // _Exit matters because _Exit does not flush streams itself.
                if (!condition) {
                    std::fprintf(stderr, "failed: %s\n", what);
                    ok = false;
                }
            };
            CBaseSocket first(sim.sockets);
            check(CBaseSocket::ClassAtom() == 0, "the failed registration leaves the atom 0");
            check(!first.OpenSocket(kSockStream, kFdAllEvents, 0, kAfInet), "no window without the class");
            first.Close();
            CBaseSocket second(sim.sockets);
            CBaseSocket third(sim.sockets);
            check(CBaseSocket::ClassAtom() != 0, "the second construction registers");
            check(sim.kernel.CountCalls("Sockets.RegisterWindowClass") == 2, "registered once after the failure");
            check(first.OpenSocket(kSockStream, kFdAllEvents, 0, kAfInet), "every object uses the class");
            std::fflush(stderr);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zel::test
