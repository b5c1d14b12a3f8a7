// A socket whose network events arrive as window messages: each held socket
// has a hidden notification window of the process-wide class "CBaseSocket",
// registered for WM_CROSS_SOCKET. The thread that created the window routes
// the matching messages to OnNotification, which calls one event handler.
#pragma once

#include <atomic>

#include "platform/MessageQueue.h"
#include "platform/Socket.h"

namespace zel {

class CBaseSocket {
public:
    explicit CBaseSocket(ISockets& sockets);
    virtual ~CBaseSocket();
    CBaseSocket(const CBaseSocket&) = delete;
    CBaseSocket& operator=(const CBaseSocket&) = delete;

    // Accepts a pending connection into `into` (which gets a window but no
    // registration of its own). Both pointers may be null.
    virtual bool Accept(CBaseSocket& into, SockAddrIn* address, int* addressLength);
    // Shuts down and closes a held socket and destroys its window.
    virtual void Close();

    virtual void OnReceive(int error) {}
    virtual void OnSend(int error) {}
    virtual void OnOutOfBandData(int error) {}
    virtual void OnAccept(int error) {}
    virtual void OnConnect(int error) {}
    virtual void OnClose(int error) {}

    void CreateSink(SocketHandle s);
    void DestroySink();
    bool OpenSocket(int type, long events, int protocol, int family);
    bool AdoptSocket(SocketHandle s, long events);
    SocketHandle ReleaseSocket();
    // Binds the port on `address` (host order; kInaddrAny: every address).
    bool BindToPort(unsigned port, std::uint32_t address = kInaddrAny);
    bool OpenBoundSocket(unsigned port, int type, long events, std::uint32_t address = kInaddrAny);

    // The dispatch of one notification's lParam to its handler.
    void OnNotification(LParam lParam);
    // Whether a queued message is a notification for the socket this object
    // holds now (its window and its handle); an empty object matches nothing.
    bool IsNotification(const Message& msg) const;

    // The class atom, 0 until the class has been registered.
    static WindowClassAtom ClassAtom() { return classAtom_.load(std::memory_order_acquire); }

    ISockets& sockets;
    SocketHandle handle = kInvalidSocket;
    WindowHandle sinkWindow;

private:
    static std::atomic<WindowClassAtom> classAtom_;
};

inline constexpr const char* kSocketClassName = "CBaseSocket";
inline constexpr const char* kSocketWindowName = "Socket Notification Sink";

// lParam of a notification: event in the low 16 bits, error in the high 16.
constexpr LParam MakeSelectLParam(long event, int error) {
    return static_cast<LParam>((static_cast<std::uint32_t>(error & 0xFFFF) << 16) |
                               (static_cast<std::uint32_t>(event) & 0xFFFFu));
}

}  // namespace zel
