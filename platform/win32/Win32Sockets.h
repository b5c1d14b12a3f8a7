// Windows Sockets 1.1 with WSAAsyncSelect notification, and the hidden
// windows ("Socket Notification Sink" of class "CBaseSocket") it posts to.
#pragma once

#include "platform/Socket.h"

namespace zel::win32 {

// The class has no fields, so the state behind these calls is Winsock's own. Winsock needs a
// successful WSAStartup before the other socket calls and one WSACleanup for each such start.
class Win32Sockets final : public ISockets {
public:
    int WSAStartup(std::uint16_t version) override;
    int WSACleanup() override;
    // Winsock keeps this code per thread, and a later call may replace it, so read it on the
    // failing thread before calling anything else.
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
    // Winsock switches a socket to non-blocking mode when it is selected this way, and a further
    // call for the same socket replaces the earlier event mask.
    int WSAAsyncSelect(SocketHandle s, WindowHandle window, MessageId message, long events) override;

    WindowClassAtom RegisterWindowClass(const char* className) override;
    WindowHandle CreateWindow(WindowClassAtom atom, const char* windowName) override;
    bool DestroyWindow(WindowHandle window) override;
};

}  // namespace zel::win32
