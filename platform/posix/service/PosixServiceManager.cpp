#include "platform/posix/service/PosixServiceManager.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "platform/posix/service/ControlProtocol.h"

namespace zel::posix {
namespace {

struct NotifyText {
    std::uint32_t state;
    const char* text;
};
// These are messages of systemd's notify protocol, one assignment per line: READY=1 completes the
// start of a unit that waits for it, and STATUS= is free text for display. States not listed get a
// STATUS line built by NotifyMessage.
constexpr NotifyText kNotifyTexts[] = {
    {kServiceStartPending, "STATUS=Starting"},
    {kServiceRunning, "READY=1\nSTATUS=Running"},
    {kServiceStopPending, "STOPPING=1\nSTATUS=Stopping"},
    {kServiceStopped, "STATUS=Stopped"},
};

// Folds only ASCII letters, whatever the locale: 'a' is 97 and becomes 65, 'A'. b must not be
// null.
bool EqualFolded(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Fills a Unix socket address from a path, or from an abstract name written with a leading '@'.
// The length counts a path's closing zero but not one for an abstract name, whose bytes are
// delimited by the length alone: "/run/x" adds 7 to the offset of sun_path, "@x" adds 2. A path
// that leaves no room for the zero is refused.
bool FillAddress(const std::string& path, sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path.front() == '@') address.sun_path[0] = '\0';  // abstract namespace
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.front() == '@' ? 0 : 1));
    return true;
}

// Why a directory must not hold the control socket (as sshd's StrictModes:
// another user could replace the socket), or nothing when it may.
std::optional<std::string> UnsafeDirectory(const std::string& directory) {
    struct stat info {};
    // stat follows a symbolic link, so the directory it points to is the one judged.
    if (stat(directory.c_str(), &info) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return std::string("is not a directory");
    if (info.st_uid != geteuid()) {
        return "is owned by user " + std::to_string(info.st_uid) + ", not by the daemon's user " +
               std::to_string(geteuid());
    }
    // Mode 0755, which OpenControlSocket asks mkdir for, passes; 0775 and 1777 are refused, the
    // sticky bit making no difference.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("is writable by group or others");
    return std::nullopt;
}

// The signals read from the signalfd: TERM, INT and QUIT stop, HUP reloads.
sigset_t StopSignals() {
    // The same set serves the thread mask and the signalfd. A signal in only one of them would
    // either still act on the process in its default way or stay pending unread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

std::string NotifyMessage(const ServiceStatus& status) {
    for (const auto& entry : kNotifyTexts) {
        if (entry.state == status.dwCurrentState) return entry.text;
    }
    const char* name = ServiceStateName(status.dwCurrentState);
    return std::string("STATUS=") + (name ? name : "Unknown");
}

class PosixServiceManager::Dispatcher {
public:
    explicit Dispatcher(PosixServiceManager& manager) : manager_(manager) {}
    ~Dispatcher() { Close(); }

    bool Open() {
        const sigset_t stop = StopSignals();
        // A signalfd yields only signals that are blocked, so the caller must have set the mask
        // before Open.
        signals_.Reset(signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC));
        wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
        if (!signals_ || !wake_ || !epoll_) {
            manager_.Say(std::string("cannot set up the service manager: ") + std::strerror(errno));
            return false;
        }
        if (!manager_.options_.controlPath.empty() && !OpenControlSocket(manager_.options_.controlPath)) return false;
        Add(signals_.Get());
        Add(wake_.Get());
        if (listener_) Add(listener_.Get());
        std::lock_guard lock(manager_.mutex_);
        // Published last, when nothing more can fail. From here on status reports and the end of
        // the main function can wake the loop.
        manager_.wakeFd_ = wake_.Get();
        return true;
    }

    // Serves until the service main function has returned.
    void Serve(const std::atomic<bool>& mainEnded) {
        while (!mainEnded.load()) {
            epoll_event events[8];
            // An interrupted wait returns -1, which skips the event loop below and simply starts
            // another round.
            const int ready = epoll_wait(epoll_.Get(), events, 8, IdleWaitMs());
            if (ready < 0 && errno != EINTR) {
                manager_.Say(std::string("service manager wait failed: ") + std::strerror(errno));
                return;
            }
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == signals_.Get()) {
                    OnSignals();
                } else if (fd == wake_.Get()) {
                    std::uint64_t count;
                    // Reading sets the counter back to zero; left unread, it would make every
                    // following wait return at once. Several reports may merge into one wake:
                    // three writes of 1 are read as 3.
                    [[maybe_unused]] auto got = ::read(wake_.Get(), &count, sizeof count);
                    // Each status report wakes the loop, so a stop that was refused earlier is
                    // tried again as soon as the status may allow it.
                    if (stopHeld_) TryStop();
                } else if (fd == listener_.Get()) {
                    OnAccept();
                } else {
                    OnClient(fd, events[i].events);
                }
            }
            // Runs after the events, so a client whose bytes were just read counts as heard.
            DropIdleClients();
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Client {
        UniqueFd fd;
        std::string buffer;
        // Connected, or last answered: the request in progress is due
        // kRequestTimeLimit later. Bytes of an unfinished line do not move it.
        Clock::time_point requestSince = Clock::now();
        bool reserved = false;  // holds one of the places kept for root and the service's user
    };

    // Slow clients must not hold the places for good: one whose request is
    // not whole in time is dropped, except while the service stops (a
    // zelctl stop waits, silent, for the close that says it has stopped).
    bool DropsApply() const { return manager_.CurrentStatus().dwCurrentState != kServiceStopPending; }

    int IdleWaitMs() const {
        if (clients_.empty()) return -1;
        Clock::time_point first = Clock::time_point::max();
        for (const auto& [fd, client] : clients_) first = std::min(first, client.requestSince);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(first + kRequestTimeLimit - Clock::now());
        return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, kRequestTimeLimit.count()));
    }

    void DropIdleClients() {
        if (clients_.empty() || !DropsApply()) return;
        const Clock::time_point now = Clock::now();
        for (auto it = clients_.begin(); it != clients_.end();) {
            it = now - it->second.requestSince >= kRequestTimeLimit ? clients_.erase(it) : std::next(it);
        }
    }

    static constexpr std::size_t kAllPlaces = kMaxControlClients + kReservedControlClients;

    // The client that has waited longest, and at least kDisplaceAfter, for a
    // whole request of its own; none while the service stops (a stop waits,
    // silent, for the close).
    std::map<int, Client>::iterator SlowestClient() {
        if (!DropsApply()) return clients_.end();
        const Clock::time_point now = Clock::now();
        auto slowest = clients_.end();
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (now - it->second.requestSince < kDisplaceAfter) continue;
            if (slowest == clients_.end() || it->second.requestSince < slowest->second.requestSince) slowest = it;
        }
        return slowest;
    }

    // Whether the client on fd runs as root or as the service's own user.
    static bool Privileged(int fd) {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
        return credentials.uid == 0 || credentials.uid == geteuid();
    }

    void Add(int fd) {
        epoll_event ev{};
        // Level-triggered: what is left unread is reported again. OnClient relies on this, as it
        // reads at most 512 bytes per event.
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev);
    }

    void Close() {
        {
            std::lock_guard lock(manager_.mutex_);
            // Withdrawn under the lock before wake_ is closed. Writers check and use wakeFd_ under
            // the same lock, so none can write to a number that has been closed or given to
            // another file.
            manager_.wakeFd_ = -1;
        }
        clients_.clear();
        if (listener_) {
            listener_.Reset();
            struct stat now {};
            // Only the socket this dispatcher made, not one a later instance made.
            if (lstat(path_.c_str(), &now) == 0 && now.st_ino == socketInode_ && now.st_dev == socketDevice_) {
                unlink(path_.c_str());
            }
        }
        // A stop signal that came after the end is dropped, not left pending.
        if (signals_) {
            signalfd_siginfo info;
            while (::read(signals_.Get(), &info, sizeof info) == sizeof info) {
            }
        }
    }

    // Makes the listening socket, or says why not and returns false. path must not be empty, since
    // its first character is read at once; Open checks that. An abstract name is refused because
    // it has no file for the owner, mode and identity checks below.
    bool OpenControlSocket(const std::string& path) {
        sockaddr_un address{};
        socklen_t length = 0;
        if (path.front() == '@' || !FillAddress(path, address, length)) {
            manager_.Say("control socket path is not usable: " + path);
            return false;
        }
        const std::size_t slash = path.rfind('/');
        // "control" gives ".", "/control" gives "/", and "/run/zelservice/control" gives
        // "/run/zelservice".
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (slash != std::string::npos && slash > 0) {
            // Only the last level is made; a missing directory above it is an error. EEXIST also
            // comes when the name is not a directory, which UnsafeDirectory then reports.
            if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
                manager_.Say("cannot make the directory " + parent + ": " + std::strerror(errno));
                return false;
            }
        }
        if (auto why = UnsafeDirectory(parent)) {
            manager_.Say("control socket directory " + parent + " " + *why + "; not starting");
            return false;
        }
        struct stat existing {};
        // lstat does not follow links, so a symbolic link here counts as something other than a
        // socket and is left alone.
        if (lstat(path.c_str(), &existing) == 0) {
            if (!S_ISSOCK(existing.st_mode)) {
                manager_.Say("control socket path " + path + " exists and is not a socket");
                return false;
            }
            UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            // A socket file outlives its process, so its presence proves nothing. A connection
            // that succeeds shows that a listener still answers.
            if (probe && connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0) {
                manager_.Say("another service answers on the control socket " + path);
                return false;
            }
            unlink(path.c_str());  // left behind by a process that ended
        }
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            manager_.Say(std::string("cannot make the control socket: ") + std::strerror(errno));
            return false;
        }
        // The mode bind gives the file it makes (less the umask): set on the
        // socket before it has a name, so no moment exists with another mode.
        if (fchmod(fd.Get(), 0600) != 0) {
            manager_.Say(std::string("cannot set the control socket's mode: ") + std::strerror(errno));
            return false;
        }
        if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
            manager_.Say("cannot bind the control socket " + path + ": " + std::strerror(errno));
            return false;
        }
        struct stat made {};
        if (lstat(path.c_str(), &made) != 0 || listen(fd.Get(), 8) != 0) {
            manager_.Say("cannot set up the control socket " + path + ": " + std::strerror(errno));
            unlink(path.c_str());
            return false;
        }
        // 0177 covers each permission bit outside 0600: a file made as 0755 leaves 0155 and is
        // refused, while a umask that takes away more than asked still passes.
        if (!S_ISSOCK(made.st_mode) || (made.st_mode & 0177) != 0) {
            manager_.Say("control socket " + path + " was not made with mode 0600; not starting");
            unlink(path.c_str());
            return false;
        }
        // Set only when all steps have succeeded. After a failure listener_ stays empty, and Close
        // then removes no file.
        path_ = path;
        socketInode_ = made.st_ino;
        socketDevice_ = made.st_dev;
        listener_ = std::move(fd);
        return true;
    }

    void OnSignals() {
        signalfd_siginfo info;
        while (::read(signals_.Get(), &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT || info.ssi_signo == SIGQUIT) {
                // Held before it is tried, so a refusal now does not lose the request; TryStop
                // clears the flag once the stop is delivered or pointless.
                stopHeld_ = true;
                TryStop();
            } else if (info.ssi_signo == SIGHUP) {
                std::uint32_t answer = 0;
                // Unlike a stop, a refused reload is only reported with its code and not tried
                // again.
                if (!Deliver(kServiceControlParamChange, 0, &answer)) {
                    manager_.Say("SIGHUP: the service does not take a reload now (" + std::to_string(answer) + ")");
                }
            }
        }
    }

    // Delivers a stop request held from a signal as soon as the status
    // accepts it; drops it once the service is stopping or stopped.
    void TryStop() {
        const ServiceStatus status = manager_.CurrentStatus();
        if (status.dwCurrentState == kServiceStopPending || status.dwCurrentState == kServiceStopped) {
            stopHeld_ = false;
            return;
        }
        std::uint32_t result = 0;
        if (Deliver(kServiceControlStop, 0, &result)) stopHeld_ = false;
    }

    // Hands a control to the handler when the rules let it through.
    bool Deliver(std::uint32_t control, std::uint32_t eventType, std::uint32_t* answer) {
        ServiceHandlerEx handler;
        void* context;
        ServiceStatus status;
        {
            // Handler, context and status are copied as one consistent set. The call itself is
            // made after the lock is released, so service threads can report a status while the
            // handler runs.
            std::lock_guard lock(manager_.mutex_);
            handler = manager_.handler_;
            context = manager_.context_;
            status = manager_.status_;
        }
        if (auto refusal = GateControl(status, handler != nullptr, control)) {
            *answer = *refusal;
            return false;
        }
        // The settings are read anew before the service is told to take them.
        if (control == kServiceControlParamChange && manager_.options_.reloadSettings)
            manager_.options_.reloadSettings();
        *answer = handler(control, eventType, nullptr, context);
        return true;
    }

    void OnAccept() {
        for (;;) {
            UniqueFd fd(accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) return;
            std::size_t reservedTaken = 0;
            for (const auto& [key, client] : clients_) reservedTaken += client.reserved ? 1 : 0;
            const bool open = clients_.size() - reservedTaken < static_cast<std::size_t>(kMaxControlClients);
            const bool privileged = !open && Privileged(fd.Get());
            bool reserved = privileged && reservedTaken < static_cast<std::size_t>(kReservedControlClients);
            if (!open && !reserved && privileged) {
                // Every place taken, the kept one too (the service's own user
                // may be the one holding them): root or that user takes the
                // place of the client slowest with its request.
                const auto slowest = SlowestClient();
                if (slowest != clients_.end()) {
                    reserved = slowest->second.reserved;
                    Send(slowest->first, FormatErrorReply(kDisplacedText));
                    clients_.erase(slowest);
                }
            }
            if (!open && !reserved && (!privileged || clients_.size() >= kAllPlaces)) {
                Send(fd.Get(), FormatErrorReply(kTooManyClientsText));
                continue;
            }
            Add(fd.Get());
            const int key = fd.Get();
            clients_[key].fd = std::move(fd);
            clients_[key].reserved = reserved;
        }
    }

    bool Send(int fd, const std::string& reply) {
        // A reply sent only in part counts as failed. MSG_DONTWAIT keeps a client that does not
        // read from holding up the loop, and MSG_NOSIGNAL turns a closed peer into an error
        // instead of SIGPIPE.
        return ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
               static_cast<ssize_t>(reply.size());
    }

    void Drop(int fd) { clients_.erase(fd); }  // closing also leaves the epoll set

    // The connection leaves the control clients and streams the monitor's lines.
    void BecomeMonitor(int fd) {
        const auto& attach = manager_.options_.attachMonitor;
        if (!attach) {
            Send(fd, FormatErrorReply("this service offers no monitor"));
            return Drop(fd);
        }
        // Erasing the client destroys its buffer, including any lines after "monitor", so OnClient
        // must return without touching it again. The descriptor is released first to survive the
        // erase.
        UniqueFd connection(clients_[fd].fd.Release());
        clients_.erase(fd);
        // The connection stays open, so unlike in Drop it must be taken out of the epoll set by
        // hand, or this loop would go on reporting its input.
        epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, connection.Get(), nullptr);
        // A refused attach leaves the descriptor in connection, which can still carry the reply
        // and then closes.
        if (!attach(connection)) Send(connection.Get(), FormatErrorReply("too many monitors: at most 4 at once"));
    }

    void OnClient(int fd, std::uint32_t events) {
        auto found = clients_.find(fd);
        if (found == clients_.end()) return;
        Client& client = found->second;
        char chunk[512];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (got <= 0) return Drop(fd);
        client.buffer.append(chunk, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = client.buffer.find('\n', start)) != std::string::npos; start = end + 1) {
            if (end - start + 1 > kMaxRequestLine) {
                Send(fd, FormatErrorReply("request line too long"));
                return Drop(fd);
            }
            std::string_view line(client.buffer.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line == "monitor") return BecomeMonitor(fd);
            if (!Send(fd, Answer(line))) return Drop(fd);  // a client that does not read
            client.requestSince = Clock::now();            // the next request has its own time
        }
        client.buffer.erase(0, start);
        if (client.buffer.size() >= kMaxRequestLine) {
            Send(fd, FormatErrorReply("request line too long"));
            return Drop(fd);
        }
        (void)events;
    }

    std::string Answer(std::string_view line) {
        std::string why;
        auto request = ParseControlRequest(line, &why);
        if (!request) return FormatErrorReply(why);
        if (request->kind == ControlRequest::Kind::Status) return FormatStatusReply(manager_.CurrentStatus());
        if (request->kind == ControlRequest::Kind::Settings) {
            const auto& describe = manager_.options_.describeSettings;
            return (describe ? describe() : std::string()) + "end\n";
        }
        if (request->kind == ControlRequest::Kind::Agents) {
            const auto& describe = manager_.options_.describeAgents;
            return (describe ? describe() : std::string()) + "end\n";
        }
        if (request->kind == ControlRequest::Kind::Details) {
            const auto& describe = manager_.options_.describeDetails;
            return (describe ? describe() : std::string()) + "end\n";
        }
        std::uint32_t answer = 0;
        return Deliver(request->code, request->eventType, &answer) ? FormatResultReply(answer)
                                                                   : FormatRefusedReply(answer);
    }

    PosixServiceManager& manager_;
    UniqueFd epoll_;
    UniqueFd signals_;
    UniqueFd wake_;
    UniqueFd listener_;
    std::string path_;
    // With socketDevice_, identifies the file that was bound, so Close can tell it from another
    // file later made at the same path.
    ino_t socketInode_ = 0;
    dev_t socketDevice_ = 0;
    std::map<int, Client> clients_;
    bool stopHeld_ = false;
};

PosixServiceManager::PosixServiceManager(ServiceManagerOptions options) : options_(std::move(options)) {}

void PosixServiceManager::Say(const std::string& line) const {
    if (options_.report) options_.report(line);
}

// Blocks until serviceMain has returned and gives true if it was run. Only one call can be active
// per manager; a later one starts again from a fresh status.
bool PosixServiceManager::StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain) {
    if (serviceName == nullptr || *serviceName == '\0' || serviceMain == nullptr) return false;
    {
        std::lock_guard lock(mutex_);
        if (dispatching_) return false;
        dispatching_ = true;
        serviceName_ = serviceName;
        status_ = ServiceStatus{};
    }
    auto finish = [this] {
        std::lock_guard lock(mutex_);
        dispatching_ = false;
        handler_ = nullptr;
        context_ = nullptr;
        statusHandle_ = 0;
    };

    // Blocked before the service's threads exist, so they all inherit it and
    // the signals reach only the signalfd.
    const sigset_t stop = StopSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stop, &previous);
    bool served = false;
    {
        Dispatcher dispatcher(*this);
        if (dispatcher.Open()) {
            std::atomic<bool> mainEnded{false};
            std::string name = serviceName;
            std::thread mainThread([&] {
                char* argv[] = {name.data(), nullptr};
                serviceMain(1, argv);
                // Set before the write: the loop tests the flag after waking, and in the opposite
                // order it could find it unset and go back to waiting with no further wake to
                // come.
                mainEnded.store(true);
                std::lock_guard lock(mutex_);
                if (wakeFd_ >= 0) {
                    const std::uint64_t one = 1;
                    [[maybe_unused]] auto wrote = ::write(wakeFd_, &one, sizeof one);
                }
            });
            dispatcher.Serve(mainEnded);
            // The thread uses name and mainEnded by reference, so it must end before this block
            // does. This also waits for the service when Serve gave up on an error.
            mainThread.join();
            served = true;
        }
    }
    if (!served) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Comes after the dispatcher is destroyed, so a second start is refused until the socket is
    // closed and wakeFd_ withdrawn.
    finish();
    return served;
}

StatusHandle PosixServiceManager::RegisterServiceCtrlHandlerEx(const char* serviceName, ServiceHandlerEx handler,
                                                               void* context) {
    if (serviceName == nullptr || handler == nullptr) return StatusHandle::Null();
    std::lock_guard lock(mutex_);
    if (!dispatching_ || !EqualFolded(serviceName_, serviceName)) return StatusHandle::Null();
    handler_ = handler;
    context_ = context;
    statusHandle_ = nextStatusHandle_;
    // Each registration gets a new value. Registering again replaces the handler, and reports made
    // with the earlier handle are then refused.
    nextStatusHandle_ += 4;
    return StatusHandle(statusHandle_);
}

bool PosixServiceManager::SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
    if (ServiceStateName(status.dwCurrentState) == nullptr) return false;
    {
        std::lock_guard lock(mutex_);
        // The test for zero matters between dispatch and registration, when statusHandle_ is still
        // 0 and a zero handle would match.
        if (!dispatching_ || handle.value == 0 || handle.value != statusHandle_) return false;
        // systemd hears of each state once: the rising check points of a
        // stop in progress are no news to it.
        const bool changed = status_.dwCurrentState != status.dwCurrentState;
        status_ = status;
        if (wakeFd_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto wrote = ::write(wakeFd_, &one, sizeof one);
        }
        if (changed) Notify(status);  // under the lock, so systemd sees the reports in order
    }
    return true;
}

ServiceStatus PosixServiceManager::CurrentStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

// Called with mutex_ held, so the send must not wait; a message that cannot be delivered at once
// is dropped without a report.
void PosixServiceManager::Notify(const ServiceStatus& status) const {
    if (options_.notifySocket.empty()) return;
    sockaddr_un address{};
    socklen_t length = 0;
    if (!FillAddress(options_.notifySocket, address, length)) return;
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    const std::string message = NotifyMessage(status);
    ::sendto(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
             reinterpret_cast<sockaddr*>(&address), length);
}

}  // namespace zel::posix
