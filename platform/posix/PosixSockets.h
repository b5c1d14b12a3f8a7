// Sockets: absent until the remote-socket facility replaces this. Windows
// Sockets starts, but every socket() fails with WSAENETDOWN, as on a machine
// without a network; the hidden notification windows exist and belong to the
// thread that made them.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/Socket.h"

namespace zel::posix {

class PosixSockets final : public ISockets {
public:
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
    int WSAAsyncSelect(SocketHandle s, WindowHandle window, MessageId message, long events) override;

    WindowClassAtom RegisterWindowClass(const char* className) override;
    WindowHandle CreateWindow(WindowClassAtom atom, const char* windowName) override;
    bool DestroyWindow(WindowHandle window) override;

private:
    int NotASocket();

    std::mutex mutex_;
    int started_ = 0;
    std::map<std::string, WindowClassAtom> classes_;
    WindowClassAtom nextAtom_ = 0xC000;
    std::map<std::uintptr_t, ThreadId> windows_;
    std::uintptr_t nextWindow_ = 0x10000;
};

}  // namespace zel::posix
