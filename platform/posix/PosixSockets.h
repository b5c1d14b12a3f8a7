// Sockets: real IPv4 TCP with the Windows Sockets notification rules.
//
// A socket handle is a number of this facility's own (never reused while the
// process runs), behind which sits a non-reused-while-open descriptor. Its
// registration (WSAAsyncSelect) watches the descriptor in the calling
// thread's waits (PosixLoop.h) with one-shot epoll interest; each readiness
// becomes at most one WM_CROSS_SOCKET window message for the registered
// window, and an event is posted again only once it has been re-enabled as
// Windows Sockets re-enables it: FD_READ by recv, FD_ACCEPT by accept,
// FD_WRITE after accept or registration and after a send that would block,
// FD_CLOSE once, after the data has been read (at once for a reset). A
// registered socket is non-blocking; an accepted socket inherits the
// listener's registration. Every failure is reported as a Windows Sockets
// code (PosixSocketErrors.h).
//
// The calls for a registered socket run on the thread that registered it,
// as the notification contract requires; other calls may come from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/Socket.h"
#include "platform/posix/HandleTable.h"

namespace zel::posix {

class PosixSockets final : public ISockets {
public:
    PosixSockets() = default;
    ~PosixSockets() override;  // closes whatever is still open
    PosixSockets(const PosixSockets&) = delete;
    PosixSockets& operator=(const PosixSockets&) = delete;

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

    // The descriptor behind a handle, -1 for none (for tests).
    int DescriptorOf(SocketHandle s) const;
    std::size_t OpenSockets() const;

private:
    struct Entry {
        enum class Kind { Fresh, Listening, Connected } kind = Kind::Fresh;
        int fd = -1;
        WindowHandle window;
        MessageId message = 0;
        long events = 0;
        bool watched = false;
        bool armed = false;  // the one-shot interest is set
        bool readEnabled = true;
        bool acceptEnabled = true;
        bool writeRecorded = false;  // FD_WRITE is due
        bool writeBlocked = false;   // a send would have blocked
        bool closeReported = false;
        bool nonBlocking = false;  // O_NONBLOCK has been set
        ThreadId watchThread = 0;  // whose loop holds the watch
    };

    Entry* Find(SocketHandle s);  // caller holds mutex_
    const Entry* Find(SocketHandle s) const;
    int Fail(int wsaError);
    int FailErrno();
    // Readiness of a watched descriptor, on the thread that registered it.
    void OnReady(SocketHandle s, std::uint32_t revents);
    // Sets the one-shot interest from the entry's re-enabling state.
    void Arm(Entry& entry);                                                // caller holds mutex_
    void Post(SocketHandle s, const Entry& entry, long event, int error);  // caller holds mutex_
    void Unregister(Entry& entry);                                         // caller holds mutex_
    ThreadId WindowOwner(WindowHandle window) const;                       // caller holds mutex_

    mutable std::mutex mutex_;
    int started_ = 0;
    HandleTable<Entry> entries_{0x100};
    HandleTable<ThreadId> windows_{0x10000};
};

}  // namespace zel::posix
