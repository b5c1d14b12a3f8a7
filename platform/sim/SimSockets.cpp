/*
 * Simulates Winsock with asynchronous window notices, against a network whose far ends a test
 * plays. The socket calls work on sockets_, the Peer calls on peers_, and each side changes the
 * other's state directly under mutex_. After a change that may be worth a notice, Deliver compares
 * the socket's state with its registration and posts window messages through the kernel. A
 * connection starts in a listener's pending queue, gets its own socket in accept, and then passes
 * bytes between the socket's inbox and the peer's received list. Failures queued by a test are
 * taken out at the start of the calls that support them.
 */
#include "platform/sim/SimSockets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/sim/SimText.h"

namespace zel::sim {

namespace {

constexpr int kWsaEisconn = 10056;
constexpr int kWsaEsocktnosupport = 10044;
constexpr int kWsaEprotonosupport = 10043;
constexpr int kSomaxconn = 200;
constexpr int kIpprotoTcp = 6;

// One error per thread, as in Winsock, and shared by all SimSockets objects on that thread.
// Successful calls leave the old value in place, so it means something only right after a failure.
thread_local int t_wsaError = 0;

// Window classes belong to the process, as on Windows: a class registered
// through one SimSockets is known to every other.
struct ClassTable {
    // Guards atoms and next. It is separate from any object's mutex_ because the table outlives
    // and is shared by the objects.
    std::mutex mutex;
    std::map<std::string, WindowClassAtom, std::less<>> atoms;
    WindowClassAtom next = 0xC000;
};
ClassTable& Classes() {
    static ClassTable table;
    return table;
}

bool KnownAtom(WindowClassAtom atom) {
    ClassTable& table = Classes();
    std::lock_guard lock(table.mutex);
    return std::any_of(table.atoms.begin(), table.atoms.end(),
                       [atom](const auto& entry) { return entry.second == atom; });
}

// Swapping two bytes twice gives the original back, so the same function converts both ways.
constexpr std::uint16_t NetToHost16(std::uint16_t v) { return HostToNet16(v); }

// Packs a notice the way WSAAsyncSelect does, with the error in the high word and the event in the
// low word: event 1 with error 10056 (0x2748) gives 0x27480001.
LParam SelectLParam(long event, int error) {
    return static_cast<LParam>((static_cast<std::uint32_t>(error & 0xFFFF) << 16) |
                               (static_cast<std::uint32_t>(event) & 0xFFFFu));
}

}  // namespace

// ---------------------------------------------------------------- helpers

SimSockets::Sock* SimSockets::Find(SocketHandle s) {
    // The caller holds mutex_. The pointer stays good while other sockets are added, since map
    // nodes do not move, but not after this socket is erased.
    auto found = sockets_.find(s);
    return found == sockets_.end() ? nullptr : &found->second;
}

const SimSockets::Sock* SimSockets::Find(SocketHandle s) const {
    auto found = sockets_.find(s);
    return found == sockets_.end() ? nullptr : &found->second;
}

// Returns kSocketError so that callers can fail in one statement; calls that return a handle use
// the comma operator to give kInvalidSocket instead.
int SimSockets::Fail(int error) {
    t_wsaError = error;
    return kSocketError;
}

bool SimSockets::Injected(std::string_view call, int* error) {
    auto found = failures_.find(call);
    if (found == failures_.end() || found->second.empty()) return false;
    // Each call uses up one queue entry. An empty entry lets this call go on as normal, which is
    // how FailNext delays a failure.
    const std::optional<int> next = found->second.front();
    found->second.pop_front();
    if (!next) return false;
    *error = *next;
    return true;
}

void SimSockets::Record(const std::string& call) { kernel_.Record("Sockets." + call); }

// The address plays no part: a port taken on one address is taken on every other. Accepted sockets
// are given no port of their own, so they do not count as holding the listener's.
bool SimSockets::PortInUse(std::uint16_t port) const {
    if (std::find(occupied_.begin(), occupied_.end(), port) != occupied_.end()) return true;
    return std::any_of(sockets_.begin(), sockets_.end(),
                       [port](const auto& entry) { return entry.second.port == port; });
}

void SimSockets::Post(SocketHandle s, Sock& sock, long event, int error) {
    kernel_.PostWindowMessage(sock.registration.window, sock.registration.message, s, SelectLParam(event, error));
}

// Posts the notices that are due, with mutex_ held by the caller. Each kind is posted once and
// then switched off until something arms it again: accept for kFdAccept, recv for kFdRead, a
// reopened window for kFdWrite. Without this a busy connection would flood the window's queue.
// Call it after any change to the inbox, the pending queue or the closing state.
void SimSockets::Deliver(SocketHandle s, Sock& sock) {
    const long events = sock.registration.events;
    // Returning before the flags are touched keeps the notices armed, so a later registration can
    // still get them.
    if (events == 0) return;
    if (sock.kind == Sock::Kind::Listening) {
        if (sock.acceptEnabled && !sock.pending.empty() && (events & kFdAccept) != 0) {
            sock.acceptEnabled = false;
            Post(s, sock, kFdAccept, 0);
        }
        return;
    }
    if (sock.kind != Sock::Kind::Connected) return;
    if (sock.readEnabled && !sock.inbox.empty() && (events & kFdRead) != 0) {
        sock.readEnabled = false;
        Post(s, sock, kFdRead, 0);
    }
    if (sock.writeRecorded && sock.resetError == 0 && (events & kFdWrite) != 0) {
        sock.writeRecorded = false;
        Post(s, sock, kFdWrite, 0);
    }
    // A normal close is held back until the inbox has been read empty, so the reader does not lose
    // the last bytes. A reset is reported at once, with its error. closeReported limits the notice
    // to one per socket.
    const bool closed = sock.resetError != 0 || (sock.peerClosed && sock.inbox.empty());
    if (closed && !sock.closeReported && (events & kFdClose) != 0) {
        sock.closeReported = true;
        Post(s, sock, kFdClose, sock.resetError);
    }
}

// Tells the far side that the service has ended the connection. For a listener that means each
// peer still waiting to be accepted. The peers stay in peers_, so a test can still query them
// afterwards.
void SimSockets::EndConnection(Sock& sock) {
    if (sock.kind == Sock::Kind::Listening) {
        for (PeerId id : sock.pending) {
            Peer& peer = peers_[id];
            peer.pending = false;
            peer.closedByService = true;
        }
        sock.pending.clear();
    } else if (sock.kind == Sock::Kind::Connected) {
        auto found = peers_.find(sock.peer);
        if (found != peers_.end()) found->second.closedByService = true;
    }
}

// ---------------------------------------------------------------- start-up

int SimSockets::WSAStartup(std::uint16_t version) {
    std::lock_guard lock(mutex_);
    Record("WSAStartup " + Hex(version));
    int error = 0;
    // The error is the return value itself, as in Winsock, and the thread's last error is not set.
    if (Injected("WSAStartup", &error)) return error;
    ++startups_;
    return 0;
}

int SimSockets::WSACleanup() {
    std::lock_guard lock(mutex_);
    Record("WSACleanup");
    // Each successful start-up needs its own cleanup; the test for 0 keeps the count from going
    // negative.
    if (startups_ == 0) return Fail(kWsaNotinitialised);
    --startups_;
    return 0;
}

int SimSockets::WSAGetLastError() { return t_wsaError; }
void SimSockets::WSASetLastError(int error) { t_wsaError = error; }

// ---------------------------------------------------------------- sockets

SocketHandle SimSockets::socket(int family, int type, int protocol) {
    std::lock_guard lock(mutex_);
    Record("socket " + std::to_string(family) + " " + std::to_string(type) + " " + std::to_string(protocol));
    int error = 0;
    // The injected failure comes before the checks of state and arguments, so a test gets its
    // chosen error whatever the arguments are.
    if (Injected("socket", &error)) return Fail(error), kInvalidSocket;
    if (startups_ == 0) return Fail(kWsaNotinitialised), kInvalidSocket;
    if (family != kAfInet) return Fail(kWsaEafnosupport), kInvalidSocket;
    if (type != kSockStream) return Fail(kWsaEsocktnosupport), kInvalidSocket;
    if (protocol != 0 && protocol != kIpprotoTcp) return Fail(kWsaEprotonosupport), kInvalidSocket;
    const SocketHandle s = kernel_.NewHandleValue();
    sockets_[s];
    return s;
}

int SimSockets::bind(SocketHandle s, const SockAddrIn& address) {
    std::lock_guard lock(mutex_);
    const std::uint16_t port = NetToHost16(address.port);
    std::uint8_t ip[4];
    // The address is in network order, so its bytes in memory are already in the order of the
    // dotted form.
    std::memcpy(ip, &address.address, sizeof ip);
    Record("bind " + Hex(s) + " " + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
           "." + std::to_string(ip[3]) + ":" + std::to_string(port));
    int error = 0;
    if (Injected("bind", &error)) return Fail(error);
    Sock* sock = Find(s);
    if (sock == nullptr) return Fail(kWsaEnotsock);
    if (address.family != kAfInet) return Fail(kWsaEafnosupport);
    // A socket can be bound once; a second bind gives kWsaEinval even for the same port.
    if (sock->port || sock->kind != Sock::Kind::Fresh) return Fail(kWsaEinval);
    const std::uint32_t host = HostToNet32(address.address);
    const bool local = host == kInaddrAny || (host >> 24) == 127 ||
                       std::find(localAddresses_.begin(), localAddresses_.end(), host) != localAddresses_.end();
    if (!local) return Fail(kWsaEaddrnotavail);
    sock->boundAddress = host;
    if (port == 0) {
        // Port 0 asks for a free one. The search starts after the last port given out and wraps
        // from 65535 to 49152: if the start is 50000 and that is taken, 50001 is chosen and the
        // next search starts at 50002.
        std::uint16_t chosen = nextEphemeral_;
        while (PortInUse(chosen)) chosen = chosen == 65535 ? 49152 : chosen + 1;
        nextEphemeral_ = chosen == 65535 ? 49152 : chosen + 1;
        sock->port = chosen;
        return 0;
    }
    if (PortInUse(port)) return Fail(kWsaEaddrinuse);
    sock->port = port;
    return 0;
}

int SimSockets::listen(SocketHandle s, int backlog) {
    std::lock_guard lock(mutex_);
    Record("listen " + Hex(s) + " " + std::to_string(backlog));
    int error = 0;
    if (Injected("listen", &error)) return Fail(error);
    Sock* sock = Find(s);
    if (sock == nullptr) return Fail(kWsaEnotsock);
    if (sock->kind == Sock::Kind::Connected) return Fail(kWsaEisconn);
    if (!sock->port) return Fail(kWsaEinval);
    sock->kind = Sock::Kind::Listening;
    // A backlog of 0 or less becomes 1 and one of 500 becomes 200. Listening again on the same
    // socket just updates this limit.
    sock->backlog = std::clamp(backlog, 1, kSomaxconn);
    return 0;
}

SocketHandle SimSockets::accept(SocketHandle s, SockAddrIn* address) {
    std::lock_guard lock(mutex_);
    Record("accept " + Hex(s));
    int error = 0;
    if (Injected("accept", &error)) return Fail(error), kInvalidSocket;
    Sock* listener = Find(s);
    if (listener == nullptr) return Fail(kWsaEnotsock), kInvalidSocket;
    if (listener->kind != Sock::Kind::Listening) return Fail(kWsaEinval), kInvalidSocket;
    // Armed before the empty test, so an accept that would block still gets a notice for the next
    // connection.
    listener->acceptEnabled = true;
    if (listener->pending.empty()) return Fail(kWsaEwouldblock), kInvalidSocket;

    const PeerId id = listener->pending.front();
    listener->pending.pop_front();
    Peer& peer = peers_[id];
    const SocketHandle accepted = kernel_.NewHandleValue();
    Sock& sock = sockets_[accepted];  // map nodes stay where they are: listener is still valid
    sock.kind = Sock::Kind::Connected;
    // The new socket inherits the listener's window, message and events, so its notices flow
    // without a WSAAsyncSelect of its own.
    sock.registration = listener->registration;
    sock.nonBlocking = listener->nonBlocking;
    // A fresh connection can be written to, so the Deliver below posts a first kFdWrite if that
    // event was asked for.
    sock.writeRecorded = true;
    sock.peer = id;
    peer.pending = false;
    peer.service = accepted;
    // Bytes sent before the accept move into the inbox, and a peer that has already closed is
    // noted below. The service therefore reads those bytes first and learns of the close
    // afterwards.
    sock.inbox.assign(peer.early.begin(), peer.early.end());
    peer.early.clear();
    sock.peerClosed = peer.gone;
    if (address != nullptr) {
        *address = SockAddrIn{};
        address->family = static_cast<std::uint16_t>(kAfInet);
        address->port = HostToNet16(peer.port);
        address->address = HostToNet32(peer.address);
    }
    // The listener goes first: if more peers are waiting, it posts another kFdAccept, so one
    // accept per notice is enough to empty the queue.
    Deliver(s, *listener);
    Deliver(accepted, sock);
    return accepted;
}

int SimSockets::recv(SocketHandle s, void* buffer, int length, int flags) {
    std::lock_guard lock(mutex_);
    Record("recv " + Hex(s) + " " + std::to_string(length));
    int error = 0;
    if (Injected("recv", &error)) return Fail(error);
    Sock* sock = Find(s);
    if (sock == nullptr) return Fail(kWsaEnotsock);
    if (sock->kind != Sock::Kind::Connected) return Fail(kWsaEnotconn);
    // A reset comes before the data checks, so each later recv on the socket repeats the error.
    if (sock->resetError != 0) return Fail(sock->resetError);
    if (sock->receiveShut) return Fail(kWsaEshutdown);
    if (length < 0 || (buffer == nullptr && length > 0)) return Fail(kWsaEfault);
    // Armed before the empty test, so a recv that would block still gets a notice when bytes
    // arrive.
    sock->readEnabled = true;
    if (sock->inbox.empty()) {
        // 0 means the peer closed and everything it sent has been read; an empty inbox on a live
        // connection gives kWsaEwouldblock.
        if (sock->peerClosed) return 0;
        return Fail(kWsaEwouldblock);
    }
    const std::size_t count = std::min(static_cast<std::size_t>(length), sock->inbox.size());
    std::copy_n(sock->inbox.begin(), count, static_cast<std::uint8_t*>(buffer));
    sock->inbox.erase(sock->inbox.begin(), sock->inbox.begin() + static_cast<std::ptrdiff_t>(count));
    // With 10 bytes waiting and length 4, this posts another kFdRead for the remaining 6. When the
    // last bytes are taken and the peer has closed, it posts kFdClose instead.
    Deliver(s, *sock);
    return static_cast<int>(count);
}

int SimSockets::send(SocketHandle s, const void* buffer, int length, int flags) {
    std::lock_guard lock(mutex_);
    Record("send " + Hex(s) + " " + std::to_string(length));
    int error = 0;
    if (Injected("send", &error)) return Fail(error);
    Sock* sock = Find(s);
    if (sock == nullptr) return Fail(kWsaEnotsock);
    if (sock->kind != Sock::Kind::Connected) return Fail(kWsaEnotconn);
    if (sock->resetError != 0) return Fail(sock->resetError);
    if (sock->sendShut) return Fail(kWsaEshutdown);
    if (length < 0 || (buffer == nullptr && length > 0)) return Fail(kWsaEfault);
    // Returns before the window is looked at, so an empty send does not block or arm a write
    // notice.
    if (length == 0) return 0;
    Peer& peer = peers_[sock->peer];
    // Sends can be partial: with a window of 5 and a length of 8, 5 is returned and the window
    // drops to 0. The next send fails with kWsaEwouldblock, and only that failure sets
    // writeBlocked, so callers must go on sending until they see it.
    const std::size_t count = std::min(static_cast<std::size_t>(length), peer.window);
    if (count == 0) {
        sock->writeBlocked = true;
        return Fail(kWsaEwouldblock);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    peer.received.insert(peer.received.end(), bytes, bytes + count);
    // kUnlimited is a marker rather than an amount; subtracting from it would turn it into an
    // ordinary window.
    if (peer.window != kUnlimited) peer.window -= count;
    return static_cast<int>(count);
}

int SimSockets::shutdown(SocketHandle s, int how) {
    std::lock_guard lock(mutex_);
    Record("shutdown " + Hex(s) + " " + std::to_string(how));
    // FailNext has no effect on this call or on closesocket, as neither looks at the queued
    // failures.
    Sock* sock = Find(s);
    if (sock == nullptr) return Fail(kWsaEnotsock);
    if (how < 0 || how > kSdBoth) return Fail(kWsaEinval);
    if (sock->kind != Sock::Kind::Connected) return Fail(kWsaEnotconn);
    // 0 shuts receiving, 1 sending, 2 both. The handle stays in sockets_ until closesocket.
    if (how != 1) sock->receiveShut = true;
    if (how != 0) {
        sock->sendShut = true;
        EndConnection(*sock);
    }
    return 0;
}

int SimSockets::closesocket(SocketHandle s) {
    std::lock_guard lock(mutex_);
    Record("closesocket " + Hex(s));
    Sock* sock = Find(s);
    if (sock == nullptr) return Fail(kWsaEnotsock);
    // Must come before the erase, which destroys the pending queue and peer id it reads.
    EndConnection(*sock);
    sockets_.erase(s);
    return 0;
}

int SimSockets::IoctlFionread(SocketHandle s, std::uint32_t* count) {
    std::lock_guard lock(mutex_);
    Record("IoctlFionread " + Hex(s));
    int error = 0;
    if (Injected("IoctlFionread", &error)) return Fail(error);
    Sock* sock = Find(s);
    if (sock == nullptr) return Fail(kWsaEnotsock);
    // The count covers the whole inbox. Asking for it does not arm kFdRead again; only recv or a
    // new registration does.
    if (count == nullptr) return Fail(kWsaEfault);
    *count = static_cast<std::uint32_t>(sock->inbox.size());
    return 0;
}

int SimSockets::getpeername(SocketHandle s, SockAddrIn* address) {
    std::lock_guard lock(mutex_);
    Record("getpeername " + Hex(s));
    int error = 0;
    if (Injected("getpeername", &error)) return Fail(error);
    Sock* sock = Find(s);
    if (sock == nullptr) return Fail(kWsaEnotsock);
    // A reset connection no longer has a peer name, while one the peer closed normally still does.
    if (sock->kind != Sock::Kind::Connected || sock->resetError != 0) return Fail(kWsaEnotconn);
    if (address == nullptr) return Fail(kWsaEfault);
    const Peer& peer = peers_[sock->peer];
    *address = SockAddrIn{};
    address->family = static_cast<std::uint16_t>(kAfInet);
    address->port = HostToNet16(peer.port);
    address->address = HostToNet32(peer.address);
    return 0;
}

int SimSockets::IoctlKeepAliveVals(SocketHandle s, const TcpKeepAlive& values) {
    std::lock_guard lock(mutex_);
    Record("IoctlKeepAliveVals " + Hex(s) + " " + std::to_string(values.onoff) + " " +
           std::to_string(values.keepAliveTimeMs) + " " + std::to_string(values.keepAliveIntervalMs) + " " +
           std::to_string(values.probeCount));
    int error = 0;
    if (Injected("IoctlKeepAliveVals", &error)) return Fail(error);
    Sock* sock = Find(s);
    if (sock == nullptr) return Fail(kWsaEnotsock);
    // The values are only kept for KeepAlive to return; no timer runs on them.
    sock->keepAlive = values;
    return 0;
}

int SimSockets::WSAAsyncSelect(SocketHandle s, WindowHandle window, MessageId message, long events) {
    std::lock_guard lock(mutex_);
    Record("WSAAsyncSelect " + Hex(s) + " " + Hex(window.value) + " " + std::to_string(events));
    int error = 0;
    if (Injected("WSAAsyncSelect", &error)) return Fail(error);
    Sock* sock = Find(s);
    if (sock == nullptr) return Fail(kWsaEnotsock);
    sock->nonBlocking = true;
    // Zero events cancels the registration. The socket stays non-blocking, and messages already
    // posted are not withdrawn here.
    if (events == 0) {
        sock->registration = Registration{};
        return 0;
    }
    if (kernel_.WindowThread(window) == 0) return Fail(kWsaEinval);
    sock->registration = Registration{window, message, events};
    // Registering again arms read and accept, so bytes or connections already waiting are
    // announced anew. A write notice is not armed here; it goes out only if one was still due.
    sock->readEnabled = true;
    sock->acceptEnabled = true;
    Deliver(s, *sock);
    return 0;
}

// ---------------------------------------------------------------- windows

WindowClassAtom SimSockets::RegisterWindowClass(const char* className) {
    {
        // This scope frees mutex_ before the class table's lock is taken, so the two are not held
        // together.
        std::lock_guard lock(mutex_);
        Record(std::string("RegisterWindowClass ") + (className ? className : "(null)"));
        int error = 0;
        if (Injected("RegisterWindowClass", &error)) return 0;
    }
    if (className == nullptr || *className == '\0') return 0;
    ClassTable& table = Classes();
    std::lock_guard lock(table.mutex);
    // Names are unique for the whole process, so a second object registering the same class gets
    // 0, the same answer as for an empty name.
    if (table.atoms.find(className) != table.atoms.end()) return 0;  // already exists
    const WindowClassAtom atom = table.next++;
    table.atoms.emplace(className, atom);
    return atom;
}

WindowHandle SimSockets::CreateWindow(WindowClassAtom atom, const char* windowName) {
    {
        std::lock_guard lock(mutex_);
        Record(std::string("CreateWindow ") + Hex(atom) + " " + (windowName ? windowName : "(null)"));
        int error = 0;
        if (Injected("CreateWindow", &error)) return WindowHandle::Null();
    }
    if (atom == 0 || !KnownAtom(atom)) return WindowHandle::Null();
    // The window belongs to the calling thread. mutex_ is not held during this call and is taken
    // again only to note the new window.
    const WindowHandle window = kernel_.CreateWindow(kernel_.CurrentThreadId(), windowName ? windowName : "");
    std::lock_guard lock(mutex_);
    windows_[window.value] = true;
    return window;
}

bool SimSockets::DestroyWindow(WindowHandle window) {
    std::lock_guard lock(mutex_);
    Record("DestroyWindow " + Hex(window.value));
    // Only windows made through this object and not yet destroyed pass; others return false
    // without reaching the kernel.
    if (windows_.erase(window.value) == 0) return false;
    return kernel_.DestroyWindow(window);
}

// ---------------------------------------------------------------- the scripted network

void SimSockets::AddLocalAddress(std::uint32_t address) {
    std::lock_guard lock(mutex_);
    // Kept in host byte order, the form bind compares against.
    localAddresses_.push_back(address);
}

SimSockets::PeerId SimSockets::PeerConnect(std::uint16_t port, std::uint32_t address, std::uint32_t destination) {
    std::lock_guard lock(mutex_);
    for (auto& [s, sock] : sockets_) {
        if (sock.kind != Sock::Kind::Listening || sock.port != port) continue;
        // A listener bound to one address takes only connections to that address; one bound to
        // kInaddrAny takes any destination.
        if (sock.boundAddress != kInaddrAny && sock.boundAddress != destination) continue;
        // A full backlog refuses the peer. With a backlog of 1, a second connect before the first
        // is accepted returns kNoPeer.
        if (static_cast<int>(sock.pending.size()) >= sock.backlog) return kNoPeer;
        const PeerId id = nextPeer_++;
        Peer& peer = peers_[id];
        peer.address = address;
        peer.port = nextPeerPort_++;
        peer.servicePort = port;
        sock.pending.push_back(id);
        Deliver(s, sock);
        return id;
    }
    return kNoPeer;
}

bool SimSockets::PeerSend(PeerId id, const std::vector<std::uint8_t>& segment) {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(id);
    if (found == peers_.end() || found->second.gone || found->second.closedByService) return false;
    Peer& peer = found->second;
    if (peer.pending) {  // not accepted yet: the bytes wait in the connection
        peer.early.insert(peer.early.end(), segment.begin(), segment.end());
        return true;
    }
    Sock* sock = Find(peer.service);
    if (sock == nullptr) return false;
    if (sock->receiveShut) return false;
    sock->inbox.insert(sock->inbox.end(), segment.begin(), segment.end());
    Deliver(peer.service, *sock);
    return true;
}

bool SimSockets::PeerClose(PeerId id) {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(id);
    if (found == peers_.end() || found->second.gone) return false;
    Peer& peer = found->second;
    peer.gone = true;
    // For a waiting peer, gone is enough: it stays in the backlog, and accept later copies the
    // flag to the new socket.
    if (peer.pending || peer.closedByService) return true;
    Sock* sock = Find(peer.service);
    if (sock == nullptr) return true;
    sock->peerClosed = true;
    // Posts kFdClose at once if the inbox is empty; otherwise the recv that empties it does.
    Deliver(peer.service, *sock);
    return true;
}

bool SimSockets::PeerReset(PeerId id) {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(id);
    if (found == peers_.end() || found->second.gone) return false;
    Peer& peer = found->second;
    peer.gone = true;
    if (peer.pending) {
        // Reset before it was accepted: the connection leaves the backlog.
        for (auto& [s, sock] : sockets_) {
            auto it = std::find(sock.pending.begin(), sock.pending.end(), id);
            if (it != sock.pending.end()) sock.pending.erase(it);
        }
        // service was not set, so PeerAccepted goes on returning false for this peer.
        peer.pending = false;
        return true;
    }
    Sock* sock = Find(peer.service);
    if (sock == nullptr || peer.closedByService) return true;
    sock->resetError = kWsaEconnreset;
    // Unread bytes are dropped, unlike on a normal close, so the service sees the error and not
    // the data.
    sock->inbox.clear();
    Deliver(peer.service, *sock);
    return true;
}

std::vector<std::uint8_t> SimSockets::PeerReceived(PeerId id) const {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(id);
    return found == peers_.end() ? std::vector<std::uint8_t>{} : found->second.received;
}

void SimSockets::PeerSetWindow(PeerId id, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(id);
    if (found == peers_.end()) return;
    found->second.window = bytes;
    Sock* sock = Find(found->second.service);
    // A write notice follows only if a send has failed with kWsaEwouldblock since the last one;
    // enlarging a window nobody ran into stays silent.
    if (bytes != 0 && sock != nullptr && sock->writeBlocked) {
        sock->writeBlocked = false;
        sock->writeRecorded = true;
        Deliver(found->second.service, *sock);
    }
}

void SimSockets::PeerOpenWindow(PeerId id, std::size_t bytes) {
    std::size_t window;
    {
        std::lock_guard lock(mutex_);
        auto found = peers_.find(id);
        if (found == peers_.end()) return;
        // Adding to an unlimited window leaves it unlimited. The lock ends with this scope because
        // PeerSetWindow takes the same mutex, which is not recursive.
        window = found->second.window == kUnlimited ? kUnlimited : found->second.window + bytes;
    }
    PeerSetWindow(id, window);
}

bool SimSockets::PeerPending(PeerId id) const {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(id);
    return found != peers_.end() && found->second.pending;
}

bool SimSockets::PeerAccepted(PeerId id) const {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(id);
    // service keeps its handle after the socket is closed, so this stays true once the peer has
    // been accepted.
    return found != peers_.end() && found->second.service != kInvalidSocket;
}

bool SimSockets::PeerClosedByService(PeerId id) const {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(id);
    return found != peers_.end() && found->second.closedByService;
}

void SimSockets::OccupyPort(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    occupied_.push_back(port);
}

void SimSockets::FreePort(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    // Removes every entry for the port, so one call undoes several OccupyPort calls.
    std::erase(occupied_, port);
}

bool SimSockets::Listening(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    return std::any_of(sockets_.begin(), sockets_.end(), [port](const auto& entry) {
        return entry.second.kind == Sock::Kind::Listening && entry.second.port == port;
    });
}

std::optional<std::uint16_t> SimSockets::BoundPort(SocketHandle s) const {
    std::lock_guard lock(mutex_);
    const Sock* sock = Find(s);
    // An unknown handle and a socket not yet bound both give nullopt.
    return sock == nullptr ? std::nullopt : sock->port;
}

std::optional<std::uint16_t> SimSockets::ListeningPort() const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint16_t> port;
    for (const auto& [s, sock] : sockets_) {
        if (sock.kind != Sock::Kind::Listening) continue;
        // Answers only when exactly one socket is listening; with two the port would be ambiguous,
        // so the result is empty, as with none.
        if (port) return std::nullopt;
        port = sock.port;
    }
    return port;
}

void SimSockets::FailNext(std::string_view call, int error, int count, int after) {
    std::lock_guard lock(mutex_);
    // New entries go behind those already queued for the call. With count 2 and after 1 on an
    // empty queue, the first call goes through, the next two fail with error, and the fourth is
    // normal again.
    auto& queue = failures_[std::string(call)];
    for (int i = 0; i < after; ++i) queue.push_back(std::nullopt);
    for (int i = 0; i < count; ++i) queue.push_back(error);
}

std::size_t SimSockets::OpenSockets() const {
    std::lock_guard lock(mutex_);
    // Counts listeners and accepted sockets alike, including closed or reset connections whose
    // handle has not yet been given to closesocket.
    return sockets_.size();
}

std::size_t SimSockets::Windows() const {
    std::lock_guard lock(mutex_);
    return windows_.size();
}

int SimSockets::StartupCount() const {
    std::lock_guard lock(mutex_);
    return startups_;
}

bool SimSockets::NonBlocking(SocketHandle s) const {
    std::lock_guard lock(mutex_);
    const Sock* sock = Find(s);
    return sock != nullptr && sock->nonBlocking;
}

long SimSockets::RegisteredEvents(SocketHandle s) const {
    std::lock_guard lock(mutex_);
    const Sock* sock = Find(s);
    return sock == nullptr ? 0 : sock->registration.events;
}

TcpKeepAlive SimSockets::KeepAlive(SocketHandle s) const {
    std::lock_guard lock(mutex_);
    const Sock* sock = Find(s);
    // An unknown handle gives default values instead of an error, so check the handle by other
    // means where the difference matters.
    return sock == nullptr ? TcpKeepAlive{} : sock->keepAlive;
}

}  // namespace zel::sim
