#include "platform/posix/PosixSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/PosixLoop.h"
#include "platform/posix/PosixSocketErrors.h"

namespace zel::posix {

namespace {

// Per thread, as on Windows: a failure on one thread does not overwrite another's last error.
thread_local int t_wsaError = 0;

// Window classes belong to the process, as on Windows.
struct ClassTable {
    std::mutex mutex;
    std::map<std::string, WindowClassAtom> atoms;
    // Atoms run from 0xC000 to 0xFFFE; reaching 0xFFFF makes RegisterWindowClass refuse.
    WindowClassAtom next = 0xC000;
};
ClassTable& Classes() {
    static ClassTable table;
    return table;
}

constexpr int kHowToShut[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};  // SD_RECEIVE, SD_SEND, SD_BOTH

// The low word holds the event and the high word the error: event 0x20 with error 10054 (0x2746)
// gives 0x27460020.
LParam SelectLParam(long event, int error) {
    return static_cast<LParam>((static_cast<std::uint32_t>(error & 0xFFFF) << 16) |
                               (static_cast<std::uint32_t>(event) & 0xFFFFu));
}

void ToSockAddrIn(const sockaddr_in& from, SockAddrIn* to) {
    *to = SockAddrIn{};
    to->family = static_cast<std::uint16_t>(kAfInet);
    // Port and address stay in network byte order on both sides, so nothing is swapped here or in
    // bind.
    to->port = from.sin_port;
    to->address = from.sin_addr.s_addr;
}

int BytesWaiting(int fd) {
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

}  // namespace

PosixSockets::~PosixSockets() {
    std::lock_guard lock(mutex_);
    for (auto& [s, entry] : entries_) {
        // The watch goes while the descriptor is still open; after close its number could name
        // another file.
        Unregister(entry);
        ::close(entry.fd);
    }
    entries_.Clear();
}

// ---------------------------------------------------------------- helpers

PosixSockets::Entry* PosixSockets::Find(SocketHandle s) { return entries_.Find(s); }

const PosixSockets::Entry* PosixSockets::Find(SocketHandle s) const { return entries_.Find(s); }

// Stores the code for WSAGetLastError and returns the value for int calls; calls that give a
// handle discard it with a comma and return kInvalidSocket.
int PosixSockets::Fail(int wsaError) {
    t_wsaError = wsaError;
    return kSocketError;
}

// Has to follow the failed call directly, because a later system call may change errno.
int PosixSockets::FailErrno() { return Fail(WsaErrorFromErrno(errno)); }

ThreadId PosixSockets::WindowOwner(WindowHandle window) const {
    // 0 stands for no owner: WSAAsyncSelect refuses such a window and Post drops the message.
    const ThreadId* owner = windows_.Find(window.value);
    return owner == nullptr ? 0 : *owner;
}

void PosixSockets::Post(SocketHandle s, const Entry& entry, long event, int error) {
    const ThreadId owner = WindowOwner(entry.window);
    if (owner == 0) return;
    PostToThread(owner, Message{entry.window, entry.message, s, SelectLParam(event, error)});
}

// Derives the epoll interest from the entry's flags. A connected socket with kFdRead and kFdClose
// wanted and reading enabled gets EPOLLIN and EPOLLRDHUP; after kFdRead is posted it gets neither
// until recv, so one batch of data does not flood the queue.
void PosixSockets::Arm(Entry& entry) {
    if (!entry.watched) return;
    std::uint32_t interest = 0;
    if (entry.kind == Entry::Kind::Listening) {
        if (entry.acceptEnabled && (entry.events & kFdAccept) != 0) interest |= EPOLLIN;
    } else if (entry.kind == Entry::Kind::Connected && !entry.closeReported) {
        if (entry.readEnabled && (entry.events & (kFdRead | kFdClose)) != 0) interest |= EPOLLIN | EPOLLRDHUP;
        // A socket with buffer space is writable nearly all the time, so EPOLLOUT is asked for
        // only after a send that would block.
        if (entry.writeBlocked && (entry.events & kFdWrite) != 0) interest |= EPOLLOUT;
    }
    // Watches are one-shot from the start (an unconnected TCP socket reports
    // a hang-up): with nothing of interest the descriptor stays disarmed and
    // reports nothing, not even a hang-up, until it is armed again.
    if (interest == 0) return;
    entry.armed = ModifyFd(entry.fd, interest | EPOLLONESHOT);
}

// Ends the registration only: kind, writeBlocked, writeRecorded and closeReported describe the
// connection itself and carry over to a later WSAAsyncSelect.
void PosixSockets::Unregister(Entry& entry) {
    if (entry.watched) UnwatchFd(entry.fd);
    entry.watched = false;
    entry.armed = false;
    entry.window = WindowHandle::Null();
    entry.message = 0;
    entry.events = 0;
}

void PosixSockets::OnReady(SocketHandle s, std::uint32_t revents) {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(s);
    if (entry == nullptr || !entry->watched) return;
    entry->armed = false;  // one-shot: this report disarmed it
    const long events = entry->events;
    bool posted = false;

    if (entry->kind == Entry::Kind::Listening) {
        if ((revents & EPOLLIN) != 0 && entry->acceptEnabled && (events & kFdAccept) != 0) {
            entry->acceptEnabled = false;
            Post(s, *entry, kFdAccept, 0);
            posted = true;
        }
    } else if (entry->kind == Entry::Kind::Connected && !entry->closeReported) {
        int error = 0;
        if ((revents & EPOLLERR) != 0) {
            socklen_t length = sizeof error;
            if (::getsockopt(entry->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            error = WsaErrorFromErrno(error);
            if (error == 0) error = kWsaEconnreset;
        }
        // Readable without a hang-up: bytes wait, no need to count them.
        const bool plainlyReadable = (revents & EPOLLIN) != 0 && (revents & (EPOLLRDHUP | EPOLLHUP)) == 0;
        const int waiting = error != 0 ? 0 : plainlyReadable ? 1 : BytesWaiting(entry->fd);
        if (waiting > 0 && entry->readEnabled) {
            // Bytes waiting disable FD_READ until recv, whether or not it is posted.
            entry->readEnabled = false;
            if ((events & kFdRead) != 0) {
                Post(s, *entry, kFdRead, 0);
                posted = true;
            }
        }
        if ((revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && entry->writeBlocked) {
            entry->writeBlocked = false;
            entry->writeRecorded = true;
        }
        if (entry->writeRecorded && error == 0 && (events & kFdWrite) != 0) {
            entry->writeRecorded = false;
            Post(s, *entry, kFdWrite, 0);
            posted = true;
        }
        const bool ended = error != 0 || ((revents & (EPOLLRDHUP | EPOLLHUP)) != 0 && waiting == 0);
        if (ended) {
            entry->closeReported = true;
            if ((events & kFdClose) != 0) {
                Post(s, *entry, kFdClose, error);
                posted = true;
            }
        }
    }
    // A hang-up or error stays reported; without anything posted for it the
    // entry waits disarmed for the next re-enabling call.
    if (!posted && (revents & (EPOLLERR | EPOLLHUP)) != 0) return;
    Arm(*entry);
}

// ---------------------------------------------------------------- start-up

int PosixSockets::WSAStartup(std::uint16_t) {
    std::lock_guard lock(mutex_);
    ++started_;
    return 0;
}

int PosixSockets::WSACleanup() {
    std::lock_guard lock(mutex_);
    if (started_ == 0) return Fail(kWsaNotinitialised);
    // Open sockets are left as they are; closesocket or the destructor closes them.
    --started_;
    return 0;
}

int PosixSockets::WSAGetLastError() { return t_wsaError; }
void PosixSockets::WSASetLastError(int error) { t_wsaError = error; }

// ---------------------------------------------------------------- sockets

SocketHandle PosixSockets::socket(int family, int type, int protocol) {
    std::lock_guard lock(mutex_);
    if (started_ == 0) return Fail(kWsaNotinitialised), kInvalidSocket;
    if (family != kAfInet) return Fail(kWsaEafnosupport), kInvalidSocket;
    if (type != kSockStream) return Fail(10044), kInvalidSocket;  // WSAESOCKTNOSUPPORT
    // Close-on-exec keeps the socket out of child processes such as the ping probe. It blocks
    // until WSAAsyncSelect makes it non-blocking.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) return FailErrno(), kInvalidSocket;
    Entry entry;
    entry.fd = fd;
    return entries_.Add(entry);
}

int PosixSockets::bind(SocketHandle s, const SockAddrIn& address) {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(s);
    if (entry == nullptr) return Fail(kWsaEnotsock);
    if (address.family != kAfInet) return Fail(kWsaEafnosupport);
    // Windows lets a listener bind a port whose old connections linger in
    // TIME_WAIT; a port with a live listener still counts as in use.
    const int on = 1;
    ::setsockopt(entry->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_port = address.port;
    native.sin_addr.s_addr = address.address;
    if (::bind(entry->fd, reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0) return FailErrno();
    return 0;
}

int PosixSockets::listen(SocketHandle s, int backlog) {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(s);
    if (entry == nullptr) return Fail(kWsaEnotsock);
    if (::listen(entry->fd, backlog) != 0) return FailErrno();
    entry->kind = Entry::Kind::Listening;
    entry->acceptEnabled = true;
    // Needed when WSAAsyncSelect came before listen: Arm had nothing to ask for then, as it looks
    // at kFdAccept for listening sockets only.
    Arm(*entry);
    return 0;
}

SocketHandle PosixSockets::accept(SocketHandle s, SockAddrIn* address) {
    std::lock_guard lock(mutex_);
    Entry* listener = Find(s);
    if (listener == nullptr) return Fail(kWsaEnotsock), kInvalidSocket;
    // Enabled before the attempt, so a failed accept also lets the next connection be announced.
    listener->acceptEnabled = true;
    const int flags = ::fcntl(listener->fd, F_GETFL);
    // On Linux accept4 does not pass on the listener's non-blocking mode, so it is read here and
    // given as a flag.
    const bool nonBlocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    if (fd < 0) {
        const int error = errno;
        Arm(*listener);
        return Fail(WsaErrorFromErrno(error)), kInvalidSocket;
    }
    const SocketHandle accepted = entries_.Add(Entry{});
    Entry& entry = *entries_.Find(accepted);  // entries stay put: listener is still valid
    entry.fd = fd;
    entry.kind = Entry::Kind::Connected;
    // A new connection can be written to, so one kFdWrite is owed to whoever registers for it.
    entry.writeRecorded = true;
    entry.nonBlocking = nonBlocking;
    if (address != nullptr) ToSockAddrIn(peer, address);

    // The accepted socket inherits the listener's registration.
    if (listener->events != 0) {
        entry.window = listener->window;
        entry.message = listener->message;
        entry.events = listener->events;
        entry.watched = WatchFd(
            fd, EPOLLONESHOT, [this, accepted](std::uint32_t revents) { OnReady(accepted, revents); }, false);
        if (entry.watched) entry.watchThread = CurrentThreadId();
        // Posted directly, since Arm would not ask for EPOLLOUT before a send has blocked.
        if ((entry.events & kFdWrite) != 0) {
            entry.writeRecorded = false;
            Post(accepted, entry, kFdWrite, 0);
        }
        Arm(entry);
    }
    Arm(*listener);
    return accepted;
}

int PosixSockets::recv(SocketHandle s, void* buffer, int length, int flags) {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(s);
    if (entry == nullptr) return Fail(kWsaEnotsock);
    if (length < 0) return Fail(kWsaEinval);
    if (entry->kind != Entry::Kind::Connected) return Fail(kWsaEnotconn);
    const ssize_t got = ::recv(entry->fd, buffer, static_cast<std::size_t>(length), flags);
    const int error = errno;
    // Enabled again whatever recv gave. epoll reports the present state on arming, so with 100
    // bytes waiting and 40 taken, the remaining 60 bring another kFdRead.
    entry->readEnabled = true;
    Arm(*entry);
    if (got < 0) return Fail(WsaErrorFromErrno(error));
    return static_cast<int>(got);
}

int PosixSockets::send(SocketHandle s, const void* buffer, int length, int flags) {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(s);
    if (entry == nullptr) return Fail(kWsaEnotsock);
    if (length < 0) return Fail(kWsaEinval);
    if (entry->kind != Entry::Kind::Connected) return Fail(kWsaEnotconn);
    // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE, which becomes
    // kWsaEshutdown, where SIGPIPE would by default end the process.
    const ssize_t sent = ::send(entry->fd, buffer, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL);
    if (sent < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // Only a refused send leads to a new kFdWrite; a partial one returns its smaller
            // count, and the caller has to go on sending until it is refused.
            entry->writeBlocked = true;
            Arm(*entry);
        }
        return Fail(WsaErrorFromErrno(error));
    }
    return static_cast<int>(sent);
}

int PosixSockets::shutdown(SocketHandle s, int how) {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(s);
    if (entry == nullptr) return Fail(kWsaEnotsock);
    if (how < 0 || how > kSdBoth) return Fail(kWsaEinval);
    if (::shutdown(entry->fd, kHowToShut[how]) != 0) return FailErrno();
    return 0;
}

int PosixSockets::closesocket(SocketHandle s) {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(s);
    if (entry == nullptr) return Fail(kWsaEnotsock);
    // Messages already posted are not withdrawn here, so a receiver can still see this handle
    // after the close.
    Unregister(*entry);
    ::close(entry->fd);
    entries_.Erase(s);
    return 0;
}

int PosixSockets::IoctlFionread(SocketHandle s, std::uint32_t* count) {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(s);
    if (entry == nullptr) return Fail(kWsaEnotsock);
    if (count == nullptr) return Fail(kWsaEfault);
    if (entry->kind != Entry::Kind::Connected) {
        *count = 0;  // a listener has nothing to read, as on Windows
        return 0;
    }
    int waiting = 0;
    if (::ioctl(entry->fd, FIONREAD, &waiting) != 0) return FailErrno();
    *count = static_cast<std::uint32_t>(std::max(waiting, 0));
    return 0;
}

int PosixSockets::getpeername(SocketHandle s, SockAddrIn* address) {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(s);
    if (entry == nullptr) return Fail(kWsaEnotsock);
    if (address == nullptr) return Fail(kWsaEfault);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(entry->fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return FailErrno();
    ToSockAddrIn(peer, address);
    return 0;
}

int PosixSockets::IoctlKeepAliveVals(SocketHandle s, const TcpKeepAlive& values) {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(s);
    if (entry == nullptr) return Fail(kWsaEnotsock);
    const int on = values.onoff != 0 ? 1 : 0;
    if (::setsockopt(entry->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return FailErrno();
    if (on == 0) return 0;
    // Whole seconds, as the kernel takes them; at least one.
    auto seconds = [](std::uint32_t ms) { return static_cast<int>(std::max<std::uint32_t>(ms / 1000, 1)); };
    // 7200000 ms gives 7200, 1500 gives 1, and 500 also gives 1, since the kernel refuses 0.
    const int idle = seconds(values.keepAliveTimeMs);
    const int interval = seconds(values.keepAliveIntervalMs);
    const int count = static_cast<int>(std::max<std::uint32_t>(values.probeCount, 1));
    if (::setsockopt(entry->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(entry->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(entry->fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
        return FailErrno();
    }
    return 0;
}

int PosixSockets::WSAAsyncSelect(SocketHandle s, WindowHandle window, MessageId message, long events) {
    std::lock_guard lock(mutex_);
    Entry* entry = Find(s);
    if (entry == nullptr) return Fail(kWsaEnotsock);
    // Registering makes the socket non-blocking for good, also with events 0; nothing here turns
    // it back.
    if (!entry->nonBlocking) {
        const int flags = ::fcntl(entry->fd, F_GETFL);
        if (flags < 0 || ::fcntl(entry->fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailErrno();
        entry->nonBlocking = true;
    }
    if (events == 0) {
        if (entry->watched && entry->watchThread == CurrentThreadId()) {
            // Notifications off, the watch kept disarmed for the next
            // registration on this thread: no descriptor work per message.
            if (entry->armed) entry->armed = !ModifyFd(entry->fd, EPOLLONESHOT);
            entry->window = WindowHandle::Null();
            entry->message = 0;
            entry->events = 0;
            return 0;
        }
        // The watch was set up on another thread, or not at all, so the registration is dropped in
        // full.
        Unregister(*entry);
        return 0;
    }
    if (WindowOwner(window) == 0) return Fail(kWsaEinval);
    if (!entry->watched) {
        entry->watched = WatchFd(
            entry->fd, EPOLLONESHOT, [this, s](std::uint32_t revents) { OnReady(s, revents); }, false);
        if (!entry->watched) return Fail(kWsaEnobufs);
        entry->watchThread = CurrentThreadId();
    }
    // The new registration replaces the old one and is not merged with it: asking for kFdRead and
    // then kFdWrite leaves only kFdWrite. Enabling both flags lets data or connections already
    // waiting be reported again.
    entry->window = window;
    entry->message = message;
    entry->events = events;
    entry->readEnabled = true;
    entry->acceptEnabled = true;
    if (entry->kind == Entry::Kind::Connected && entry->writeRecorded && (events & kFdWrite) != 0) {
        entry->writeRecorded = false;
        Post(s, *entry, kFdWrite, 0);
    }
    Arm(*entry);
    return 0;
}

// ---------------------------------------------------------------- windows

WindowClassAtom PosixSockets::RegisterWindowClass(const char* className) {
    if (className == nullptr || *className == '\0') return 0;
    ClassTable& table = Classes();
    std::lock_guard lock(table.mutex);
    if (table.atoms.count(className) != 0 || table.next == 0xFFFF) return 0;  // exists already, or no atoms left
    const WindowClassAtom atom = table.next++;
    table.atoms.emplace(className, atom);
    return atom;
}

WindowHandle PosixSockets::CreateWindow(WindowClassAtom atom, const char*) {
    {
        ClassTable& table = Classes();
        std::lock_guard lock(table.mutex);
        const bool known = std::any_of(table.atoms.begin(), table.atoms.end(),
                                       [atom](const auto& entry) { return entry.second == atom; });
        if (!known) return WindowHandle::Null();
    }
    std::lock_guard lock(mutex_);
    // A window is no more than a record of the thread that created it, which is where its messages
    // go.
    return WindowHandle(windows_.Add(CurrentThreadId()));
}

bool PosixSockets::DestroyWindow(WindowHandle window) {
    std::lock_guard lock(mutex_);
    // Sockets still registered to the window stay open; Post finds no owner and drops their
    // messages.
    return windows_.Erase(window.value);
}

// ---------------------------------------------------------------- views

int PosixSockets::DescriptorOf(SocketHandle s) const {
    std::lock_guard lock(mutex_);
    const Entry* entry = Find(s);
    // The entry keeps ownership, so the caller must not close the descriptor.
    return entry == nullptr ? -1 : entry->fd;
}

std::size_t PosixSockets::OpenSockets() const {
    std::lock_guard lock(mutex_);
    return entries_.Size();
}

}  // namespace zel::posix
