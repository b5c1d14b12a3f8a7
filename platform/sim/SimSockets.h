// Sim sockets: an in-memory TCP network on one host with scripted peers.
//
// The service side is the ISockets interface, with Windows Sockets rules:
// notifications are posted (through the kernel) to the registered window's
// thread one event at a time and re-enabled as WSAAsyncSelect re-enables
// them (FD_READ by recv, FD_ACCEPT by accept, FD_WRITE after a send that
// would block once the peer has room again, FD_CLOSE once); a registered
// socket is non-blocking; an accepted socket inherits the listener's
// registration. Error codes are Windows Sockets codes.
//
// The other side is scripted by the test: peers connect to a port, send
// segments, close or reset, take what the service sent, and can have a small
// receive window so that the service's sends are short or would block.
// Everything is thread-safe; every service-side call is recorded in the
// kernel's call log as "Sockets.<call> ...".
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Socket.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimSockets final : public ISockets {
public:
    using PeerId = std::uint32_t;
    static constexpr PeerId kNoPeer = 0;
    static constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order
    static constexpr std::size_t kUnlimited = ~std::size_t{0};

    explicit SimSockets(SimKernel& kernel) : kernel_(kernel) {}

    int WSAStartup(std::uint16_t version) override;
    int WSACleanup() override;
    int WSAGetLastError() override;
    void WSASetLastError(int error) override;
    SocketHandle socket(int family, int type, int protocol) override;
    int bind(SocketHandle s, const SockAddrIn& address) override;
    int listen(SocketHandle s, int backlog) override;
    SocketHandle accept(SocketHandle s, SockAddrIn* address) override;
    int recv(SocketHandle s, void* buffer, int length, int flags) override;
    int send(SocketHandle s, const void* buffer, int length, int flags) override;
    int shutdown(SocketHandle s, int how) override;
    int closesocket(SocketHandle s) override;
    int IoctlFionread(SocketHandle s, std::uint32_t* count) override;
    int getpeername(SocketHandle s, SockAddrIn* address) override;
    int IoctlKeepAliveVals(SocketHandle s, const TcpKeepAlive& values) override;
    int WSAAsyncSelect(SocketHandle s, WindowHandle window, MessageId message, long events) override;
    WindowClassAtom RegisterWindowClass(const char* className) override;
    WindowHandle CreateWindow(WindowClassAtom atom, const char* windowName) override;
    bool DestroyWindow(WindowHandle window) override;

    // ---- the scripted network (any thread)

    // A peer at `address` (IPv4, host order: 192.168.0.7 is 0xC0A80007)
    // connects to `port`. kNoPeer when refused: no listener there, or its
    // backlog is full.
    // `destination` is the service's address the peer connects to: a
    // listener bound to one address takes only connections to that one.
    PeerId PeerConnect(std::uint16_t port, std::uint32_t address = kLoopback, std::uint32_t destination = kLoopback);
    // The host's interfaces: 127.0.0.0/8 and the addresses added here. A bind
    // to any other address (but 0.0.0.0) fails with WSAEADDRNOTAVAIL.
    void AddLocalAddress(std::uint32_t address);
    // One segment from the peer. False when the connection is gone.
    bool PeerSend(PeerId peer, const std::vector<std::uint8_t>& segment);
    // The peer closes in order (FIN), or resets (RST, WSAECONNRESET).
    bool PeerClose(PeerId peer);
    bool PeerReset(PeerId peer);
    // Every byte the service has sent this peer, in order.
    std::vector<std::uint8_t> PeerReceived(PeerId peer) const;
    // Room the peer has for further bytes; kUnlimited by default. A send
    // takes at most this much; with none left it would block.
    void PeerSetWindow(PeerId peer, std::size_t bytes);
    // The peer has room again (`bytes` more); a send that would have blocked
    // earns FD_WRITE.
    void PeerOpenWindow(PeerId peer, std::size_t bytes);
    // Whether the peer's connection is waiting in a listener's backlog,
    // accepted, or ended by the service (closed or shut down).
    bool PeerPending(PeerId peer) const;
    bool PeerAccepted(PeerId peer) const;
    bool PeerClosedByService(PeerId peer) const;

    // Another process holds the port: bind fails with WSAEADDRINUSE.
    void OccupyPort(std::uint16_t port);
    // That process let the port go.
    void FreePort(std::uint16_t port);
    bool Listening(std::uint16_t port) const;
    // The port a socket is bound to (the chosen one after bind to port 0).
    std::optional<std::uint16_t> BoundPort(SocketHandle s) const;
    // The single listening port, if exactly one socket listens.
    std::optional<std::uint16_t> ListeningPort() const;

    // After `after` further calls of `call` that succeed, the next `count`
    // fail with `error` (a Windows Sockets code; ignored for the window
    // calls). `call` is the ISockets name: "socket", "bind", "listen",
    // "accept", "recv", "send", "IoctlFionread", "getpeername",
    // "WSAAsyncSelect", "RegisterWindowClass", "CreateWindow", "WSAStartup".
    void FailNext(std::string_view call, int error, int count = 1, int after = 0);

    std::size_t OpenSockets() const;
    std::size_t Windows() const;
    int StartupCount() const;
    bool NonBlocking(SocketHandle s) const;
    long RegisteredEvents(SocketHandle s) const;
    // The keep-alive last set on the socket (all zero when never set).
    TcpKeepAlive KeepAlive(SocketHandle s) const;

private:
    struct Registration {
        WindowHandle window;
        MessageId message = 0;
        long events = 0;
    };
    struct Sock {
        enum class Kind { Fresh, Listening, Connected } kind = Kind::Fresh;
        std::optional<std::uint16_t> port;  // bound port
        std::uint32_t boundAddress = 0;     // host order; 0: every address
        Registration registration;
        bool nonBlocking = false;
        // Re-enabling state: an event is posted only while its flag is set.
        bool readEnabled = true;
        bool acceptEnabled = true;
        bool writeRecorded = false;  // FD_WRITE is due (after accept, or room after a would-block)
        bool writeBlocked = false;   // a send would have blocked
        bool closeReported = false;
        bool sendShut = false;
        bool receiveShut = false;
        int backlog = 0;
        std::deque<PeerId> pending;  // listener: connections not yet accepted
        PeerId peer = kNoPeer;       // connected: the other end
        std::deque<std::uint8_t> inbox;
        bool peerClosed = false;
        int resetError = 0;  // the connection was reset: recv and send fail with it
        TcpKeepAlive keepAlive;
    };
    struct Peer {
        std::uint32_t address = kLoopback;
        std::uint16_t port = 0;
        std::uint16_t servicePort = 0;
        SocketHandle service = kInvalidSocket;  // the accepted socket
        bool pending = true;
        bool closedByService = false;
        bool gone = false;  // the peer closed or reset
        std::size_t window = kUnlimited;
        std::vector<std::uint8_t> received;
        std::vector<std::uint8_t> early;  // sent before the service accepted
    };

    Sock* Find(SocketHandle s);  // caller holds mutex_
    const Sock* Find(SocketHandle s) const;
    int Fail(int error);                                           // sets the error, returns kSocketError
    bool Injected(std::string_view call, int* error);              // caller holds mutex_
    void Post(SocketHandle s, Sock& sock, long event, int error);  // caller holds mutex_
    void Deliver(SocketHandle s, Sock& sock);                      // posts whatever is due; caller holds mutex_
    void EndConnection(Sock& sock);                                // the service side goes away; caller holds mutex_
    bool PortInUse(std::uint16_t port) const;                      // caller holds mutex_
    void Record(const std::string& call);

    SimKernel& kernel_;
    mutable std::mutex mutex_;
    std::map<SocketHandle, Sock> sockets_;
    std::map<PeerId, Peer> peers_;
    std::vector<std::uint16_t> occupied_;
    std::vector<std::uint32_t> localAddresses_;
    std::map<std::string, std::deque<std::optional<int>>, std::less<>> failures_;  // nullopt: succeeds
    std::map<std::uintptr_t, bool> windows_;
    int startups_ = 0;
    PeerId nextPeer_ = 1;
    std::uint16_t nextPeerPort_ = 40000;
    std::uint16_t nextEphemeral_ = 49152;
};

}  // namespace zel::sim
