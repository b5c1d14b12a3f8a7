/*
 * Pairs a Winsock handle with a hidden window that receives its events. OpenSocket and AdoptSocket
 * fill both through CreateSink and register for events; OnNotification then takes a message apart
 * and calls one virtual handler. Close and ReleaseSocket both end in DestroySink, the one after
 * closing the socket, the other handing the handle to the caller. A handle of kInvalidSocket marks
 * an empty object.
 */
#include "net/BaseSocket.h"

#include "common/Messages.h"

namespace zel {

std::atomic<WindowClassAtom> CBaseSocket::classAtom_{0};

CBaseSocket::CBaseSocket(ISockets& sockets) : sockets(sockets) {
    // While the atom is 0, a new object tries the registration; afterwards the class is shared by
    // all.
    if (classAtom_.load(std::memory_order_acquire) == 0) {
        classAtom_.store(sockets.RegisterWindowClass(kSocketClassName), std::memory_order_release);
    }
}

CBaseSocket::~CBaseSocket() {
    if (handle != kInvalidSocket) CBaseSocket::Close();
}

// Overwrites both fields without releasing them, so the object must be empty.
void CBaseSocket::CreateSink(SocketHandle s) {
    handle = s;
    sinkWindow = sockets.CreateWindow(ClassAtom(), kSocketWindowName);
}

void CBaseSocket::DestroySink() {
    handle = kInvalidSocket;
    if (!(sinkWindow == WindowHandle::Null())) {
        sockets.DestroyWindow(sinkWindow);
        sinkWindow = WindowHandle::Null();
    }
}

// False can mean that only the registration failed, with the socket still held; the caller must
// then Close, as CZelSocket::Listen does.
bool CBaseSocket::OpenSocket(int type, long events, int protocol, int family) {
    const SocketHandle s = sockets.socket(family, type, protocol);
    if (s == kInvalidSocket) return false;
    CreateSink(s);
    if (events == 0) return true;
    return sockets.WSAAsyncSelect(handle, sinkWindow, WM_CROSS_SOCKET, events) != kSocketError;
}

bool CBaseSocket::AdoptSocket(SocketHandle s, long events) {
    CreateSink(s);
    if (events == 0) return true;
    return sockets.WSAAsyncSelect(s, sinkWindow, WM_CROSS_SOCKET, events) != kSocketError;
}

SocketHandle CBaseSocket::ReleaseSocket() {
    // The registration ends before its window goes. If that fails, this object still owns the
    // socket.
    if (sockets.WSAAsyncSelect(handle, sinkWindow, WM_CROSS_SOCKET, 0) == kSocketError) return kInvalidSocket;
    const SocketHandle released = handle;
    DestroySink();
    return released;
}

bool CBaseSocket::BindToPort(unsigned port, std::uint32_t hostAddress) {
    SockAddrIn address;
    address.family = static_cast<std::uint16_t>(kAfInet);
    address.port = HostToNet16(static_cast<std::uint16_t>(port & 0xFFFFu));
    address.address = HostToNet32(hostAddress);
    return sockets.bind(handle, address) != kSocketError;
}

bool CBaseSocket::OpenBoundSocket(unsigned port, int type, long events, std::uint32_t address) {
    if (!OpenSocket(type, events, 0, kAfInet)) return false;
    if (BindToPort(port, address)) return true;
    // Close makes socket calls that can replace the last error, which the caller still wants to
    // read.
    const int error = sockets.WSAGetLastError();
    Close();
    sockets.WSASetLastError(error);
    return false;
}

bool CBaseSocket::Accept(CBaseSocket& into, SockAddrIn* address, int* addressLength) {
    const SocketHandle accepted = sockets.accept(handle, address);
    if (accepted == kInvalidSocket) return false;
    if (address != nullptr && addressLength != nullptr) *addressLength = static_cast<int>(sizeof(SockAddrIn));
    into.CreateSink(accepted);
    return true;
}

void CBaseSocket::Close() {
    if (handle == kInvalidSocket) return;
    sockets.shutdown(handle, kSdBoth);
    sockets.closesocket(handle);
    DestroySink();
}

namespace {

// The handler for each single event word; FD_READ is handled apart.
struct EventRoute {
    long event;
    void (CBaseSocket::*handler)(int);
};
constexpr EventRoute kEventRoutes[] = {
    {kFdWrite, &CBaseSocket::OnSend},      {kFdOob, &CBaseSocket::OnOutOfBandData}, {kFdAccept, &CBaseSocket::OnAccept},
    {kFdConnect, &CBaseSocket::OnConnect}, {kFdClose, &CBaseSocket::OnClose},
};

}  // namespace

// An lParam of 0x27460020 splits into event 0x20, FD_CLOSE, and error 0x2746, and so calls
// OnClose(10054). An event without a route is ignored.
void CBaseSocket::OnNotification(LParam lParam) {
    const auto word = static_cast<std::uint32_t>(lParam);
    const long event = static_cast<long>(word & 0xFFFFu);
    int error = static_cast<int>((word >> 16) & 0xFFFFu);

    if (event == kFdRead) {
        std::uint32_t count = 0;
        if (sockets.IoctlFionread(handle, &count) == kSocketError) error = sockets.WSAGetLastError();
        // An FD_READ whose bytes were already read finds a count of 0 and is dropped unless there
        // is an error to report.
        if (count != 0 || error != 0) OnReceive(error);
        return;
    }
    for (const EventRoute& route : kEventRoutes) {
        if (route.event == event) {
            (this->*route.handler)(error);
            return;
        }
    }
}

bool CBaseSocket::IsNotification(const Message& msg) const {
    return handle != kInvalidSocket && msg.message == WM_CROSS_SOCKET && msg.window == sinkWindow &&
           msg.wParam == handle;
}

}  // namespace zel
