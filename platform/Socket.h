// Sockets with window-message notification (Windows Sockets 1.1 with
// WSAAsyncSelect) and the hidden windows that receive the notifications.
//
// Notification contract, on every platform: per socket registered with
// WSAAsyncSelect, the events FD_READ, FD_WRITE, FD_OOB, FD_ACCEPT, FD_CONNECT
// and FD_CLOSE with their error codes are posted one at a time as the given
// message to the queue of the thread that created the window (wParam = the
// socket handle, lParam = event in the low 16 bits, error in the high 16).
// FD_READ is posted again after a recv while bytes remain; cancelling the
// registration (events 0) stops them; a registered socket is non-blocking.
// Error codes are Windows Sockets codes on every platform.
#pragma once

#include <bit>

#include "platform/Types.h"

namespace zel {

inline constexpr int kAfInet = 2;      // AF_INET
inline constexpr int kSockStream = 1;  // SOCK_STREAM
inline constexpr int kSdBoth = 2;      // SD_BOTH
inline constexpr std::uint32_t kInaddrAny = 0;

inline constexpr long kFdRead = 0x01;
inline constexpr long kFdWrite = 0x02;
inline constexpr long kFdOob = 0x04;
inline constexpr long kFdAccept = 0x08;
inline constexpr long kFdConnect = 0x10;
inline constexpr long kFdClose = 0x20;
inline constexpr long kFdAllEvents = 63;

inline constexpr int kWsaEintr = 10004;
inline constexpr int kWsaEbadf = 10009;
inline constexpr int kWsaEacces = 10013;
inline constexpr int kWsaEfault = 10014;
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaEmfile = 10024;
inline constexpr int kWsaEwouldblock = 10035;
inline constexpr int kWsaEinprogress = 10036;
inline constexpr int kWsaEnotsock = 10038;
inline constexpr int kWsaEmsgsize = 10040;
inline constexpr int kWsaEafnosupport = 10047;
inline constexpr int kWsaEaddrinuse = 10048;
inline constexpr int kWsaEaddrnotavail = 10049;
inline constexpr int kWsaEnetdown = 10050;
inline constexpr int kWsaEnetunreach = 10051;
inline constexpr int kWsaEconnaborted = 10053;
inline constexpr int kWsaEconnreset = 10054;
inline constexpr int kWsaEnobufs = 10055;
inline constexpr int kWsaEnotconn = 10057;
inline constexpr int kWsaEshutdown = 10058;
inline constexpr int kWsaEtimedout = 10060;
inline constexpr int kWsaEconnrefused = 10061;
inline constexpr int kWsaNotinitialised = 10093;

// sockaddr_in: port and address in network byte order, as on the wire.
struct SockAddrIn {
    std::uint16_t family = 0;
    std::uint16_t port = 0;
    std::uint32_t address = 0;
    std::uint8_t zero[8] = {};
};
static_assert(sizeof(SockAddrIn) == 16, "sockaddr_in is 16 bytes");

// The keep-alive of a connection: tcp_keepalive of SIO_KEEPALIVE_VALS (on
// or off, the idle time before the first probe, the time between probes),
// and the number of unanswered probes that end the connection.
struct TcpKeepAlive {
    std::uint32_t onoff = 0;
    std::uint32_t keepAliveTimeMs = 0;
    std::uint32_t keepAliveIntervalMs = 0;
    std::uint32_t probeCount = 0;
};

// The window procedure of a registered class. The service only ever uses the
// default procedure, which ignores the message.
using WindowClassAtom = std::uint16_t;

class ISockets {
public:
    virtual ~ISockets() = default;

    virtual int WSAStartup(std::uint16_t version) = 0;
    virtual int WSACleanup() = 0;
    virtual int WSAGetLastError() = 0;
    virtual void WSASetLastError(int error) = 0;

    virtual SocketHandle socket(int family, int type, int protocol) = 0;
    virtual int bind(SocketHandle s, const SockAddrIn& address) = 0;
    virtual int listen(SocketHandle s, int backlog) = 0;
    // accept: address may be null. kInvalidSocket on failure. The accepted
    // socket inherits the listener's registration (message, events, window).
    virtual SocketHandle accept(SocketHandle s, SockAddrIn* address) = 0;
    virtual int recv(SocketHandle s, void* buffer, int length, int flags) = 0;
    virtual int send(SocketHandle s, const void* buffer, int length, int flags) = 0;
    virtual int shutdown(SocketHandle s, int how) = 0;
    virtual int closesocket(SocketHandle s) = 0;
    // ioctlsocket(s, FIONREAD, &count).
    virtual int IoctlFionread(SocketHandle s, std::uint32_t* count) = 0;
    virtual int getpeername(SocketHandle s, SockAddrIn* address) = 0;
    // WSAIoctl(s, SIO_KEEPALIVE_VALS, ...) and the probe count (TCP_KEEPCNT)
    // where the system lets it be set.
    virtual int IoctlKeepAliveVals(SocketHandle s, const TcpKeepAlive& values) = 0;
    // WSAAsyncSelect(s, window, message, events); events 0 cancels.
    virtual int WSAAsyncSelect(SocketHandle s, WindowHandle window, MessageId message, long events) = 0;

    // RegisterClassA with CS_GLOBALCLASS and DefWindowProcA; 0 on failure.
    virtual WindowClassAtom RegisterWindowClass(const char* className) = 0;
    // CreateWindowExA(0, atom, name, 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL,
    // NULL) on the calling thread: a message-only window; null on failure.
    virtual WindowHandle CreateWindow(WindowClassAtom atom, const char* windowName) = 0;
    virtual bool DestroyWindow(WindowHandle window) = 0;
};

// Byte order helpers (htons/htonl); the same on every platform.
constexpr std::uint16_t HostToNet16(std::uint16_t v) {
    if constexpr (std::endian::native == std::endian::big) return v;
    return static_cast<std::uint16_t>(((v & 0xFFu) << 8) | (v >> 8));
}
constexpr std::uint32_t HostToNet32(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) return v;
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

}  // namespace zel
