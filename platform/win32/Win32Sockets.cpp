/*
 * Carries the project's socket and window calls over to Winsock and user32, converting handles and
 * addresses on the way and handing the system's results back. WSAStartup has to succeed before the
 * socket calls, and g_startedCount pairs each success with one cleanup. For notifications, a class
 * is registered, a window is created from its atom, and WSAAsyncSelect then ties a socket to that
 * window.
 */
#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32Sockets.h"

#include <mstcpip.h>

#include <atomic>
#include <cstring>

namespace zel::win32 {
namespace {

// Port and address are copied without conversion, so SockAddrIn must already hold network byte
// order: port 80 is the bytes 00 50, which a little-endian machine reads as 20480.
sockaddr_in ToSockAddr(const SockAddrIn& address) {
    sockaddr_in native{};
    native.sin_family = address.family;
    native.sin_port = address.port;
    native.sin_addr.s_addr = address.address;
    std::memcpy(native.sin_zero, address.zero, sizeof native.sin_zero);
    return native;
}

SockAddrIn FromSockAddr(const sockaddr_in& native) {
    SockAddrIn address;
    address.family = native.sin_family;
    address.port = native.sin_port;
    address.address = native.sin_addr.s_addr;
    std::memcpy(address.zero, native.sin_zero, sizeof address.zero);
    return address;
}

SOCKET Native(SocketHandle s) { return static_cast<SOCKET>(s); }

// Successful WSAStartup calls not yet balanced by a WSACleanup: a start that
// failed must not be cleaned up, or it would end another start's use.
std::atomic<int> g_startedCount{0};

}  // namespace

int Win32Sockets::WSAStartup(std::uint16_t version) {
    WSADATA data;
    const int result = ::WSAStartup(version, &data);
    // WSAStartup returns its error code directly, and only 0 counts as a start to be balanced.
    if (result == 0) g_startedCount.fetch_add(1);
    return result;
}

int Win32Sockets::WSACleanup() {
    int started = g_startedCount.load();
    // A failed exchange reloads started, so the test runs on the current count. With a count of 1
    // and two threads here, one takes it to 0 and the other leaves with WSANOTINITIALISED.
    while (started > 0 && !g_startedCount.compare_exchange_weak(started, started - 1)) {
    }
    if (started <= 0) {
        ::WSASetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return ::WSACleanup();
}

int Win32Sockets::WSAGetLastError() { return ::WSAGetLastError(); }

void Win32Sockets::WSASetLastError(int error) { ::WSASetLastError(error); }

SocketHandle Win32Sockets::socket(int family, int type, int protocol) {
    return static_cast<SocketHandle>(::socket(family, type, protocol));
}

// Exclusive use of the address, so that no other program can bind the same
// port on a specific address over our wildcard bind and take the peer's
// connection; a socket that cannot have it is not bound.
int Win32Sockets::bind(SocketHandle s, const SockAddrIn& address) {
    // The option has to be set before the bind to have an effect on it.
    BOOL exclusive = TRUE;
    if (::setsockopt(Native(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     static_cast<int>(sizeof exclusive)) == SOCKET_ERROR) {
        return SOCKET_ERROR;
    }
    sockaddr_in native = ToSockAddr(address);
    return ::bind(Native(s), reinterpret_cast<const sockaddr*>(&native), static_cast<int>(sizeof native));
}

int Win32Sockets::listen(SocketHandle s, int backlog) { return ::listen(Native(s), backlog); }

SocketHandle Win32Sockets::accept(SocketHandle s, SockAddrIn* address) {
    sockaddr_in native{};
    int length = static_cast<int>(sizeof native);
    SOCKET accepted = ::accept(Native(s), reinterpret_cast<sockaddr*>(&native), &length);
    // The caller's address is written only for an accepted connection; on failure it keeps its old
    // content.
    if (accepted != INVALID_SOCKET && address != nullptr) *address = FromSockAddr(native);
    return static_cast<SocketHandle>(accepted);
}

int Win32Sockets::recv(SocketHandle s, void* buffer, int length, int flags) {
    return ::recv(Native(s), static_cast<char*>(buffer), length, flags);
}

// On a non-blocking socket fewer than length bytes may be taken; the count is passed on, and the
// rest is the caller's to send.
int Win32Sockets::send(SocketHandle s, const void* buffer, int length, int flags) {
    return ::send(Native(s), static_cast<const char*>(buffer), length, flags);
}

int Win32Sockets::shutdown(SocketHandle s, int how) { return ::shutdown(Native(s), how); }

int Win32Sockets::closesocket(SocketHandle s) { return ::closesocket(Native(s)); }

int Win32Sockets::IoctlFionread(SocketHandle s, std::uint32_t* count) {
    u_long waiting = 0;
    int result = ::ioctlsocket(Native(s), FIONREAD, &waiting);
    // Written even when the call fails, which is why waiting starts at 0.
    if (count != nullptr) *count = static_cast<std::uint32_t>(waiting);
    return result;
}

int Win32Sockets::getpeername(SocketHandle s, SockAddrIn* address) {
    sockaddr_in native{};
    int length = static_cast<int>(sizeof native);
    int result = ::getpeername(Native(s), reinterpret_cast<sockaddr*>(&native), &length);
    if (result == 0 && address != nullptr) *address = FromSockAddr(native);
    return result;
}

// Both times are in milliseconds. Only the SIO_KEEPALIVE_VALS result decides the return value; the
// probe count is an extra that may fail.
int Win32Sockets::IoctlKeepAliveVals(SocketHandle s, const TcpKeepAlive& values) {
    tcp_keepalive native{};
    native.onoff = values.onoff;
    native.keepalivetime = values.keepAliveTimeMs;
    native.keepaliveinterval = values.keepAliveIntervalMs;
    DWORD returned = 0;
    const int result =
        ::WSAIoctl(Native(s), SIO_KEEPALIVE_VALS, &native, sizeof native, nullptr, 0, &returned, nullptr, nullptr);
    if (result == 0 && values.onoff != 0) {
        // Windows 10 1703 and later take the probe count; older systems keep
        // their own (10), which the call's failure leaves in place.
        constexpr int kTcpKeepCnt = 16;  // TCP_KEEPCNT
        const DWORD count = values.probeCount;
        // Kept across setsockopt, so that a refused probe count does not show up as the caller's
        // last error.
        const int error = ::WSAGetLastError();
        ::setsockopt(Native(s), IPPROTO_TCP, kTcpKeepCnt, reinterpret_cast<const char*>(&count), sizeof count);
        ::WSASetLastError(error);
    }
    return result;
}

// Also switches the socket to non-blocking mode. A later call for the same socket replaces the
// earlier event selection, and events of 0 ends the notifications.
int Win32Sockets::WSAAsyncSelect(SocketHandle s, WindowHandle window, MessageId message, long events) {
    return ::WSAAsyncSelect(Native(s), ToNative<HWND>(window), message, events);
}

// Returns 0 on failure. The default window procedure does nothing with socket notifications, so
// the code that takes messages from the queue has to act on them itself.
WindowClassAtom Win32Sockets::RegisterWindowClass(const char* className) {
    WNDCLASSA windowClass{};
    windowClass.style = CS_GLOBALCLASS;
    windowClass.lpfnWndProc = ::DefWindowProcA;
    windowClass.lpszClassName = className;
    return ::RegisterClassA(&windowClass);
}

// A message-only window: it takes the socket's notifications, and other
// programs can neither enumerate it nor broadcast to it.
WindowHandle Win32Sockets::CreateWindow(WindowClassAtom atom, const char* windowName) {
    // The class is named by its atom, which MAKEINTATOM passes in place of a string.
    HWND window =
        ::CreateWindowExA(0, MAKEINTATOM(atom), windowName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    return FromNative<WindowHandle>(window);
}

// Windows lets only the thread that created a window destroy it; from another thread this returns
// false.
bool Win32Sockets::DestroyWindow(WindowHandle window) { return ::DestroyWindow(ToNative<HWND>(window)) != FALSE; }

}  // namespace zel::win32
